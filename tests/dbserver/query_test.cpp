// Query, sort, projection, cursor and pipeline semantics against a small fixture collection. Every filter
// runs on a plain copy and on a copy with indexes, so an index plan must find what a scan finds.
#include <gtest/gtest.h>

#include <algorithm>

#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

// The seven documents that most tests here query, and whose ids the expected lists name. Field `a`
// takes a different shape in each: int, long, double, null, missing (5), array (6) and string (7),
// so one filter on it shows how types, nulls and arrays compare. Expected ids, counts, sums and
// examined totals below are worked out by hand from these rows, so changing or adding one means
// recomputing them throughout.
const std::vector<std::string> kFixture = {
    R"({"_id": 1, "a": 1, "s": "abc", "t": {"$date": "2021-01-01T00:00:00Z"}, "tags": ["x", "y"],
        "o": {"p": 5, "q": "Hello"}, "arr": [{"n": "a", "v": 1}, {"n": "b", "v": 2}]})",
    R"({"_id": 2, "a": {"$numberLong": "2"}, "s": "ABC def", "t": {"$date": "2021-06-01T00:00:00Z"}, "tags": ["y"],
        "o": {"p": 7}, "arr": [{"n": "c", "v": 3}]})",
    R"({"_id": 3, "a": 2.5, "s": "line1\nline2", "tags": [], "arr": []})",
    R"({"_id": 4, "a": null, "s": 5, "t": "2021-01-01", "tags": "x", "o": {"p": [5, 9]}})",
    R"({"_id": 5, "s": "中文关键词测试", "big": {"$numberLong": "9007199254740993"}, "arr": [{"n": "a"}]})",
    R"({"_id": 6, "a": [1, 10], "s": "a.c", "o": {"q": null}})",
    R"({"_id": 7, "a": "2", "nested": [[1, 2], 3]})",
};

// gtest builds a new fixture object for each test, so the server and client are static and live
// for the whole suite. The tests share one database: those that need other data write to their own
// collections and leave `plain` and `indexed` unchanged.
class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerRunner();
    ASSERT_TRUE(server->start()) << server->stderr_text();
    client = new Client(connect(server->uri()));
    // The indexes are made before the documents go in, so the inserts have to maintain them. These
    // seven plus the built-in `_id_` make the 8 that the collStats case expects, and the
    // $indexStats case lists them in this order, so a new index here changes both.
    ASSERT_EQ(command_code(client->get(), "zsxq", R"({"createIndexes": "indexed", "indexes": [
        {"key": {"a": 1}, "name": "a_1"}, {"key": {"s": 1}, "name": "s_1"}, {"key": {"t": -1}, "name": "t_-1"},
        {"key": {"tags": 1}, "name": "tags_1"}, {"key": {"o.p": 1}, "name": "o.p_1"},
        {"key": {"arr.n": 1}, "name": "arr.n_1"}, {"key": {"big": 1}, "name": "big_1"}]})"),
              0);
    // Both copies get the same documents in the same order. Pipelines that group without sorting
    // first, such as the one with $first and $last, rely on that order.
    for (const char* name : {"plain", "indexed"}) insert_json(coll(name).get(), kFixture);
  }
  static void TearDownTestSuite() {
    // The client goes before the server, so its connections are closed while the other end still
    // exists.
    delete client;
    delete server;
  }
  // The driver hands out a new handle that the caller owns, hence the wrapper. Getting a handle
  // creates nothing on the server, so a name that was never written to stands for a missing
  // collection.
  static Collection coll(const char* name) {
    return Collection(mongoc_client_get_collection(client->get(), "zsxq", name));
  }
  static ServerRunner* server;
  static Client* client;

 public:
  // Test bodies derive from the fixture and can use the protected `client`, but the free function
  // `reply_value` can't, so it goes through this accessor.
  static mongoc_client_t* client_for_tests() { return client->get(); }
};
ServerRunner* QueryTest::server = nullptr;
Client* QueryTest::client = nullptr;

using Ids = std::vector<int64_t>;

