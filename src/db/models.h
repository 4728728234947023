// The archive's records (topics, talks, Q&As, comments, images, planet links) as the community's API gives them,
// with the JSON forms they are stored in.
#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

using Json = nlohmann::ordered_json;
// One topic object of the community's API, held exactly as it arrived.
using Topic = Json;
using Topics = std::vector<Topic>;

enum class TopicType { TALK, QA };
std::string to_string(TopicType type);  // "talk", "q&a"

enum class MergeOptions { ByColumn, ByMonth, ByDay, NoMerge };
std::string to_string(MergeOptions option);  // "merge_column", "merge_month", "merge_day", "no_merge"
std::optional<MergeOptions> merge_option_from(const std::string& value);

// An image of a topic or comment; its local files follow the current workspace.
struct Image {
  std::int64_t image_id = 0;
  std::string thumbnail_url;
  std::string large_url;
  std::string original_url;
  std::string type;

  static Image from_dict(const Json& object);
  std::filesystem::path thumbnail_file() const;
  std::filesystem::path large_file() const;
  std::filesystem::path original_file() const;
  std::filesystem::path not_found_file() const;
};

struct Comment {
  std::string owner;
  std::string text;
  std::vector<Image> images;

  static Comment from_json(const Json& object);
};

// Fields the q&a and talk views share.
struct TopicView {
  std::int64_t topic_id = 0;
  Json group = Json::object();
  std::string type;
  Json latest_likes = Json::array();
  Json show_comments = Json::array();
  std::int64_t likes_count = 0;
  std::int64_t rewards_count = 0;
  std::int64_t comments_count = 0;
  std::int64_t reading_count = 0;
  std::int64_t readers_count = 0;
  bool digested = false;
  bool sticky = false;
  QDateTime create_time;  // UTC
  Json user_specific = Json::object();

  std::string ctime_cst() const;
  std::vector<Comment> comments() const;
  std::int64_t group_id() const;

 protected:
  void read_common(const Json& document);
};

// Read view of a stored q&a topic.
struct Qa : TopicView {
  Json question = Json::object();
  Json answer = Json::object();
  bool answered = false;
  bool silenced = false;

  Qa() = default;
  explicit Qa(const Json& document);
  std::vector<Image> images() const;
};

// Read view of a stored talk.
struct Talk : TopicView {
  Json talk = Json::object();
  Json columns = Json::array();

  Talk() = default;
  explicit Talk(const Json& document);
  std::vector<Image> images() const;
  std::string topic_link() const;
};

struct Account {
  std::int64_t user_id = 0;
  std::string name;
  std::string alias;
  std::string avatar;  // the picture's bytes
  std::string avatar_url;
  std::string location;
  std::string description;
  bool owner = false;

  Account() = default;
  // Builds from a document or a user object (the avatar as {"$binary": ...} or raw bytes given separately).
  explicit Account(const Json& document);
  Account(const Json& user_object, const std::string& avatar_bytes, bool owner);
  // The eight stored fields.
  Json to_document() const;
};

// How often a planet is refreshed without the user: never (the default), every 6 hours, daily, weekly.
enum class Schedule { Off, Every6Hours, Daily, Weekly };
// As stored with the planet link: "off", "6h", "day", "week".
std::string to_string(Schedule schedule);
std::optional<Schedule> schedule_from(const std::string& value);

// The outcome of a planet's last refresh run.
struct PlanetRun {
  enum class Status { Refreshed, NeedsLogin, Failed };
  QDateTime time;  // when the run ended
  Status status = Status::Refreshed;
  int added = 0;
  int updated = 0;
  std::string reason;  // why it failed, as the user reads it

  PlanetRun() = default;
  explicit PlanetRun(const Json& document);
  // time, status ("refreshed", "login", "failed"), added, updated, reason
  Json to_document() const;
};

struct PlanetLink {
  std::string name;
  std::string link;
  QDateTime last_used;                // an instant; shown in Asia/Shanghai
  Schedule schedule = Schedule::Off;  // a record without one reads as off
  std::optional<PlanetRun> last_run;

  PlanetLink() = default;
  PlanetLink(std::string name, std::string link, std::optional<QDateTime> last_used = std::nullopt);
  explicit PlanetLink(const Json& document);
  std::string group_id() const;
  // name, link, last_used, schedule; the last run is written by the refresh alone
  Json to_document() const;
};

struct SettingEntry {
  std::string key;
  Json value;

  SettingEntry() = default;
  explicit SettingEntry(const Json& document);
};

// A comment as an export prints it after its topic's text.
struct ArticleComment {
  std::string author;
  std::string date;  // Beijing time, YYYY-MM-DD HH:MM; empty when the comment carries none
  std::string text;
  std::vector<Image> images;
};

struct ArticleEntity {
  std::string title;
  std::string author;
  std::string date;
  std::string text;
  std::vector<Image> images;
  // Where the topic comes from: the planet's name and the topic's page on the community (either may be empty).
  std::string planet;
  std::string link;
  std::vector<ArticleComment> comments;  // filled only when comments are exported

  std::string subtitle() const;
};

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string note;

  explicit UpdateInfo(const Json& document);
};

struct LogRequest {
  std::string product;
  std::string content;

  Json to_json() const { return Json{{"product", product}, {"content", content}}; }
};

// True for a type that may stand as a file extension: at most 16 ASCII letters and digits.
bool is_plain_extension(const std::string& type);

// Reading helpers: a missing path reads as absent.
const Json* find_path(const Json& document, const std::string& dotted_path);
std::string text_at(const Json& document, const std::string& dotted_path);

}  // namespace tarnwick
