/*
 * Stores and queries the archive in MongoDB: topics with their earlier versions, accounts, planet
 * links, settings and coverage. Filters and updates are built as Json, encoded to BSON and handed
 * to the driver over a leased connection; reads come back as a function that gives one document
 * per call. New topics go from bulk_save_topics, which splits them by type, to _bulk_save, which
 * tries to insert the batch, and on to refresh_stored, which handles those stored already. Time
 * fields must be converted before encoding, because stored and arrived versions are compared in
 * encoded form. Duplicate-key errors are a normal outcome in _bulk_save and record_coverage, not a
 * failure.
 */
#include "db/repository.h"

#include "db/bson_codec.h"
#include "db/dbms.h"
#include "db/errors.h"
#include "db/schemas.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"

namespace tarnwick {

namespace {

// A collection handle that gives itself back.
class Collection {
 public:
  explicit Collection(const std::string& name) : _coll(_lease.collection(name)) {}
  ~Collection() { mongoc_collection_destroy(_coll); }
  // A copy would destroy the same driver handle a second time.
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  mongoc_collection_t* get() const { return _coll; }

 private:
  // Declared before _coll on purpose: members are built in this order and released in reverse, so
  // the handle is made from a live lease and destroyed before the lease ends.
  Lease _lease;
  mongoc_collection_t* _coll;
};

// Reads a driver cursor one document at a time; keeps its connection for as long as it is read.
struct CursorState {
  explicit CursorState(const std::string& name) : collection(name) {}
  // The cursor goes first, in the destructor's body, while the collection and its connection still
  // exist; the members are released after it.
  ~CursorState() {
    if (cursor) mongoc_cursor_destroy(cursor);
  }
  Collection collection;
  mongoc_cursor_t* cursor = nullptr;
};

// The returned function shares ownership of the state, so the cursor and its connection live until
// the last copy of the function is gone. A caller that keeps it unread keeps the connection too.
std::function<std::optional<Json>()> read_cursor(std::shared_ptr<CursorState> state) {
  return [state]() -> std::optional<Json> {
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(state->cursor, &doc)) return from_bson(doc);
    // The driver ends a read the same way for "no more documents" and for a failure. Without this
    // check a broken connection would look like a shorter result.
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(state->cursor, &error, &reply)) raise_driver_error(error, reply);
    return std::nullopt;
  };
}

// A query the server refuses is not reported here: the driver sends it on the first read, so the
// error is raised from the returned function.
std::function<std::optional<Json>()> open_find(const std::string& collection, const Json& filter, const Json& opts) {
  auto state = std::make_shared<CursorState>(collection);
  auto f = to_bson(filter);
  auto o = to_bson(opts);
  state->cursor = mongoc_collection_find_with_opts(state->collection.get(), f.get(), o.get(), nullptr);
  return read_cursor(state);
}

Json keyword_condition(const std::string& keyword) {
  // Option "i" ignores case and "s" lets the dot match line breaks, so the pattern also spans
  // texts of several lines.
  return Json{{"$regex", ".*" + keyword + ".*"}, {"$options", "is"}};
}

// A keyword of blanks alone counts as no keyword, so the filter builders leave the text condition
// out. Otherwise the keyword is used untrimmed.
bool has_keyword(const std::string& keyword) {
  return keyword.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

void apply_extra(Json& filter, const std::optional<Json>& extra) {
  if (!extra || !extra->is_object()) return;
  // Conditions are joined by key, so an extra one with a key already in the filter replaces it
  // rather than adding to it. This is why the filter builders call it last.
  for (auto it = extra->begin(); it != extra->end(); ++it) filter[it.key()] = it.value();
}

// Zero or a negative number for skip or limit means the option is not sent: limit 0 returns all
// matches. The sorting value goes to the server as it is, 1 for oldest first and -1 for newest
// first.
Json search_opts(int skip, int limit, int sorting) {
  Json opts = {{"sort", {{"create_time", sorting}}}};
  if (skip > 0) opts["skip"] = skip;
  if (limit > 0) opts["limit"] = limit;
  return opts;
}

std::int64_t count(const std::string& collection, const Json& filter) {
  Collection c(collection);
  auto f = to_bson(filter);
  // The driver returns -1 on failure, so a count of 0 is a valid answer and the test is n >= 0.
  int64_t n = -1;
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    n = mongoc_collection_count_documents(c.get(), f.get(), nullptr, nullptr, reply, error);
    return n >= 0;
  });
  return n;
}