// An array matches when one of its elements does, so {"a": 1} finds 1 and also 6 with [1, 10].
// Only one level is opened: {"nested": 1} finds nothing, because the 1 sits in an inner array.
// Ranges stay within a type, so {"$lte": "2"} finds only the string in 7, and null matches both
// the null in 4 and the missing field in 5.
TEST_F(QueryTest, FiltersFollowMongoSemantics) {
  struct Case {
    const char* filter;
    Ids ids;
  };
  // Some rows differ in one detail only. "arr.n" a with "arr.v" 2 matches 1 through two different
  // elements, while $elemMatch needs one element to satisfy both and finds none. The long
  // 9007199254740993 must not equal the double 9007199254740992.0, which fails if the long is
  // first converted to a double, as it rounds to that very value. "line1.line2" matches across the
  // newline only with the option s.
  const Case cases[] = {
      {R"({})", {1, 2, 3, 4, 5, 6, 7}},
      {R"({"a": 1})", {1, 6}},
      {R"({"a": 2})", {2}},
      {R"({"a": {"$eq": 2.0}})", {2}},
      {R"({"a": {"$gt": 1}})", {2, 3, 6}},
      {R"({"a": {"$gte": 1, "$lt": 2}})", {1, 6}},
      {R"({"a": {"$lte": "2"}})", {7}},
      {R"({"a": null})", {4, 5}},
      {R"({"a": {"$ne": null}})", {1, 2, 3, 6, 7}},
      {R"({"a": {"$exists": false}})", {5}},
      {R"({"a": {"$exists": 1}})", {1, 2, 3, 4, 6, 7}},
      {R"({"a": {"$in": [1, "2"]}})", {1, 6, 7}},
      {R"({"a": {"$in": [null, 2.5]}})", {3, 4, 5}},
      {R"({"a": {"$nin": [1, 2]}})", {3, 4, 5, 7}},
      {R"({"a": {"$type": "string"}})", {7}},
      {R"({"a": {"$not": {"$gt": 1}}})", {1, 4, 5, 7}},
      {R"({"s": {"$regex": "^abc", "$options": "i"}})", {1, 2}},
      {R"({"s": {"$regex": "ABC"}})", {2}},
      {R"({"s": {"$regex": "^line2", "$options": "m"}})", {3}},
      {R"({"s": {"$regex": "line1.line2"}})", {}},
      {R"({"s": {"$regex": ".*line1.line2.*", "$options": "is"}})", {3}},
      {R"({"s": {"$regex": ".*关键.*", "$options": "is"}})", {5}},
      {R"({"s": {"$regex": "a.c"}})", {1, 6}},
      {R"({"s": {"$regex": "a\\.c"}})", {6}},
      {R"({"s": {"$regex": " a b c # spaced", "$options": "x"}})", {1}},
      {R"({"s": {"$in": [{"$regularExpression": {"pattern": "^a", "options": ""}}, 5]}})", {1, 4, 6}},
      {R"({"s": {"$not": {"$regularExpression": {"pattern": "^a", "options": ""}}}})", {2, 3, 4, 5, 7}},
      {R"({"s": {"$gt": "a", "$lt": "b"}})", {1, 6}},
      {R"({"tags": "x"})", {1, 4}},
      {R"({"tags": ["x", "y"]})", {1}},
      {R"({"tags": {"$size": 0}})", {3}},
      {R"({"tags": {"$all": ["x", "y"]}})", {1}},
      {R"({"o.p": 5})", {1, 4}},
      {R"({"o.p": {"$gt": 6}})", {2, 4}},
      {R"({"o.q": null})", {2, 3, 4, 5, 6, 7}},
      {R"({"o": {"p": 7}})", {2}},
      {R"({"arr.n": "a"})", {1, 5}},
      {R"({"arr.n": {"$exists": true}})", {1, 2, 5}},
      {R"({"arr.v": {"$gte": 2}})", {1, 2}},
      {R"({"arr.0.n": "c"})", {2}},
      {R"({"arr": {"$elemMatch": {"n": "a", "v": 1}}})", {1}},
      {R"({"arr": {"$elemMatch": {"n": "a", "v": 2}}})", {}},
      {R"({"arr.n": "a", "arr.v": 2})", {1}},
      {R"({"$or": [{"a": 1}, {"s": 5}]})", {1, 4, 6}},
      {R"({"$and": [{"a": {"$gt": 0}}, {"a": {"$lt": 2}}]})", {1, 6}},
      {R"({"$nor": [{"a": {"$exists": true}}, {"s": "abc"}]})", {5}},
      {R"({"t": {"$gte": {"$date": "2021-01-01T00:00:00Z"}, "$lte": {"$date": "2021-12-31T00:00:00Z"}}})", {1, 2}},
      {R"({"t": {"$gt": "2020"}})", {4}},
      {R"({"big": {"$numberLong": "9007199254740993"}})", {5}},
      {R"({"big": 9007199254740992.0})", {}},
      {R"({"nested": [1, 2]})", {7}},
      {R"({"nested": 1})", {}},
      {R"({"_id": {"$in": [2, 3]}})", {2, 3}},
  };
  for (const char* name : {"plain", "indexed"}) {
    Collection c = coll(name);
    for (const Case& cs : cases) {
      // The same filter runs once per collection, so the trace names the collection too. A failure
      // on `indexed` alone points to the index plan rather than to the matching.
      SCOPED_TRACE(std::string(name) + ": " + cs.filter);
      int code = 0;
      // Sorting by `_id` makes the result independent of the plan, since an index on `a` would
      // otherwise yield documents in the order of `a`.
      Ids got = find_ids(c.get(), cs.filter, R"({"sort": {"_id": 1}})", &code);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(got, cs.ids);
    }
  }
}

// Ascending order puts null and missing first, then numbers, strings and dates. An array sorts by
// its smallest element going up and by its largest going down: [1, 10] in 6 ties with the 1 of
// document 1 in the first case, but comes before 2.5 in the second as a 10.
TEST_F(QueryTest, SortOrdersByTypeThenValueWithArraysByTheirExtremes) {
  struct Case {
    const char* filter;
    const char* opts;
    Ids ids;
  };
  // Cases whose sort key has ties add `_id` to settle them. In the third, 7, 6, 5 and 3 all lack
  // o.p and come in descending `_id`, then 4 (smallest element 5) precedes 1 (also 5), and 2 with
  // 7 is last. Values of `s` are all different, so those cases need no second key.
  const Case cases[] = {
      {"{}", R"({"sort": {"a": 1, "_id": 1}})", {4, 5, 1, 6, 2, 3, 7}},
      {"{}", R"({"sort": {"a": -1, "_id": 1}})", {7, 6, 3, 2, 1, 4, 5}},
      {"{}", R"({"sort": {"o.p": 1, "_id": -1}})", {7, 6, 5, 3, 4, 1, 2}},
      // s holds no arrays: the indexed copy walks its index.
      {"{}", R"({"sort": {"s": 1}})", {7, 4, 2, 6, 1, 3, 5}},
      {"{}", R"({"sort": {"s": -1}})", {5, 3, 1, 6, 2, 4, 7}},
      {R"({"a": {"$exists": true}})", R"({"sort": {"s": 1}, "skip": 1, "limit": 3})", {4, 2, 6}},
      {R"({"t": {"$exists": true}})", R"({"sort": {"t": -1}})", {2, 1, 4}},
      {R"({"t": {"$exists": true}})", R"({"sort": {"t": 1}})", {4, 1, 2}},
      {R"({"t": {"$gte": {"$date": "2020-01-01T00:00:00Z"}}})", R"({"sort": {"t": -1}, "limit": 1})", {2}},
      {"{}", R"({"sort": {"_id": -1}, "skip": 5})", {2, 1}},
      {"{}", R"({"sort": {"_id": 1}, "skip": 10})", {}},
  };
  for (const char* name : {"plain", "indexed"}) {
    Collection c = coll(name);
    for (const Case& cs : cases) {
      SCOPED_TRACE(std::string(name) + ": " + cs.filter + " " + cs.opts);
      EXPECT_EQ(find_ids(c.get(), cs.filter, cs.opts), cs.ids);
    }
  }
}

// Enough documents that a planet's equality and a sort on another indexed field walk the sort index
// (restricted to the planet's records) instead of sorting candidates: pages must match the plain copy.
TEST_F(QueryTest, PagesOfLargeGroupsSortedByAnotherIndex) {
  // Only this copy gets indexes, one for the equality and a separate one for the sort, so no
  // single index serves both parts of a query.
  ASSERT_EQ(command_code(client->get(), "zsxq", R"({"createIndexes": "pages_indexed", "indexes": [
      {"key": {"g": 1}, "name": "g_1"}, {"key": {"ct": 1}, "name": "ct_1"}]})"),
            0);
  // Group 2 holds the 2,500 oldest documents; groups 0 and 1 share the newer ones.
  std::vector<std::unique_ptr<Bson>> docs;
  // `_id` and `ct` both equal i, so expected ids can be read straight off the sort. From 2500 on,
  // even numbers fall in group 0 and odd ones in group 1, which gives three groups of 2,500.
  for (int i = 0; i < 7500; ++i) {
    docs.push_back(std::make_unique<Bson>());
    BSON_APPEND_INT32(docs.back()->get(), "_id", i);
    BSON_APPEND_INT32(docs.back()->get(), "g", i < 2500 ? 2 : i % 2);
    BSON_APPEND_INT32(docs.back()->get(), "ct", i);
  }
  // The array only borrows the documents held by `docs`, which must stay alive until both inserts
  // are done.
  const bson_t** ptrs = new const bson_t*[docs.size()];
  for (size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i]->get();
  for (const char* name : {"pages_plain", "pages_indexed"}) {
    Collection c = coll(name);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_many(c.get(), ptrs, docs.size(), nullptr, nullptr, &err)) << err.message;
  }
  delete[] ptrs;
  struct Case {
    const char* filter;
    const char* opts;
    Ids ids;
  };
  // In the first case a walk down `ct` passes the 5,000 newer documents of the other groups before
  // it meets 2499. In the second, group 1 runs 7499, 7497, 7495 and so on, and skipping two leaves
  // 7495, 7493, 7491. In the last, the highest even number below 2600 is 2598.
  const Case cases[] = {
      {R"({"g": 2})", R"({"sort": {"ct": -1}, "limit": 3})", {2499, 2498, 2497}},
      {R"({"g": 1})", R"({"sort": {"ct": -1}, "limit": 3, "skip": 2})", {7495, 7493, 7491}},
      {R"({"g": {"$in": [0, 2]}})", R"({"sort": {"ct": 1}, "limit": 2})", {0, 1}},
      {R"({"g": 0, "ct": {"$lt": 2600}})", R"({"sort": {"ct": -1}, "limit": 2})", {2598, 2596}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.filter) + " " + cs.opts);
    Collection plain = coll("pages_plain"), indexed = coll("pages_indexed");
    EXPECT_EQ(find_ids(plain.get(), cs.filter, cs.opts), cs.ids);
    EXPECT_EQ(find_ids(indexed.get(), cs.filter, cs.opts), cs.ids);
  }
}

