// Every query and write of the archive, one function each, so no page or worker speaks to the driver itself;
// reads come back as lazy cursors that ask the server only when first read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"
#include "shell/errors.h"

namespace tarnwick {

// A lazily read sequence of records: the query goes to the server on the first next().
template <typename T>
class Cursor {
 public:
  using Source = std::function<std::optional<Json>()>;
  explicit Cursor(std::function<Source()> open) : _open(std::move(open)) {}

  // The next record, or nothing at the end; a document that does not validate fails here.
  std::optional<T> next() {
    auto doc = next_document();
    if (!doc) return std::nullopt;
    return T(*doc);
  }

  // The next stored document unchecked, for a reader that skips what does not validate and names it.
  std::optional<Json> next_document() {
    if (!_source) _source = _open();
    return _source();
  }

  // The next record that validates, or nothing at the end. Each stored document that does not validate is
  // handed to `skipped(document, error)` and passed over, so one odd record costs only itself.
  template <typename Skipped>
  std::optional<T> next_readable(Skipped&& skipped) {
    while (auto doc = next_document()) {
      try {
        return T(*doc);
      } catch (const ValidationError& error) {
        skipped(*doc, error);
      }
    }
    return std::nullopt;
  }

  std::vector<T> to_vector() {
    std::vector<T> out;
    while (auto item = next()) out.push_back(std::move(*item));
    return out;
  }

 private:
  std::function<Source()> _open;
  Source _source;
};

// Logs on the named logger that a stored topic was passed over because it does not validate:
// "无法读取的帖子已跳过: <topic_id>" and the reason.
void log_unreadable_topic(const std::string& logger, const Json& document, const ValidationError& error);

// What a search looks for: a keyword, an unanchored regular expression matched caselessly (a blank one matches
// every topic), in a topic's own text and, with `in_comments`, in the text of its stored comments too.
struct SearchKeyword {
  SearchKeyword(std::string text = {}, bool in_comments = false) : text(std::move(text)), in_comments(in_comments) {}
  SearchKeyword(const char* text) : text(text) {}
  std::string text;
  bool in_comments = false;
};

// Topics
std::pair<int, int> bulk_save_topics(Topics& topics);
std::pair<int, int> _bulk_save(const std::string& collection, Topics& topics);
// Topics stored already that arrived again: a topic whose content changed (text, question, answer, comments,
// images, attachments...) replaces the stored one, which goes to the collection's history with the time it was
// replaced; one whose counters alone changed has them refreshed in place. The number of topics replaced.
int _refresh_stored(const std::string& collection, const Topics& topics);
// The history collection of a topic collection ("talk" -> "talk_history").
std::string history_collection(const std::string& collection);
// The earlier versions of a topic, the most recently replaced first.
std::vector<Json> topic_history(const std::string& collection, std::int64_t topic_id);

Cursor<Qa> search_qa(const SearchKeyword& keyword, int skip = 0, int limit = 0, std::int64_t group_id = 0,
                     const std::optional<Json>& extra_filter = std::nullopt, int sorting = -1);
std::int64_t count_qa(const SearchKeyword& keyword, std::int64_t group_id = 0,
                      const std::optional<Json>& extra_filter = std::nullopt);
Cursor<Talk> search_talk(const SearchKeyword& keyword, int skip = 0, int limit = 0, std::int64_t group_id = 0,
                         bool only_owner = false, const std::optional<Json>& extra_filter = std::nullopt,
                         int sorting = -1);
std::int64_t count_talk(const SearchKeyword& keyword, std::int64_t group_id = 0, bool only_owner = false,
                        const std::optional<Json>& extra_filter = std::nullopt);
std::optional<Talk> find_talk(std::int64_t topic_id);
std::optional<Qa> find_qa(std::int64_t topic_id);
std::vector<std::string> list_columns(std::int64_t group_id);

// The filter the searches and counts send, built in a fixed order (exposed for tests).
Json build_qa_filter(const SearchKeyword& keyword, std::int64_t group_id, const std::optional<Json>& extra_filter);
Json build_talk_filter(const SearchKeyword& keyword, std::int64_t group_id, bool only_owner,
                       const std::optional<Json>& extra_filter);

// Accounts, planet links, key/value entries
bool account_exist(std::int64_t user_id);
void save_account(const Account& account);
std::vector<std::int64_t> list_owner_id();
std::vector<PlanetLink> list_planet_links();
void add_planet_link(const PlanetLink& link);
void update_planet_link_time(const std::string& name);
void delete_planet_link(const std::string& name);
void set_planet_schedule(const std::string& name, Schedule schedule);
void record_planet_run(const std::string& name, const PlanetRun& run);
// The planet of a group number, if one is registered.
std::optional<PlanetLink> find_planet_link_by_group(const std::string& group_id);
// The planet's topics (talks and Q&As) stored now.
std::int64_t count_planet_topics(std::int64_t group_id);
// Topics of the planet whose earlier version was replaced at or after `since` (counted once per replacement).
std::int64_t count_replaced_since(std::int64_t group_id, const QDateTime& since);
// The creation time of the planet's oldest stored topic (ms since the epoch), if it has any.
std::optional<std::int64_t> oldest_topic_time(std::int64_t group_id);
std::optional<SettingEntry> find_setting(const std::string& key);
void save_setting(const std::string& key, const Json& value);

// Coverage of a planet's timeline: its spans as [{"oldest": ms or null for the beginning, "newest": ms}], newest
// first; an empty list when nothing is recorded.
Json load_coverage(std::int64_t group_id);
void save_coverage(std::int64_t group_id, const Json& spans);
// Stores the spans as a harvest records them, each write with a higher version than the one before: a write whose
// version is not above the stored one changes nothing, so writes never replace a newer coverage whatever order
// they arrive in. Without `wait` the write is sent without waiting for the server's answer; one lost that way
// (the server stopped before it arrived) only leaves the stored coverage smaller than the truth.
void record_coverage(std::int64_t group_id, const Json& spans, std::int64_t version, bool wait);

class RecordTransformer {
 public:
  // Replaces modify_time, stick_time and create_time texts by dates, in place; ValidationError on a bad text.
  static Topics& transform_time_field(Topics& topics);
};

}  // namespace tarnwick