std::optional<Json> find_one(const std::string& collection, const Json& filter) {
  // The source is a local, so the cursor and its connection are given back as soon as the single
  // document has been read.
  auto source = open_find(collection, filter, Json{{"limit", 1}});
  return source();
}

// Sets the fields of the document the selector finds, inserting it when there is none.
void set_fields(const std::string& collection, const Json& selector, const Json& fields) {
  Collection c(collection);
  auto s = to_bson(selector);
  auto update = to_bson(Json{{"$set", fields}});
  // On insertion the server also writes the selector's equality fields into the new document.
  // Selector {"key": "a"} with fields {"value": 1} therefore creates a record with both key and
  // value.
  auto opts = to_bson(Json{{"upsert", true}});
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    return mongoc_collection_update_one(c.get(), s.get(), update.get(), opts.get(), reply, error);
  });
}

// Sets the fields of the document the selector finds; nothing when there is none.
void update_fields(const std::string& collection, const Json& selector, const Json& fields) {
  Collection c(collection);
  auto s = to_bson(selector);
  auto update = to_bson(Json{{"$set", fields}});
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    return mongoc_collection_update_one(c.get(), s.get(), update.get(), nullptr, reply, error);
  });
}

}  // namespace

// Shared by search_qa and count_qa, so a total and its pages follow the same conditions. Keyword
// "tax" with group 5 gives an $or over question and answer text plus "group.group_id": 5; group 0
// leaves the planet condition out. An empty filter matches all q&as.
Json build_qa_filter(const SearchKeyword& keyword, std::int64_t group_id, const std::optional<Json>& extra_filter) {
  Json filter = Json::object();
  if (has_keyword(keyword.text)) {
    filter["$or"] = Json::array({Json{{"question.text", keyword_condition(keyword.text)}},
                                 Json{{"answer.text", keyword_condition(keyword.text)}}});
    if (keyword.in_comments) filter["$or"].push_back(Json{{"show_comments.text", keyword_condition(keyword.text)}});
  }
  if (group_id != 0) filter["group.group_id"] = group_id;
  apply_extra(filter, extra_filter);
  return filter;
}

Json build_talk_filter(const SearchKeyword& keyword, std::int64_t group_id, bool only_owner,
                       const std::optional<Json>& extra_filter) {
  Json filter = Json::object();
  if (has_keyword(keyword.text) && keyword.in_comments) {
    // A topic is found by its own text or by one of its comments; both sides run the same on any server.
    filter["$or"] = Json::array({Json{{"talk.text", keyword_condition(keyword.text)}},
                                 Json{{"show_comments.text", keyword_condition(keyword.text)}}});
  } else if (has_keyword(keyword.text)) {
    filter["talk.text"] = keyword_condition(keyword.text);
  }
  if (group_id != 0) filter["group.group_id"] = group_id;
  // The owner ids are read from the accounts each time a filter is built. With no owner stored the
  // $in list is empty and matches no talk.
  if (only_owner) filter["talk.owner.user_id"] = Json{{"$in", list_owner_id()}};
  apply_extra(filter, extra_filter);
  return filter;
}

// Converts the topics in place and returns the same list. Absent fields and values that are dates
// already are passed over, so a second run changes nothing. A value that is present but is not a
// readable time, null included, throws; topics earlier in the list stay converted.
Topics& RecordTransformer::transform_time_field(Topics& topics) {
  for (auto& topic : topics) {
    for (const char* key : {"modify_time", "stick_time", "create_time"}) {
      if (!topic.is_object() || !topic.contains(key) || is_date(topic[key])) continue;
      const Json& value = topic[key];
      std::optional<QDateTime> parsed;
      if (value.is_string()) parsed = parse_iso8601(value.get<std::string>());
      if (!parsed) throw ValidationError(key, "不是有效的ISO-8601时间: " + value.dump());
      topic[key] = make_date(*parsed);
    }
  }
  return topics;
}