// Each projection is applied to document 1 alone. A dotted path reaches into every element of an
// array, so "arr.n" keeps both elements but strips `v` from them.
TEST_F(QueryTest, ProjectionsIncludeOrExclude) {
  Collection c = coll("plain");
  struct Case {
    const char* projection;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"s": 1})", R"({"_id": 1, "s": "abc"})"},
      {R"({"s": 1, "_id": 0})", R"({"s": "abc"})"},
      {R"({"o.p": 1})", R"({"_id": 1, "o": {"p": 5}})"},
      {R"({"arr.n": 1, "_id": 0})", R"({"arr": [{"n": "a"}, {"n": "b"}]})"},
      {R"({"arr": 0, "tags": 0, "o": 0, "t": 0})", R"({"_id": 1, "a": 1, "s": "abc"})"},
      {R"({"o.q": 0, "arr": 0, "tags": 0, "t": 0, "_id": 0})", R"({"a": 1, "s": "abc", "o": {"p": 5}})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.projection);
    auto docs = find_json(c.get(), R"({"_id": 1})", std::string(R"({"projection": )") + cs.projection + "}");
    ASSERT_EQ(docs.size(), 1u);
    // Passing the expected text through Bson gives it the same spacing as the result, so only
    // content counts. It's still a string comparison, so field order matters: kept fields must
    // stay in the order of the stored document.
    EXPECT_EQ(docs[0], Bson(cs.expected).json());
  }
  int code = 0;
  // Including one field while excluding another is refused. `_id` is the exception, as the cases
  // above with "_id": 0 show.
  find_json(c.get(), "{}", R"({"projection": {"s": 1, "a": 0}})", &code);
  EXPECT_EQ(code, 31254);
}

