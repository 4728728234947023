/*
 * Serves the read commands: find, count, distinct and aggregate. find and aggregate put a
 * QueryExec or Pipeline into a Cursor and let cursor_reply fill the first batch, while count and
 * distinct work out the whole answer at once. Basic arguments are checked before the read
 * transaction is opened. An aggregate may leave the usual path early: for explain, for $currentOp,
 * or when its pipeline only counts documents, which goes through the same count_matching as the
 * count command.
 */
#include "commands/commands.h"

#include <algorithm>
#include <map>
#include <optional>

#include "commands/args.h"
#include "errors.h"
#include "keystring.h"
#include "query.h"

namespace tarnwick::dbserver {

std::string Commands::find(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::string filter = doc_arg(cmd, "filter");
  std::string sort = doc_arg(cmd, "sort");
  std::string projection = doc_arg(cmd, "projection");
  int64_t skip = number_arg(cmd, "skip", 0);
  int64_t limit = number_arg(cmd, "limit", 0);
  int64_t batch = number_arg(cmd, "batchSize", 101);
  bool single = bool_arg(cmd, "singleBatch");
  if (skip < 0) throw CommandError(kBadValue, "skip value must be non-negative, but received: " + std::to_string(skip));
  if (batch < 0)
    throw CommandError(kBadValue, "batchSize value must be non-negative, but received: " + std::to_string(batch));
  if (limit < 0) {
    // A negative limit asks for one batch of that many documents.
    limit = -limit;
    single = true;
  }
  // Without a batchSize from the client, a small limit becomes the batch size: limit 20 lowers it
  // from 101 to 20, while limit 500 leaves it at 101. A batchSize that was sent is kept.
  if (limit > 0 && (batch == 0 || batch > limit) && cmd.get("batchSize").eoo()) batch = std::min<int64_t>(limit, 101);
  ReadTxn t(_storage);
  auto c = std::make_shared<Cursor>();
  c->ns = ns_of(db, coll);
  // The cursor owns the query and the projection, so they live as long as it does and not just for
  // this call.
  c->query = std::make_unique<QueryExec>(t.catalog()->find(c->ns), filter, sort, skip, limit);
  // An empty projection means whole documents, shown by a null pointer.
  if (!Doc(projection).empty()) c->projection = std::make_unique<Projection>(Doc(projection));
  // A batchSize of 0 asks for the cursor only, so no document is fetched here.
  if (batch == 0) return empty_first_batch(c, !c->query->exhausted());
  return cursor_reply(c, &t.conn(), batch, true, single);
}

std::string Commands::count(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::string query = doc_arg(cmd, "query");
  int64_t skip = number_arg(cmd, "skip", 0);
  int64_t limit = number_arg(cmd, "limit", 0);
  if (skip < 0) throw CommandError(kBadValue, "skip value is negative in count query");
  // As in find, the sign is dropped: -5 counts at most 5 documents. Zero means no limit.
  if (limit < 0) limit = -limit;
  ReadTxn t(_storage);
  int64_t n = count_matching(t.conn(), t.catalog()->find(ns_of(db, coll)), Doc(query), skip, limit);
  Builder b;
  append_count(b, "n", n);
  b.append_double("ok", 1.0);
  return b.finish();
}

namespace {

// The pipeline drivers send for a document count: [{$match: filter}, ({$skip: n}), ({$limit: n}),
// {$group: {_id: <constant>, <field>: {$sum: 1}}}]. Answered from the indexes like the count command.
struct CountPipeline {
  Doc filter;
  int64_t skip = 0;
  int64_t limit = 0;
  Element id;
  // A view into the command's bytes, so this struct must not outlive the request.
  std::string_view field;
};

// Returns the parts of such a pipeline, or nothing if the shape differs in any way. The caller
// then runs the ordinary pipeline, so refusing costs only speed, while accepting a wrong shape
// would give a wrong answer.
std::optional<CountPipeline> as_count_pipeline(Doc stages) {
  std::vector<Element> list;
  for (const Element& e : stages) list.push_back(e);
  // $match and $group are required, $skip and $limit optional: two to four stages.
  if (list.size() < 2 || list.size() > 4) return std::nullopt;
  CountPipeline p;
  // Gives the value of a stage with this name, or an empty element that fails the type checks
  // below.
  auto stage = [](const Element& e, std::string_view name) -> Element {
    if (e.type != BsonType::Document || e.doc().count() != 1) return Element{};
    Element inner = e.doc().first();
    return inner.key == name ? inner : Element{};
  };
  Element match = stage(list.front(), "$match");
  if (match.type != BsonType::Document) return std::nullopt;
  p.filter = match.doc();
  for (size_t i = 1; i + 1 < list.size(); ++i) {
    // A $skip after a $limit is refused, because the count skips first. Over 100 documents, limit
    // 10 then skip 3 leaves 7, but skip 3 then limit 10 leaves 10.
    if (Element sk = stage(list[i], "$skip"); sk && sk.is_number() && p.limit == 0 && p.skip == 0) {
      p.skip = sk.as_int64();
    } else if (Element li = stage(list[i], "$limit"); li && li.is_number() && p.limit == 0) {
      p.limit = li.as_int64();
    } else {
      return std::nullopt;
    }
  }
  if (p.skip < 0 || p.limit < 0) return std::nullopt;
  Element group = stage(list.back(), "$group");
  // Exactly two fields: _id and one counter.
  if (group.type != BsonType::Document || group.doc().count() != 2) return std::nullopt;
  Element id = group.doc().get("_id");
  // A constant _id only: a field path or an expression would group by value.
  if (!id || id.is_doc_or_array() || (id.type == BsonType::String && !id.str().empty() && id.str()[0] == '$'))
    return std::nullopt;
  p.id = id;
  for (const Element& e : group.doc()) {
    if (e.key == "_id") continue;
    if (e.type != BsonType::Document || e.doc().count() != 1) return std::nullopt;
    Element sum = e.doc().first();
    // Compared as a double so that 1 matches in each numeric type. Another number would scale the
    // count.
    if (sum.key != "$sum" || !sum.is_number() || sum.as_double() != 1.0) return std::nullopt;
    p.field = e.key;
  }
  return p;
}

}  // namespace

std::string Commands::distinct(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  Element key = cmd.get("key");
  if (key.type != BsonType::String) throw CommandError(kTypeMismatch, "BSON field 'distinct.key' must be a string");
  if (key.str().empty()) throw CommandError(kBadValue, "FieldPath cannot be constructed with empty string");
  std::string query = doc_arg(cmd, "query");
  ReadTxn t(_storage);
  QueryExec q(t.catalog()->find(ns_of(db, coll)), query, Builder().finish(), 0, 0);
  // Values in value order, each once; an array contributes its elements.
  std::map<std::string, std::string> values;
  Path path(key.str());
  std::vector<Element> found;
  Doc d;
  while (q.next(t.conn(), &d)) {
    // The elements found before point into the previous document, so they are dropped before the
    // next is searched.
    found.clear();
    collect_values(d, path, found);
    // The encoded key gives both the order and the test for equality; the first value met for a
    // key is kept. It is stored as its own string because e points into d, which the next step
    // replaces.
    for (const Element& e : found) values.try_emplace(encode_key(e), wrap_value(e));
  }
  Builder b;
  b.open_array("values");
  char tmp[24];
  size_t n = 0;
  for (const auto& [k, v] : values) b.append_element(array_key(n++, tmp), Doc(v).first());
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::aggregate(Session& s, Doc cmd, const std::string& db) {
  Element first = cmd.first();
  Element pipeline = cmd.get("pipeline");
  if (pipeline.type != BsonType::Array) {
    throw CommandError(kTypeMismatch, "'pipeline' option must be specified as an array");
  }
  // Checked before the cursor option, which explain does not need.
  if (cmd.get("explain").truthy()) return explain_aggregate(cmd, db, "queryPlanner");
  Element cursor = cmd.get("cursor");
  if (cursor.type != BsonType::Document) {
    throw CommandError(kFailedToParse,
                       "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  int64_t batch = number_arg(cursor.doc(), "batchSize", 101);
  if (batch < 0) throw CommandError(kBadValue, "batchSize must be non-negative");
  if (first.type != BsonType::String) {
    // Only {aggregate: 1, pipeline: [{$currentOp: {}}, ...]} on admin reads no collection.
    Element lead = pipeline.doc().first();
    bool current_op = db == "admin" && lead.type == BsonType::Document && lead.doc().first().key == "$currentOp";
    if (!current_op) throw CommandError(kInvalidNamespace, "aggregate without a collection is not supported");
    ReadTxn t(_storage);
    auto c = std::make_shared<Cursor>();
    c->ns = "admin.$cmd.aggregate";
    // The pipeline runs over a list with one ready-made document in place of a collection.
    c->pipeline = std::make_unique<Pipeline>(std::vector<std::string>{current_op_doc(s, cmd)}, pipeline.doc());
    return cursor_reply(c, &t.conn(), batch, true, false);
  }
  std::string coll = collection_arg(cmd);
  ReadTxn t(_storage);
  // With batchSize 0 the client wants an empty first batch and fetches later, so the shortcut is
  // not taken.
  if (auto count = as_count_pipeline(pipeline.doc()); count && batch > 0) {
    int64_t n = count_matching(t.conn(), t.catalog()->find(ns_of(db, coll)), count->filter, count->skip, count->limit);
    Builder b;
    b.open_doc("cursor").open_array("firstBatch");
    // A $group over no documents makes no group, so a count of zero gives an empty batch and not a
    // document holding 0.
    if (n > 0) {
      b.open_doc("0").append_element("_id", count->id);
      append_count(b, count->field, n);
      b.close();
    }
    // Cursor id 0 tells the client that there is nothing more to fetch.
    b.close().append_int64("id", 0).append_string("ns", ns_of(db, coll)).close();
    b.append_double("ok", 1.0);
    return b.finish();
  }
  auto c = std::make_shared<Cursor>();
  c->ns = ns_of(db, coll);
  c->pipeline = std::make_unique<Pipeline>(t.catalog()->find(c->ns), pipeline.doc());
  // find passes whether its query still has something to give; a pipeline is not asked.
  if (batch == 0) return empty_first_batch(c, true);
  return cursor_reply(c, &t.conn(), batch, true, false);
}

}  // namespace tarnwick::dbserver