namespace {

// Fields that change whenever someone reads or likes a topic: refreshed without keeping the old values.
constexpr const char* kCounters[] = {"reading_count", "readers_count",  "likes_count",
                                     "rewards_count", "comments_count", "user_specific"};

bool is_counter(const char* key) {
  // The names are C strings, so they are compared by content; comparing the pointers would test
  // addresses.
  return std::any_of(std::begin(kCounters), std::end(kCounters),
                     [&](const char* c) { return std::strcmp(c, key) == 0; });
}

// Two encoded values are the same: same type, same bytes. Topics are encoded by one encoder, so a value read back
// is byte for byte what was stored; a type the encoder never writes counts as different.
bool same_value(const bson_value_t& a, const bson_value_t& b) {
  // The type counts as part of the value: 5 as a 32-bit integer differs from 5 as a 64-bit one.
  if (a.value_type != b.value_type) return false;
  switch (a.value_type) {
    case BSON_TYPE_UTF8:
      // Lengths are compared first, so memcmp reads no further than either text. The same holds
      // for documents and arrays below.
      return a.value.v_utf8.len == b.value.v_utf8.len &&
             std::memcmp(a.value.v_utf8.str, b.value.v_utf8.str, a.value.v_utf8.len) == 0;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return a.value.v_doc.data_len == b.value.v_doc.data_len &&
             std::memcmp(a.value.v_doc.data, b.value.v_doc.data, a.value.v_doc.data_len) == 0;
    case BSON_TYPE_INT32:
      return a.value.v_int32 == b.value.v_int32;
    case BSON_TYPE_INT64:
      return a.value.v_int64 == b.value.v_int64;
    case BSON_TYPE_DOUBLE:
      return a.value.v_double == b.value.v_double;
    case BSON_TYPE_BOOL:
      return a.value.v_bool == b.value.v_bool;
    case BSON_TYPE_DATE_TIME:
      return a.value.v_datetime == b.value.v_datetime;
    case BSON_TYPE_NULL:
      return true;
    default:
      // Treating an unknown type as changed costs an extra write, whereas treating it as equal
      // could hide a real change.
      return false;
  }
}

// The next top-level field of a topic that a reader sees (not the database's id, not a counter).
bool next_reader_field(bson_iter_t* it) {
  // On true the iterator stays on the field it found, so the caller can read its key and value
  // from there.
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    if (std::strcmp(key, "_id") != 0 && !is_counter(key)) return true;
  }
  return false;
}

// A stored topic and the version that arrived again show a reader the same: the same fields in the same order
// with the same values, the counters and the database's id aside. Compared as stored, without decoding.
bool same_reader_content(const bson_t* stored, const bson_t* arrived) {
  bson_iter_t a, b;
  if (!bson_iter_init(&a, stored) || !bson_iter_init(&b, arrived)) return false;
  // Both documents are walked in step. Stored {_id, topic_id, likes_count, talk} against arrived
  // {topic_id, talk, likes_count} compares topic_id with topic_id, then talk with talk, then both
  // run out: the same content.
  while (true) {
    bool more_a = next_reader_field(&a), more_b = next_reader_field(&b);
    // One side has a reader field more than the other.
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (std::strcmp(bson_iter_key(&a), bson_iter_key(&b)) != 0) return false;
    if (!same_value(*bson_iter_value(&a), *bson_iter_value(&b))) return false;
  }
}

// The counters of the arrived version that differ from the stored ones (or are not stored), to be set in place.
Json changed_counters(const bson_t* stored, const Json& topic) {
  Json counters = Json::object();
  for (const char* field : kCounters) {
    // A counter that did not arrive keeps its stored value.
    if (!topic.contains(field)) continue;
    bson_iter_t it;
    if (bson_iter_init_find(&it, stored, field)) {
      // The arrived value is encoded alone in a one-field document, so it can be compared with the
      // stored one in the same form, type included.
      auto one = to_bson(Json{{field, topic[field]}});
      bson_iter_t mine;
      if (bson_iter_init_find(&mine, one.get(), field) && same_value(*bson_iter_value(&it), *bson_iter_value(&mine)))
        continue;
    }
    counters[field] = topic[field];
  }
  return counters;
}