// Reads firstBatch/nextBatch size and the cursor id of a cursor reply.
void batch_of(const Bson& reply, size_t* count, int64_t* id) {
  // The three iterators walk nested levels: the reply, its `cursor` document and the batch array
  // inside that.
  bson_iter_t it, cur, batch;
  *count = 0;
  *id = -1;
  // A reply without a cursor leaves a count of 0 and an id of -1. The -1 keeps it apart from id 0,
  // which means the server has closed the cursor, so a test that expects 0 fails on such a reply.
  if (!bson_iter_init_find(&it, reply.get(), "cursor") || !bson_iter_recurse(&it, &cur)) return;
  while (bson_iter_next(&cur)) {
    std::string key = bson_iter_key(&cur);
    if (key == "id") {
      // The type is checked as well as the value, because drivers expect a 64-bit id even when it
      // is 0.
      EXPECT_EQ(bson_iter_type(&cur), BSON_TYPE_INT64);
      *id = bson_iter_int64(&cur);
    } else if (key == "firstBatch" || key == "nextBatch") {
      bson_iter_recurse(&cur, &batch);
      while (bson_iter_next(&batch)) ++*count;
    } else if (key == "ns") {
      // The namespace is fixed here, so this helper only suits replies about the collection
      // `many`.
      EXPECT_EQ(std::string(bson_iter_utf8(&cur, nullptr)), "zsxq.many");
    }
  }
}

