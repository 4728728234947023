/*
 * Answers explain requests by building the QueryExec or Pipeline for the given command and
 * describing it as nested BSON stages. A request first has its verbosity turned into a yes or no
 * for running the query; the query is then prepared, drained if wanted, and written out by the
 * planner and statistics sections, which share append_plan. The drain has to come before the
 * output, because the counters are read from the query object while the reply is written. Plain
 * commands and aggregates have separate entry points, which meet again in finish_explain.
 */
#include <chrono>
#include <vector>

#include "commands/args.h"
#include "commands/commands.h"
#include "errors.h"
#include "ngram.h"
#include "ngram_index.h"
#include "pipeline.h"
#include "query.h"

namespace tarnwick::dbserver {

namespace {

// The plan a query runs, as the nested stages of explain's winningPlan. With stats, each stage also
// carries what the run examined and returned.
void append_plan(Builder& b, const QueryExec& q, int64_t skip, int64_t limit, const char* top_stage,
                 const int64_t* returned) {
  // One stage of the plan: its name and a callback that writes the fields special to it. Some
  // callbacks refer to q and to locals of append_plan, so they must run before it returns.
  struct Layer {
    std::string stage;
    std::function<void(Builder&)> fields;
  };
  // Filled from the outermost stage inward. A find with a sort and limit 10 that uses an index for
  // its filter gives LIMIT, SORT, FETCH, IXSCAN.
  std::vector<Layer> layers;
  if (top_stage) layers.push_back({top_stage, [](Builder&) {}});
  // Zero means no skip and no limit, so neither gets a stage then.
  if (skip > 0) layers.push_back({"SKIP", [=](Builder& l) { append_count(l, "skipAmount", skip); }});
  if (limit > 0) layers.push_back({"LIMIT", [=](Builder& l) { append_count(l, "limitAmount", limit); }});
  if (q.plan_sorts()) {
    layers.push_back({"SORT", [&](Builder& l) { l.append_doc("sortPattern", Doc(q.sort())); }});
  }
  const auto& idx = q.plan_index();
  // The n-gram index gives the candidates, each fetched and checked with the filter: alone, or to skip
  // the records outside them while walking the sort order.
  int64_t candidates = q.stats().ngram_candidates;
  // Used in two places: as the body of a standalone NGRAM stage, and inside the "within" document
  // of a FETCH over an index scan.
  auto append_ngram = [&](Builder& l) {
    l.open_array("ngramPaths");
    // A BSON array is a document keyed "0", "1" and so on, hence the running number as key.
    int n = 0;
    for (const auto& p : ngram_paths()) l.append_string(std::to_string(n++), p);
    l.close();
    append_count(l, "candidates", candidates);
    if (returned) append_count(l, "candidatesChecked", q.stats().ngram_checked);
  };
  // A negative candidate count means the n-gram index plays no part in the query. Zero is a real
  // result, no candidates at all, and still shows the stage.
  if (candidates >= 0 && !idx) {
    layers.push_back({"FETCH", [&](Builder& l) { l.append_doc("filter", Doc(q.filter())); }});
    layers.push_back({"NGRAM", append_ngram});
  } else if (idx) {
    layers.push_back({"FETCH", [&](Builder& l) {
                        // An index can be walked for its order alone, with an empty filter; the
                        // fetch then has nothing to check and shows no filter.
                        if (!Doc(q.filter()).empty()) l.append_doc("filter", Doc(q.filter()));
                        if (candidates >= 0) {
                          l.open_doc("within");
                          l.append_string("stage", "NGRAM");
                          append_ngram(l);
                          l.close();
                        }
                      }});
    layers.push_back({"IXSCAN", [&](Builder& l) {
                        l.append_doc("keyPattern", Doc(idx->key));
                        l.append_string("indexName", idx->name);
                        l.append_bool("isMultiKey", idx->multikey.load());
                        l.append_bool("isUnique", idx->unique);
                        l.append_string("direction", q.plan_backward() ? "backward" : "forward");
                      }});
  } else {
    layers.push_back({"COLLSCAN", [&](Builder& l) {
                        l.append_doc("filter", Doc(q.filter()));
                        l.append_string("direction", "forward");
                      }});
  }
  // Each layer after the first opens an inputStage document inside the one before it, and all of
  // them stay open until the end. Three layers make two opens here and two closes in the last
  // loop.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i > 0) b.open_doc("inputStage");
    b.append_string("stage", layers[i].stage);
    layers[i].fields(b);
    // The result count belongs to the outermost stage, while the examined counts go to the stages
    // that read keys or documents.
    if (returned && i == 0) append_count(b, "nReturned", *returned);
    if (returned && layers[i].stage == "IXSCAN") append_count(b, "keysExamined", q.stats().keys_examined);
    if (returned && (layers[i].stage == "FETCH" || layers[i].stage == "COLLSCAN")) {
      append_count(b, "docsExamined", q.stats().docs_examined);
    }
  }
  for (size_t i = 1; i < layers.size(); ++i) b.close();
}

// Writes the plan without any numbers from a run: the null count passed to append_plan switches
// them off. Both callers prepare q first.
void append_query_planner(Builder& b, const std::string& ns, const QueryExec& q, int64_t skip, int64_t limit,
                          const char* top_stage) {
  b.open_doc("queryPlanner");
  b.append_string("namespace", ns);
  b.append_bool("indexFilterSet", false);
  b.append_doc("parsedQuery", Doc(q.filter()));
  b.open_doc("winningPlan");
  append_plan(b, q, skip, limit, top_stage, nullptr);
  b.close();
  b.open_array("rejectedPlans").close();
  // Until the n-gram index of the collection is built after start, keyword searches scan.
  if (q.collection() && q.collection()->ngram_building) b.append_string("ngramIndex", "building");
  // Records written but not yet in the index's postings: queries check each of them.
  if (q.collection() && q.collection()->ngram_memory) {
    // The queue has its own mutex, so its size is read under that lock, which ends with this
    // block.
    std::lock_guard g(q.collection()->ngram_memory->mutex);
    b.append_int64("ngramPending", static_cast<int64_t>(q.collection()->ngram_memory->queue.size()));
  }
  b.close();
}

// Writes the totals of a finished run, then the plan again with its counters, switched on by
// passing the address of returned. Success is a constant because a run that throws leaves the
// command before it gets here.
void append_execution_stats(Builder& b, const QueryExec& q, int64_t skip, int64_t limit, const char* top_stage,
                            int64_t returned, int64_t millis) {
  b.open_doc("executionStats");
  b.append_bool("executionSuccess", true);
  append_count(b, "nReturned", returned);
  append_count(b, "executionTimeMillis", millis);
  append_count(b, "totalKeysExamined", q.stats().keys_examined);
  append_count(b, "totalDocsExamined", q.stats().docs_examined);
  b.open_doc("executionStages");
  append_plan(b, q, skip, limit, top_stage, &returned);
  b.close();
  b.close();
}

// Decides whether the query is run as well as planned. Both callers ask before they open a
// transaction, so an unknown verbosity fails before anything is read.
bool executes(std::string_view verbosity) {
  if (verbosity == "queryPlanner") return false;
  if (verbosity == "executionStats" || verbosity == "allPlansExecution") return true;
  throw CommandError(kBadValue,
                     "verbosity string must be one of {'queryPlanner', 'executionStats', "
                     "'allPlansExecution'}");
}

std::string finish_explain(Builder& b, Doc command) {
  b.append_doc("command", command);
  b.open_doc("serverInfo").append_string("host", "localhost").append_string("version", "6.0.0").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

// Rounds down to whole milliseconds, so a run of 0.9 ms reports 0. The steady clock is not moved
// by changes to the system time.
int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The command to explain is the value of the first field, and its own first field names it. Find,
// count and distinct are reduced to a filter, sort, skip and limit, which is what QueryExec takes.
std::string Commands::explain(Session&, Doc cmd, const std::string& db) {
  Element inner = cmd.first();
  if (inner.type != BsonType::Document || inner.doc().empty()) {
    throw CommandError(kFailedToParse, "explain command requires a nested object");
  }
  Element v = cmd.get("verbosity");
  // Without a verbosity string the query is really run, not just planned.
  std::string verbosity = v.type == BsonType::String ? std::string(v.str()) : "allPlansExecution";
  Doc c = inner.doc();
  std::string_view name = c.first().key;
  if (name == "aggregate") return explain_aggregate(c, db, verbosity);
  bool run = executes(verbosity);
  std::string coll = collection_arg(c);
  // The sort has to be a BSON document even for count and distinct, which never set it, so it
  // starts as an empty document and not an empty string.
  std::string filter, sort = Builder().finish();
  int64_t skip = 0, limit = 0;
  const char* top = nullptr;
  if (name == "find") {
    filter = doc_arg(c, "filter");
    sort = doc_arg(c, "sort");
    skip = number_arg(c, "skip", 0);
    // The sign of a limit does not change how many documents are wanted: -5 is planned as 5.
    limit = std::abs(number_arg(c, "limit", 0));
  } else if (name == "count") {
    filter = doc_arg(c, "query");
    skip = number_arg(c, "skip", 0);
    limit = std::abs(number_arg(c, "limit", 0));
    top = "COUNT";
  } else if (name == "distinct") {
    filter = doc_arg(c, "query");
    top = "PROJECTION_DEFAULT";
  } else {
    throw CommandError(kCommandNotFound, "Explain failed due to unknown command: " + std::string(name));
  }
  if (skip < 0) throw CommandError(kBadValue, "skip value must be non-negative");
  ReadTxn t(_storage);
  std::string ns = ns_of(db, coll);
  QueryExec q(t.catalog()->find(ns), filter, sort, skip, limit);
  q.prepare(t.conn());
  int64_t returned = 0, millis = 0;
  // Draining the query is what fills its counters; the documents are only counted.
  if (run) {
    auto start = std::chrono::steady_clock::now();
    Doc d;
    while (q.next(t.conn(), &d)) ++returned;
    millis = millis_since(start);
  }
  Builder b;
  b.append_string("explainVersion", "1");
  append_query_planner(b, ns, q, skip, limit, top);
  if (run) append_execution_stats(b, q, skip, limit, top, returned, millis);
  // A count the n-gram index answers alone (the plan above is what a find would run).
  if (name == "count" && q.collection()) {
    int64_t checked = 0;
    // No value means the index cannot give the count alone, and the section is left out. It is
    // tried at every verbosity and takes only the filter, not skip or limit.
    if (auto n = exact_ngram_count(t.conn(), *q.collection(), Matcher(Doc(filter)), &checked)) {
      b.open_doc("ngramCount");
      b.append_bool("fromIndexAlone", true);
      append_count(b, "count", *n);
      append_count(b, "candidatesChecked", checked);
      b.close();
    }
  }
  return finish_explain(b, c);
}

// Explains a pipeline, either for explain or for an aggregate command with its explain field set.
// Only the query at the front has a plan; the stages after it are echoed as the client sent them.
std::string Commands::explain_aggregate(Doc cmd, const std::string& db, const std::string& verbosity) {
  bool run = executes(verbosity);
  std::string coll = collection_arg(cmd);
  Element stages = cmd.get("pipeline");
  if (stages.type != BsonType::Array) {
    throw CommandError(kTypeMismatch, "'pipeline' option must be specified as an array");
  }
  ReadTxn t(_storage);
  std::string ns = ns_of(db, coll);
  Pipeline p(t.catalog()->find(ns), stages.doc());
  // Null when the pipeline does not start with a query. The planner sections and the $cursor entry
  // are then left out.
  QueryExec* q = p.leading_query();
  if (q) q->prepare(t.conn());
  int64_t returned = 0, millis = 0;
  if (run) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    while (p.next(t.conn(), out)) ++returned;
    millis = millis_since(start);
  }
  Builder b;
  b.append_string("explainVersion", "1");
  if (q) {
    append_query_planner(b, ns, *q, 0, 0, nullptr);
    // The count passed here is what the whole pipeline gave: if the query feeds 1000 documents
    // into a $group that makes 3, it is 3.
    if (run) append_execution_stats(b, *q, 0, 0, nullptr, returned, millis);
  }
  // The stages that run after the query, as given.
  b.open_array("stages");
  char tmp[24];
  // n numbers the entries written and i the stages read. If the query took over the first two
  // stages, first_stage() is 2, $cursor gets key "0" and input stage 2 gets key "1".
  size_t n = 0, i = 0;
  if (q) {
    b.open_doc(array_key(n++, tmp)).open_doc("$cursor");
    append_query_planner(b, ns, *q, 0, 0, nullptr);
    b.close().close();
  }
  for (const Element& s : stages.doc()) {
    if (i++ >= p.first_stage()) b.append_element(array_key(n++, tmp), s);
  }
  b.close();
  return finish_explain(b, cmd);
}

}  // namespace tarnwick::dbserver