// A topic stored already that arrived again, with its encoding.
struct Arrived {
  // Neither pointer is owned: the topic list and the encoded documents must outlive the entries
  // made from them.
  const Json* topic;
  const bson_t* doc;
};

// See _refresh_stored.
int refresh_stored(const std::string& collection, const std::vector<Arrived>& arrived) {
  // Works in four steps: read the stored versions, compare and queue the writes, save the earlier
  // versions to the history, then run the queued writes. The result counts topics whose content
  // was replaced; changes to counters alone are not included.
  Json ids = Json::array();
  for (const auto& [topic, doc] : arrived)
    if (topic->contains("topic_id")) ids.push_back((*topic)["topic_id"]);
  if (ids.empty()) return 0;
  // One read of the stored versions; they are compared as stored and decoded only when one has changed.
  std::map<std::string, BsonPtr> stored;  // by the topic id's text
  {
    // The inner block ends this lease before the writing part below takes its own.
    Collection c(collection);
    auto filter = to_bson(Json{{"topic_id", {{"$in", ids}}}});
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr);
    // Frees the cursor on the way out, also when the error check below throws.
    std::unique_ptr<mongoc_cursor_t, void (*)(mongoc_cursor_t*)> cursor_guard(cursor, mongoc_cursor_destroy);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "topic_id")) continue;
      // The id is copied into a document of its own and decoded, so that its key is written the
      // way the arrived topic's id is dumped below. A numeric 42 gives 42, while the text "42"
      // keeps its quotes and stays a different key.
      bson_t id;
      bson_init(&id);
      bson_append_iter(&id, "topic_id", -1, &it);
      std::string key = from_bson(&id)["topic_id"].dump();
      bson_destroy(&id);
      // The driver's document is valid only until the cursor moves on, so a copy is kept. If an id
      // turns up twice, emplace keeps the first.
      stored.emplace(std::move(key), BsonPtr(bson_copy(doc)));
    }
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor, &error, &reply)) raise_driver_error(error, reply);
  }

  Collection c(collection);
  std::vector<BsonPtr> history;
  // Operations queued here reach the server only when the bulk is executed at the end.
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
  std::unique_ptr<mongoc_bulk_operation_t, void (*)(mongoc_bulk_operation_t*)> guard(bulk,
                                                                                     mongoc_bulk_operation_destroy);
  bool any = false;
  // One time for the whole run, so all versions replaced by it carry the same replaced_at.
  const Json replaced_at = make_date(QDateTime::currentDateTimeUtc());
  for (const auto& [topic, doc] : arrived) {
    auto it = stored.find((*topic)["topic_id"].dump());
    if (it == stored.end()) continue;
    const bson_t* old = it->second.get();
    auto selector = to_bson(Json{{"topic_id", (*topic)["topic_id"]}});
    if (!same_reader_content(old, doc)) {
      Json earlier = from_bson(old);
      // The stored topic keeps its _id when replaced, so archiving it with that id would collide
      // the second time the topic changes. Without it the history entry gets a fresh id, which
      // topic_history also uses to order ties.
      earlier.erase("_id");
      earlier["replaced_at"] = replaced_at;
      history.push_back(to_bson(earlier));
      // The whole document is replaced: a field that no longer arrives leaves the record and
      // survives only in the history. New counter values come along with it.
      mongoc_bulk_operation_replace_one_with_opts(bulk, selector.get(), doc, nullptr, nullptr);
      any = true;
      continue;
    }
    // The content is the same, so only changed counters are set and no history is written. A
    // likes_count going from 5 to 6 ends here.
    Json counters = changed_counters(old, *topic);
    if (counters.empty()) continue;
    auto update = to_bson(Json{{"$set", counters}});
    mongoc_bulk_operation_update_one_with_opts(bulk, selector.get(), update.get(), nullptr, nullptr);
    any = true;
  }
  // The earlier versions are kept before they are replaced: a failure in between loses nothing.
  if (!history.empty()) {
    std::vector<const void*> pointers;
    for (const auto& d : history) pointers.push_back(d.get());
    Collection h(history_collection(collection));
    call_or_raise([&](bson_t* reply, bson_error_t* error) {
      return mongoc_collection_insert_many(h.get(), reinterpret_cast<const bson_t**>(pointers.data()), pointers.size(),
                                           nullptr, reply, error);
    });
  }
  // The driver rejects an empty bulk, hence the flag. Execution returns 0 on failure and a server
  // id otherwise.
  if (any)
    call_or_raise(
        [&](bson_t* reply, bson_error_t* error) { return mongoc_bulk_operation_execute(bulk, reply, error) != 0; });
  return static_cast<int>(history.size());
}

}  // namespace