TEST_F(QueryTest, CursorsHonourBatchSizesLimitsAndKills) {
  Collection many = coll("many");
  std::vector<std::string> docs;
  for (int i = 0; i < 250; ++i) docs.push_back("{\"_id\": " + std::to_string(i) + "}");
  insert_json(many.get(), docs);

  // These three go through the driver, which issues the getMore calls itself. A limit of 35 in
  // tens ends with a batch of 5, and 250 in sevens takes 35 full batches and a last one of 5. The
  // driver turns a negative limit into a single batch of at most that many.
  EXPECT_EQ(find_ids(many.get(), "{}", R"({"batchSize": 10, "limit": 35})").size(), 35u);
  EXPECT_EQ(find_ids(many.get(), "{}", R"({"batchSize": 7})").size(), 250u);
  EXPECT_EQ(find_ids(many.get(), "{}", R"({"limit": -5})").size(), 5u);

  // The limit holds across getMore, which carries no batch size.
  Bson reply;
  size_t n;
  int64_t id;
  // From here on raw commands are sent, so that each reply's batch and cursor id can be seen. Two
  // of the five allowed documents come now, leaving three for the getMore.
  ASSERT_TRUE(command(client->get(), "zsxq", R"({"find": "many", "batchSize": 2, "limit": 5})", &reply));
  batch_of(reply, &n, &id);
  EXPECT_EQ(n, 2u);
  // This must be an ASSERT: the id is built into the next command, which would make no sense
  // without an open cursor.
  ASSERT_GT(id, 0);
  // The id is written as $numberLong so that it is sent as a 64-bit integer whatever its size. A
  // plain JSON number that is small enough would be parsed as a 32-bit one.
  std::string more = R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "many"})";
  ASSERT_TRUE(command(client->get(), "zsxq", more, &reply));
  batch_of(reply, &n, &id);
  EXPECT_EQ(n, 3u);
  // The cursor closes because the limit is used up, although the collection holds far more
  // documents.
  EXPECT_EQ(id, 0);

  // With singleBatch the cursor closes after two documents even though more would match.
  ASSERT_TRUE(command(client->get(), "zsxq", R"({"find": "many", "batchSize": 2, "singleBatch": true})", &reply));
  batch_of(reply, &n, &id);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(id, 0);

  // An exhausted first batch closes the cursor; an aggregate does the same.
  ASSERT_TRUE(command(client->get(), "zsxq", R"({"find": "many", "filter": {"_id": {"$lt": 3}}})", &reply));
  batch_of(reply, &n, &id);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(id, 0);
  // Exactly four documents match and the batch size is four. The server has to notice that nothing
  // is left and answer with id 0, instead of keeping a cursor open for an empty next batch.
  ASSERT_TRUE(command(
      client->get(), "zsxq",
      R"({"aggregate": "many", "pipeline": [{"$match": {"_id": {"$lt": 4}}}], "cursor": {"batchSize": 4}})", &reply));
  batch_of(reply, &n, &id);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(id, 0);

  ASSERT_TRUE(command(client->get(), "zsxq", R"({"find": "many", "batchSize": 1})", &reply));
  batch_of(reply, &n, &id);
  ASSERT_GT(id, 0);
  std::string kill = R"({"killCursors": "many", "cursors": [{"$numberLong": ")" + std::to_string(id) + R"("}]})";
  ASSERT_TRUE(command(client->get(), "zsxq", kill, &reply));
  // The search is on the reply's text, so it depends on the spacing of the JSON writer and on the
  // id being printed as a plain number.
  EXPECT_NE(reply.json().find("cursorsKilled\" : [ " + std::to_string(id)), std::string::npos) << reply.json();
  more = R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "many"})";
  // 43 is MongoDB's CursorNotFound: a killed cursor can't be read from again.
  EXPECT_EQ(command_code(client->get(), "zsxq", more), 43);
}

TEST_F(QueryTest, CountsWithSkipAndLimit) {
  Collection c = coll("indexed");
  bson_error_t err;
  Bson filter(R"({"a": {"$exists": true}})"), opts(R"({"skip": 1, "limit": 3})"), none("{}");
  // Six documents have `a`. Skipping one leaves five, and the limit cuts those to 3.
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), filter.get(), opts.get(), nullptr, nullptr, &err), 3);
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), filter.get(), nullptr, nullptr, nullptr, &err), 6);
  // Case is ignored, so "abc", "ABC def" and "a.c" match. The number 5 in document 4 isn't a
  // string and can't match a regex.
  Bson regex(R"({"s": {"$regex": ".*A.*", "$options": "is"}})");
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), regex.get(), nullptr, nullptr, nullptr, &err), 3);
  EXPECT_EQ(mongoc_collection_estimated_document_count(c.get(), nullptr, nullptr, nullptr, &err), 7);
  Collection missing = coll("nothing_here");
  // Counting a collection that doesn't exist gives 0, where an error would make the driver return
  // -1.
  EXPECT_EQ(mongoc_collection_count_documents(missing.get(), none.get(), nullptr, nullptr, nullptr, &err), 0);

  struct Case {
    const char* cmd;
    int n;
  };
  // The bounds 1 and "z" are of different types and no value of `s` meets both, so the count is 0.
  // A plan that joined them into one index range would wrongly take in the number 5 and strings
  // such as "abc". The limit turns the two matches for tags "x" into 1, and skipping 5 of 7 leaves
  // 2.
  const Case cases[] = {
      {R"({"count": "indexed"})", 7},
      {R"({"count": "indexed", "query": {"o.p": 5}})", 2},
      {R"({"count": "indexed", "query": {"s": {"$gte": "a"}}})", 4},
      {R"({"count": "indexed", "query": {"s": {"$gte": 1, "$lte": "z"}}})", 0},
      {R"({"count": "indexed", "query": {"tags": "x"}, "limit": 1})", 1},
      {R"({"count": "indexed", "skip": 5})", 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.cmd);
    Bson reply;
    ASSERT_TRUE(command(client->get(), "zsxq", cs.cmd, &reply));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "n"));
    // The width of `n` is part of what is tested, since reading it as a wider integer would hide a
    // change of type.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
    EXPECT_EQ(bson_iter_int32(&it), cs.n);
  }
}

std::vector<std::string> aggregate(const char* coll_name, const std::string& pipeline, int* code,
                                   mongoc_client_t* client) {
  Collection c(mongoc_client_get_collection(client, "zsxq", coll_name));
  // The pipeline is a bare JSON array, which the driver accepts in place of a document with a
  // `pipeline` field.
  Bson p(pipeline);
  MongoCursor cur(mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, p.get(), nullptr, nullptr));
  std::vector<std::string> out;
  const bson_t* doc;
  // `doc` belongs to the cursor and is valid only until the next call, so its text is copied at
  // once.
  while (mongoc_cursor_next(cur.get(), &doc)) {
    char* s = bson_as_relaxed_extended_json(doc, nullptr);
    out.emplace_back(s);
    bson_free(s);
  }
  // The loop ends in the same way at the end of the results and on a failure, so only the cursor's
  // error state tells them apart. A refused pipeline therefore gives an empty list and a nonzero
  // code.
  bson_error_t err;
  *code = mongoc_cursor_error(cur.get(), &err) ? static_cast<int>(err.code) : 0;
  return out;
}

TEST_F(QueryTest, PipelineStagesProduceMongoShapedDocuments) {
  struct Case {
    const char* pipeline;
    std::vector<const char*> expected;
  };
  // Accumulators skip what they can't use: the sum of `a` is 1 + 2 + 2.5 = 5.5, without the null,
  // the string or the array, and the average of o.p takes 5 and 7 but not [5, 9]. In $project,
  // computed fields follow the included ones, so `s` comes before `x`. A scalar under $unwind
  // passes through once with a null index, and $count over no input yields no document rather than
  // a zero.
  const Case cases[] = {
      {R"([{"$match": {"a": {"$exists": true}}}, {"$skip": 1}, {"$limit": 3},
           {"$group": {"_id": 1, "n": {"$sum": 1}}}])",
       {R"({"_id": 1, "n": 3})"}},
      {R"([{"$match": {"_id": 1}}, {"$unwind": "$tags"}, {"$project": {"tags": 1}}])",
       {R"({"_id": 1, "tags": "x"})", R"({"_id": 1, "tags": "y"})"}},
      {R"([{"$match": {"_id": {"$in": [1, 3, 5, 4]}}}, {"$sort": {"_id": 1}},
           {"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true, "includeArrayIndex": "i"}},
           {"$project": {"tags": 1, "i": 1}}])",
       {R"({"_id": 1, "tags": "x", "i": 0})", R"({"_id": 1, "tags": "y", "i": 1})", R"({"_id": 3, "i": null})",
        R"({"_id": 4, "tags": "x", "i": null})", R"({"_id": 5, "i": null})"}},
      {R"([{"$unwind": "$arr"}, {"$group": {"_id": "$arr.n", "total": {"$sum": "$arr.v"}, "count": {"$sum": 1},
           "first": {"$first": "$_id"}, "last": {"$last": "$_id"}, "ids": {"$push": "$_id"},
           "mn": {"$min": "$arr.v"}, "mx": {"$max": "$arr.v"}}}, {"$sort": {"_id": 1}}])",
       {R"({"_id": "a", "total": 1, "count": 2, "first": 1, "last": 5, "ids": [1, 5], "mn": 1, "mx": 1})",
        R"({"_id": "b", "total": 2, "count": 1, "first": 1, "last": 1, "ids": [1], "mn": 2, "mx": 2})",
        R"({"_id": "c", "total": 3, "count": 1, "first": 2, "last": 2, "ids": [2], "mn": 3, "mx": 3})"}},
      {R"([{"$group": {"_id": null, "s": {"$sum": "$a"}, "avg": {"$avg": "$o.p"}}}])",
       {R"({"_id": null, "s": 5.5, "avg": 6.0})"}},
      {R"([{"$match": {"_id": 1}}, {"$project": {"_id": 0, "x": "$o.p", "s": 1, "names": "$arr.n"}}])",
       {R"({"s": "abc", "x": 5, "names": ["a", "b"]})"}},
      {R"([{"$match": {"_id": 2}}, {"$project": {"arr": 0, "t": 0, "tags": 0}}])",
       {R"({"_id": 2, "a": 2, "s": "ABC def", "o": {"p": 7}})"}},
      {R"([{"$sort": {"_id": -1}}, {"$skip": 2}, {"$limit": 2}, {"$project": {"_id": 1}}])",
       {R"({"_id": 5})", R"({"_id": 4})"}},
      {R"([{"$match": {"tags": "x"}}, {"$count": "n"}])", {R"({"n": 2})"}},
      {R"([{"$indexStats": {}}, {"$project": {"name": 1, "_id": 0}}])",
       {R"({"name": "_id_"})", R"({"name": "a_1"})", R"({"name": "s_1"})", R"({"name": "t_-1"})",
        R"({"name": "tags_1"})", R"({"name": "o.p_1"})", R"({"name": "arr.n_1"})", R"({"name": "big_1"})"}},
      {R"([{"$match": {"tags": "zzz"}}, {"$count": "n"}])", {}},
      {R"([{"$match": {"_id": 1}}, {"$addFields": {"p2": "$o.p", "a": "replaced"}}, {"$project": {"a": 1, "p2": 1}}])",
       {R"({"_id": 1, "a": "replaced", "p2": 5})"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.pipeline);
    int code = 0;
    auto got = aggregate("indexed", cs.pipeline, &code, client->get());
    EXPECT_EQ(code, 0);
    std::vector<std::string> want;
    // As with projections, both sides use one JSON form. It prints 32-bit and 64-bit integers
    // alike, so integer width isn't compared here, but a double shows as 6.0.
    for (const char* e : cs.expected) want.push_back(Bson(e).json());
    EXPECT_EQ(got, want);
  }
  struct Bad {
    const char* pipeline;
    int code;
  };
  // Only the code is compared, never the message. Some stages are refused for their place rather
  // than their content: $collStats has to come first in a pipeline, and $currentOp has to run on
  // the admin database.
  const Bad bad[] = {
      {R"([{"$group": {"n": {"$sum": 1}}}])", 15955},
      {R"([{"$unwind": "tags"}])", 28818},
      {R"([{"$project": {"a": 1, "b": 0}}])", 31254},
      {R"([{"$limit": 0}])", 15958},
      {R"([{"$group": {"_id": 1, "x": {"$median": "$a"}}}])", 15952},
      {R"([{"$match": {"s": {"$regex": "["}}}])", 51091},
      {R"([{"$sample": 3}])", 28745},
      {R"([{"$sample": {"size": "3"}}])", 28746},
      {R"([{"$sample": {"size": -1}}])", 28747},
      {R"([{"$noSuchStage": {}}])", 40324},
      {R"([{"$match": {}}, {"$collStats": {}}])", 40602},
      {R"([{"$currentOp": {}}])", 73},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.pipeline);
    int code = 0;
    aggregate("indexed", b.pipeline, &code, client->get());
    EXPECT_EQ(code, b.code);
  }
}