std::pair<int, int> _bulk_save(const std::string& collection, Topics& topics) {
  // Must run before encoding: a time left as text would differ in type from the stored date, and
  // the topic would look changed.
  RecordTransformer::transform_time_field(topics);
  int total = static_cast<int>(topics.size());
  if (topics.empty()) return {0, 0};
  std::vector<BsonPtr> docs;
  // Encoded once and in the list's order, so docs[i] belongs to topics[i]; the error handling
  // below relies on that.
  for (const auto& topic : topics) docs.push_back(to_bson(topic));
  // bson_t carries alignment attributes, so its pointers are kept in a plain array.
  std::vector<const void*> pointers;
  for (const auto& d : docs) pointers.push_back(d.get());
  Collection c(collection);
  // Unordered, so the server goes on after a duplicate and still stores the new topics behind it.
  // An ordered insert would stop at the first one.
  auto opts = to_bson(Json{{"ordered", false}});
  bson_error_t error;
  bson_t reply;
  bool ok = mongoc_collection_insert_many(c.get(), reinterpret_cast<const bson_t**>(pointers.data()), docs.size(),
                                          opts.get(), &reply, &error);
  if (ok) {
    bson_destroy(&reply);
    return {total, 0};
  }
  // The reply is decoded and released before anything below can throw. The driver fills it on
  // success as well, so both paths destroy it.
  Json result = from_bson(&reply);
  bson_destroy(&reply);
  const Json* write_errors = find_path(result, "writeErrors");
  // A failure without write errors, such as a lost connection, must not pass for duplicates.
  bool only_duplicates = write_errors && write_errors->is_array() && !write_errors->empty();
  if (only_duplicates) {
    for (const auto& e : *write_errors) {
      // 11000 is the server's duplicate-key code. A single error of another kind makes the whole
      // call raise, even though other topics of the batch may have been stored.
      if (!e.contains("code") || e["code"] != 11000) only_duplicates = false;
    }
  }
  if (result.contains("writeConcernErrors") && !result["writeConcernErrors"].empty()) only_duplicates = false;
  if (!only_duplicates) {
    auto copy = to_bson(result);
    raise_driver_error(error, copy.get());
  }
  std::vector<Arrived> again;
  for (const auto& e : *write_errors) {
    const Json* index = find_path(e, "index");
    // The index is the topic's position in the batch as sent; one outside the list is ignored.
    if (index && index->is_number_integer() && index->get<std::size_t>() < topics.size()) {
      auto i = index->get<std::size_t>();
      again.push_back({&topics[i], docs[i].get()});
    }
  }
  refresh_stored(collection, again);
  // The second number is the batch size, not the number of duplicates: 30 topics of which one was
  // stored already give {30, 30}.
  return {total, total};
}

std::string history_collection(const std::string& collection) {
  return collection + "_history";
}

int _refresh_stored(const std::string& collection, const Topics& topics) {
  // Does not convert time fields as _bulk_save does, so the topics must bring them as dates
  // already; text times would make unchanged topics count as replaced.
  std::vector<BsonPtr> docs;
  std::vector<Arrived> arrived;
  for (const auto& t : topics) docs.push_back(to_bson(t));
  for (std::size_t i = 0; i < topics.size(); ++i) arrived.push_back({&topics[i], docs[i].get()});
  return refresh_stored(collection, arrived);
}

std::vector<Json> topic_history(const std::string& collection, std::int64_t topic_id) {
  // Versions replaced within the same millisecond: the one stored last first (ids rise as they are made).
  auto source = open_find(history_collection(collection), Json{{"topic_id", topic_id}},
                          Json{{"sort", {{"replaced_at", -1}, {"_id", -1}}}});
  std::vector<Json> out;
  while (auto doc = source()) out.push_back(std::move(*doc));
  return out;
}

// Topics of another type are neither stored nor counted: 3 q&as, 2 talks and 1 other give a total
// of 5. The parts are copies, so the caller's topics keep their original time values. Q&as go
// first, and if they raise, the talks are not saved.
std::pair<int, int> bulk_save_topics(Topics& topics) {
  Topics qas, talks;
  for (const auto& topic : topics) {
    std::string type = text_at(topic, "type");
    if (type == "q&a") qas.push_back(topic);
    if (type == "talk") talks.push_back(topic);
  }
  std::pair<int, int> sum{0, 0};
  for (auto [name, part] : {std::pair{QA_COLLECTION, &qas}, std::pair{TALK_COLLECTION, &talks}}) {
    if (part->empty()) continue;
    auto [total, duplicated] = _bulk_save(name, *part);
    sum.first += total;
    sum.second += duplicated;
  }
  return sum;
}

void log_unreadable_topic(const std::string& logger, const Json& document, const ValidationError& error) {
  const Json* id = document.is_object() && document.contains("topic_id") ? &document["topic_id"] : nullptr;
  log_exception(get_logger(logger), spdlog::level::err, "无法读取的帖子已跳过: " + (id ? id->dump() : std::string("?")),
                error);
}

Cursor<Qa> search_qa(const SearchKeyword& keyword, int skip, int limit, std::int64_t group_id,
                     const std::optional<Json>& extra_filter, int sorting) {
  // Captures by value, so the query owns its keyword and extra filter and does not depend on the
  // caller's arguments staying alive.
  return Cursor<Qa>([=] {
    return open_find(QA_COLLECTION, build_qa_filter(keyword, group_id, extra_filter),
                     search_opts(skip, limit, sorting));
  });
}

std::int64_t count_qa(const SearchKeyword& keyword, std::int64_t group_id, const std::optional<Json>& extra_filter) {
  return count(QA_COLLECTION, build_qa_filter(keyword, group_id, extra_filter));
}

Cursor<Talk> search_talk(const SearchKeyword& keyword, int skip, int limit, std::int64_t group_id, bool only_owner,
                         const std::optional<Json>& extra_filter, int sorting) {
  // The filter is built inside the function, so with only_owner the owner ids are looked up when
  // the query runs, not when the search is requested.
  return Cursor<Talk>([=] {
    return open_find(TALK_COLLECTION, build_talk_filter(keyword, group_id, only_owner, extra_filter),
                     search_opts(skip, limit, sorting));
  });
}

std::int64_t count_talk(const SearchKeyword& keyword, std::int64_t group_id, bool only_owner,
                        const std::optional<Json>& extra_filter) {
  return count(TALK_COLLECTION, build_talk_filter(keyword, group_id, only_owner, extra_filter));
}

std::optional<Talk> find_talk(std::int64_t topic_id) {
  auto doc = find_one(TALK_COLLECTION, Json{{"topic_id", topic_id}});
  if (!doc) return std::nullopt;
  return Talk(*doc);
}

std::optional<Qa> find_qa(std::int64_t topic_id) {
  auto doc = find_one(QA_COLLECTION, Json{{"topic_id", topic_id}});
  if (!doc) return std::nullopt;
  return Qa(*doc);
}

std::vector<std::string> list_columns(std::int64_t group_id) {
  // Unwinding gives one row per talk and column, and grouping gathers the distinct names. Talks
  // with columns [A, B] and [B] become rows A, B, B and then the set {A, B}, in no promised order.
  Json pipeline = Json::array({
      Json{{"$match", {{"group.group_id", group_id}}}},
      Json{{"$unwind", "$columns"}},
      Json{{"$group", {{"_id", "$group.group_id"}, {"column_names", {{"$addToSet", "$columns.name"}}}}}},
      Json{{"$project", {{"_id", 0}, {"group_id", "$_id"}, {"column_names", 1}}}},
  });
  auto state = std::make_shared<CursorState>(TALK_COLLECTION);
  auto p = to_bson(Json{{"pipeline", pipeline}});
  state->cursor = mongoc_collection_aggregate(state->collection.get(), MONGOC_QUERY_NONE, p.get(), nullptr, nullptr);
  // The match leaves one group id, so there is at most one result row; there is none when no talk
  // of the planet has a column.
  auto first = read_cursor(state)();
  std::vector<std::string> names;
  if (!first || !first->contains("column_names")) return names;
  for (const auto& n : (*first)["column_names"])
    if (n.is_string()) names.push_back(n.get<std::string>());
  return names;
}