// The value at a dotted path of a command's reply, as relaxed extended JSON ("" when missing).
std::string reply_value(const std::string& db, const std::string& cmd, const char* path) {
  Bson reply;
  bson_error_t err;
  // A failed command still leaves the server's reply (with its code) to read.
  if (!command(QueryTest::client_for_tests(), db, cmd, &reply, &err) && bson_count_keys(reply.get()) == 0) {
    // Reached only when no reply came back at all, as on a lost connection. The prefix keeps this
    // text from equalling an expected value.
    return std::string("error: ") + err.message;
  }
  bson_iter_t it, found;
  if (!bson_iter_init(&it, reply.get()) || !bson_iter_find_descendant(&it, path, &found)) return "";
  // The value may be a scalar or an array, and only a document can be printed as JSON, so it is
  // wrapped under the key `v`. That's why the expected texts read { "v" : ... }.
  bson_t wrapped = BSON_INITIALIZER;
  bson_append_iter(&wrapped, "v", -1, &found);
  Bson copy;
  // The bytes are copied into `copy` so that `wrapped` can be released before the text is made.
  bson_concat(copy.get(), &wrapped);
  bson_destroy(&wrapped);
  return copy.json();
}

TEST_F(QueryTest, DistinctSampleAndExplainAnswerTheTools) {
  struct Case {
    const char* cmd;
    const char* path;
    const char* want;
  };
  // Missing fields add nothing to distinct: the null for `a` comes from document 4, and o.p shows
  // no null although several documents lack it. A scan for a = 1 examines all 7 documents and
  // returns 2, while the index on `s` reads a single key. Cases with the path "code" read the
  // error code out of a refused command's reply.
  const Case cases[] = {
      // distinct: arrays give their elements; each value once, in value order (null first).
      {R"({"distinct": "indexed", "key": "a"})", "values", R"({ "v" : [ null, 1, 2, 2.5, 10, "2" ] })"},
      {R"({"distinct": "plain", "key": "o.p", "query": {"_id": {"$gte": 2}}})", "values", R"({ "v" : [ 5, 7, 9 ] })"},
      {R"({"distinct": "nothing", "key": "a"})", "values", R"({ "v" : [  ] })"},
      // explain names the index or the scan, and counts what a run read.
      {R"({"explain": {"find": "indexed", "filter": {"a": 1}}, "verbosity": "queryPlanner"})",
       "queryPlanner.winningPlan.inputStage.indexName", R"({ "v" : "a_1" })"},
      {R"({"explain": {"find": "plain", "filter": {"a": 1}}, "verbosity": "queryPlanner"})",
       "queryPlanner.winningPlan.stage", R"({ "v" : "COLLSCAN" })"},
      {R"({"explain": {"find": "plain", "filter": {"a": 1}}, "verbosity": "executionStats"})",
       "executionStats.totalDocsExamined", R"({ "v" : 7 })"},
      {R"({"explain": {"find": "plain", "filter": {"a": 1}}, "verbosity": "executionStats"})",
       "executionStats.nReturned", R"({ "v" : 2 })"},
      {R"({"explain": {"find": "indexed", "filter": {"s": "abc"}}, "verbosity": "executionStats"})",
       "executionStats.totalKeysExamined", R"({ "v" : 1 })"},
      {R"({"explain": {"count": "indexed", "query": {"a": 1}}, "verbosity": "queryPlanner"})",
       "queryPlanner.winningPlan.stage", R"({ "v" : "COUNT" })"},
      {R"({"explain": {"aggregate": "indexed", "pipeline": [{"$match": {"s": "abc"}}, {"$count": "n"}], "cursor": {}},
           "verbosity": "executionStats"})",
       "executionStats.totalDocsExamined", R"({ "v" : 1 })"},
      {R"({"explain": {"find": "plain"}, "verbosity": "loud"})", "code", R"({ "v" : 2 })"},
      {R"({"explain": {"noSuchCommand": "plain"}})", "code", R"({ "v" : 59 })"},
      {R"({"collStats": "indexed"})", "nindexes", R"({ "v" : 8 })"},
      {R"({"collStats": "indexed"})", "count", R"({ "v" : 7 })"},
      {R"({"collStats": "nothing"})", "code", R"({ "v" : 26 })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_value("zsxq", c.cmd, c.path), c.want) << c.cmd << " " << c.path;
  }
  // $sample: without replacement, the whole collection when the size is larger, nothing for size 0.
  for (int size : {0, 3, 7, 100}) {
    int code = 0;
    auto docs =
        aggregate("indexed", R"([{"$sample": {"size": )" + std::to_string(size) + R"(}}, {"$project": {"_id": 1}}])",
                  &code, client->get());
    EXPECT_EQ(code, 0);
    // Samples come in no fixed order, and std::unique drops only neighbouring duplicates, so the
    // list must be sorted first. A document drawn twice would leave fewer distinct ones than
    // min(size, 7).
    std::sort(docs.begin(), docs.end());
    EXPECT_EQ(std::unique(docs.begin(), docs.end()) - docs.begin(), std::min(size, 7)) << size;
  }
}