bool account_exist(std::int64_t user_id) {
  return count(ACCOUNT_COLLECTION, Json{{"user_id", user_id}}) > 0;
}

// Replaces the whole record or inserts it, so stored fields that to_document does not write are
// lost.
void save_account(const Account& account) {
  Collection c(ACCOUNT_COLLECTION);
  auto selector = to_bson(Json{{"user_id", account.user_id}});
  auto doc = to_bson(account.to_document());
  auto opts = to_bson(Json{{"upsert", true}});
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    return mongoc_collection_replace_one(c.get(), selector.get(), doc.get(), opts.get(), reply, error);
  });
}

std::vector<std::int64_t> list_owner_id() {
  auto source = open_find(ACCOUNT_COLLECTION, Json{{"owner", true}}, Json{{"projection", {{"user_id", 1}}}});
  std::vector<std::int64_t> ids;
  while (auto doc = source()) {
    if (doc->contains("user_id") && (*doc)["user_id"].is_number_integer())
      ids.push_back((*doc)["user_id"].get<int64_t>());
  }
  return ids;
}

std::vector<PlanetLink> list_planet_links() {
  auto source = open_find(LINKS_COLLECTION, Json::object(), Json{{"sort", {{"last_used", -1}}}});
  std::vector<PlanetLink> links;
  while (auto doc = source()) {
    try {
      links.emplace_back(*doc);
    } catch (const ValidationError& error) {
      // A link saved under another community address is still the user's planet: it is listed as stored, and
      // the pages mark it unusable. One without a name cannot be shown at all.
      PlanetLink stale;
      // The other fields keep their defaults, so such a link is listed with schedule off and
      // without a last run.
      stale.name = text_at(*doc, "name");
      stale.link = text_at(*doc, "link");
      if (stale.name.empty()) {
        get_logger("repository")->warn("跳过没有名称的星球链接: {}", error.what());
        continue;
      }
      get_logger("repository")->warn("星球链接 {} 不可用: {}", stale.name, error.what());
      links.push_back(std::move(stale));
    }
  }
  return links;
}

void add_planet_link(const PlanetLink& link) {
  Collection c(LINKS_COLLECTION);
  auto doc = to_bson(link.to_document());
  try {
    call_or_raise([&](bson_t* reply, bson_error_t* error) {
      return mongoc_collection_insert_one(c.get(), doc.get(), nullptr, reply, error);
    });
  } catch (const OperationFailure& e) {
    // Turns the duplicate-key error into a message the user can act on; other failures pass on
    // unchanged.
    if (e.code() == 11000) throw InvalidValueError("星球 " + link.name + " 的名称或链接已经存在");
    throw;
  }
}

// Without an upsert, an unknown name changes nothing and raises no error.
void update_planet_link_time(const std::string& name) {
  Collection c(LINKS_COLLECTION);
  auto selector = to_bson(Json{{"name", name}});
  auto update = to_bson(Json{{"$set", {{"last_used", make_date(QDateTime::currentDateTimeUtc())}}}});
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    return mongoc_collection_update_one(c.get(), selector.get(), update.get(), nullptr, reply, error);
  });
}

// Removes the link alone; the planet's topics, history and coverage stay stored.
void delete_planet_link(const std::string& name) {
  Collection c(LINKS_COLLECTION);
  auto selector = to_bson(Json{{"name", name}});
  call_or_raise([&](bson_t* reply, bson_error_t* error) {
    return mongoc_collection_delete_one(c.get(), selector.get(), nullptr, reply, error);
  });
}

void set_planet_schedule(const std::string& name, Schedule schedule) {
  update_fields(LINKS_COLLECTION, Json{{"name", name}}, Json{{"schedule", to_string(schedule)}});
}