TEST_F(QueryTest, ColumnsOfAPlanetAsTheApplicationAsksForThem) {
  Collection talk = coll("talk");
  // Group 88 is stored as a long in document 1 and as an int in 2 to 4, and both must match and
  // fall into one group. Documents 3 and 4 have an empty and a missing `columns`, and 5 belongs to
  // another group.
  insert_json(talk.get(),
              {
                  R"({"_id": 1, "group": {"group_id": {"$numberLong": "88"}}, "columns": [{"name": "c1"}]})",
                  R"({"_id": 2, "group": {"group_id": 88}, "columns": [{"name": "c2"}, {"name": "c1"}]})",
                  R"({"_id": 3, "group": {"group_id": 88}, "columns": []})",
                  R"({"_id": 4, "group": {"group_id": 88}})",
                  R"({"_id": 5, "group": {"group_id": 99}, "columns": [{"name": "other"}]})",
              });
  // $unwind drops documents 3 and 4 and yields c1, c2 and c1 from the first two, which $addToSet
  // reduces to c1 and c2. The last stage moves the group key from `_id` to `group_id`.
  const char* pipeline = R"([{"$match": {"group.group_id": {"$numberLong": "88"}}}, {"$unwind": "$columns"},
      {"$group": {"_id": "$group.group_id", "column_names": {"$addToSet": "$columns.name"}}},
      {"$project": {"_id": 0, "group_id": "$_id", "column_names": 1}}])";
  int code = 0;
  auto out = aggregate("talk", pipeline, &code, client->get());
  ASSERT_EQ(code, 0);
  ASSERT_EQ(out.size(), 1u);
  Bson doc(out[0]);
  bson_iter_t it, arr;
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "column_names") && bson_iter_recurse(&it, &arr));
  std::vector<std::string> names;
  while (bson_iter_next(&arr)) names.emplace_back(bson_iter_utf8(&arr, nullptr));
  // $addToSet promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "group_id"));
  // The group key may come back in either integer width, and this call reads both.
  EXPECT_EQ(bson_iter_as_int64(&it), 88);
  EXPECT_FALSE(bson_iter_init_find(&it, doc.get(), "_id"));

  auto none =
      aggregate("talk", R"([{"$match": {"group.group_id": 0}}, {"$unwind": "$columns"}])", &code, client->get());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