void record_planet_run(const std::string& name, const PlanetRun& run) {
  // The run is written as one value, so it replaces the previous run entirely.
  update_fields(LINKS_COLLECTION, Json{{"name", name}}, Json{{"last_run", run.to_document()}});
}

std::optional<PlanetLink> find_planet_link_by_group(const std::string& group_id) {
  // The list is ordered by last use, so if two links lead to the same group the more recently used
  // one is returned.
  for (auto& link : list_planet_links())
    if (link.group_id() == group_id) return std::move(link);
  return std::nullopt;
}

std::int64_t count_planet_topics(std::int64_t group_id) {
  const Json filter = {{"group.group_id", group_id}};
  return count(TALK_COLLECTION, filter) + count(QA_COLLECTION, filter);
}

// Counts replaced versions, not topics: a topic replaced twice since then counts as 2. The given
// moment itself is included.
std::int64_t count_replaced_since(std::int64_t group_id, const QDateTime& since) {
  const Json filter = {{"group.group_id", group_id}, {"replaced_at", {{"$gte", make_date(since)}}}};
  return count(TALK_HISTORY_COLLECTION, filter) + count(QA_HISTORY_COLLECTION, filter);
}

std::optional<std::int64_t> oldest_topic_time(std::int64_t group_id) {
  std::optional<std::int64_t> oldest;
  for (const char* collection : {TALK_COLLECTION, QA_COLLECTION}) {
    // A missing field sorts before any date, so without the $exists condition a topic lacking
    // create_time would come up as the oldest.
    auto source = open_find(collection, Json{{"group.group_id", group_id}, {"create_time", {{"$exists", true}}}},
                            Json{{"sort", {{"create_time", 1}}}, {"limit", 1}, {"projection", {{"create_time", 1}}}});
    if (auto doc = source(); doc && is_date((*doc)["create_time"])) {
      const std::int64_t ms = date_of((*doc)["create_time"]).toMSecsSinceEpoch();
      // Keeps the smaller of the two collections' times, in milliseconds since the epoch; empty
      // when neither has a dated topic.
      oldest = oldest ? std::min(*oldest, ms) : ms;
    }
  }
  return oldest;
}

std::optional<SettingEntry> find_setting(const std::string& key) {
  auto doc = find_one(SETTING_COLLECTION, Json{{"key", key}});
  if (!doc) return std::nullopt;
  return SettingEntry(*doc);
}

void save_setting(const std::string& key, const Json& value) {
  set_fields(SETTING_COLLECTION, Json{{"key", key}}, Json{{"value", value}});
}

Json load_coverage(std::int64_t group_id) {
  auto doc = find_one(COVERAGE_COLLECTION, Json{{"group_id", group_id}});
  // A missing or malformed record reads as no spans, so callers can rely on getting an array.
  if (!doc || !doc->contains("spans") || !(*doc)["spans"].is_array()) return Json::array();
  return (*doc)["spans"];
}

void save_coverage(std::int64_t group_id, const Json& spans) {
  // Sets the spans unconditionally and leaves a stored version number as it is, unlike
  // record_coverage.
  set_fields(COVERAGE_COLLECTION, Json{{"group_id", group_id}}, Json{{"spans", spans}});
}

void record_coverage(std::int64_t group_id, const Json& spans, std::int64_t version, bool wait) {
  Collection c(COVERAGE_COLLECTION);
  // Only over an older record (or one without a version): a write that arrives late changes nothing.
  auto selector = to_bson(Json{{"group_id", group_id}, {"version", {{"$not", {{"$gte", version}}}}}});
  auto update = to_bson(Json{{"$set", {{"spans", spans}, {"version", version}}}});
  Json opts = {{"upsert", true}};
  // Write concern 0 asks for no acknowledgement, so the call returns without the server's verdict
  // and a failure on the server is not reported.
  if (!wait) opts["writeConcern"] = {{"w", 0}};
  auto o = to_bson(opts);
  try {
    call_or_raise([&](bson_t* reply, bson_error_t* error) {
      return mongoc_collection_update_one(c.get(), selector.get(), update.get(), o.get(), reply, error);
    });
  } catch (const OperationFailure& e) {
    if (e.code() != 11000) throw;  // the record holds a newer version: its upsert found the planet taken
  }
}

}  // namespace tarnwick
