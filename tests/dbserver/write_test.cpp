// Inserts, updates, deletes, indexes and collections: reply shapes, write errors and their codes.
#include <gtest/gtest.h>

#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

// One server process and one client serve all the tests of this suite, so stored data outlives the
// test that wrote it. The tests stay apart by using different collection names, such as "qa",
// "upd" and "links"; a new test needs names of its own.
class WriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerRunner();
    // A failed ASSERT_TRUE returns from this function, so no client is connected when the server
    // did not start; the failure message carries the server's stderr.
    ASSERT_TRUE(server->start()) << server->stderr_text();
    client = new Client(connect(server->uri()));
  }
  static void TearDownTestSuite() {
    // The client goes first, so that it is destroyed while the server object still exists.
    // Deleting the holder is enough, because its deleter calls mongoc_client_destroy.
    delete client;
    delete server;
  }
  // Gives the caller an owned handle, which must be released before the client is. Getting a
  // handle does not contact the server, so the collection need not exist yet.
  static Collection coll(const std::string& name) {
    return Collection(mongoc_client_get_collection(client->get(), "zsxq", name.c_str()));
  }
  // Expects the command as a whole to succeed. Write errors arrive inside an ok reply, so tests of
  // duplicates and bad updates also use this and then inspect the reply; commands that fail
  // outright go through command_code instead. EXPECT_TRUE lets execution continue, so a reply is
  // returned even after a failure.
  static Bson run(const std::string& cmd) {
    Bson reply;
    bson_error_t err;
    EXPECT_TRUE(command(client->get(), "zsxq", cmd, &reply, &err)) << cmd << ": " << err.message;
    return reply;
  }
  static ServerRunner* server;
  static Client* client;
};
ServerRunner* WriteTest::server = nullptr;
Client* WriteTest::client = nullptr;

// Looks up a top-level field only. A missing field gives -1, which keeps it distinct from a count
// of 0. The BSON type is checked as well: a count sent as a 64-bit integer fails the test even
// when its value is right, unless the caller passes that type.
int64_t int_field(const Bson& doc, const char* key, bson_type_t want = BSON_TYPE_INT32) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key)) return -1;
  EXPECT_EQ(bson_iter_type(&it), want) << key;
  return bson_iter_as_int64(&it);
}

TEST_F(WriteTest, DuplicateKeysInOrderedAndUnorderedInserts) {
  run(R"({"createIndexes": "qa", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})");
  // This stored 5 is what the later batches collide with.
  run(R"({"insert": "qa", "documents": [{"topic_id": 5}]})");

  // Unordered: every document is tried; the duplicates come back as write errors of an ok reply.
  Bson unordered = run(R"({"insert": "qa", "ordered": false,
      "documents": [{"topic_id": 5}, {"topic_id": 6}, {"topic_id": 6}, {"topic_id": 7}]})");
  // The first 5 meets the stored document, 6 goes in, the second 6 meets the first one of its own
  // batch, and 7 goes in: two inserted. The errors therefore carry the array positions 0 and 2.
  EXPECT_EQ(int_field(unordered, "n"), 2);
  std::string json = unordered.json();
  // The elements of the expected document, without its braces, appear in the reply as they are.
  std::string expected = Bson(R"({"writeErrors": [{"index": 0, "code": 11000, "keyPattern": {"topic_id": 1},
      "keyValue": {"topic_id": 5},
      "errmsg": "E11000 duplicate key error collection: zsxq.qa index: topic_id_1 dup key: { topic_id: 5 }"},
      {"index": 2, "code": 11000, "keyPattern": {"topic_id": 1}, "keyValue": {"topic_id": 6},
      "errmsg": "E11000 duplicate key error collection: zsxq.qa index: topic_id_1 dup key: { topic_id: 6 }"}]})")
                             .json();
  // The printed form starts with a brace and a space and ends with a space and a brace, so two
  // characters are cut at each end: a text of 11 characters keeps the 7 from position 2. Both
  // sides are printed by Bson::json, which makes spacing and field order comparable.
  EXPECT_NE(json.find(expected.substr(2, expected.size() - 4)), std::string::npos) << json;

  // Ordered: the first error stops the batch.
  Bson ordered = run(R"({"insert": "qa", "documents": [{"topic_id": 8}, {"topic_id": 5}, {"topic_id": 9}]})");
  // 8 goes in, 5 fails at position 1, and 9 is never tried, which the search for 9 below confirms.
  EXPECT_EQ(int_field(ordered, "n"), 1);
  EXPECT_NE(ordered.json().find(R"("index" : 1, "code" : 11000)"), std::string::npos) << ordered.json();
  Collection qa = coll("qa");
  EXPECT_EQ(find_ids(qa.get(), R"({"topic_id": 9})").size(), 0u);

  // Through the driver's bulk path (a document sequence), the duplicate shows as error 11000.
  Bson a(R"({"topic_id": 10})"), b(R"({"topic_id": 10})");
  const bson_t* docs[] = {a.get(), b.get()};
  Bson opts(R"({"ordered": false})"), reply;
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_many(qa.get(), docs, 2, opts.get(), reply.get(), &err));
  EXPECT_EQ(err.code, 11000u);
  // Both documents hold 10, so one is stored and the other refused; the call returns false
  // although part of the work was done.
  EXPECT_EQ(int_field(reply, "insertedCount"), 1);

  // An _id left out is generated; an _id given twice is a duplicate of the _id index.
  Bson ids = run(
      R"({"insert": "qa", "ordered": false, "documents": [{"_id": "k", "topic_id": 20}, {"_id": "k", "topic_id": 21}]})");
  // The topic_id values 20 and 21 differ, so the unique index on topic_id cannot be the cause; the
  // reported key has to be that of _id.
  EXPECT_NE(ids.json().find(R"("keyPattern" : { "_id" : 1 }, "keyValue" : { "_id" : "k" })"), std::string::npos)
      << ids.json();
  auto docs_json = find_json(qa.get(), R"({"topic_id": 6})");
  // The unordered batch stored one document with 6 and sent no _id for it, so the ObjectId found
  // here was generated on the way in.
  ASSERT_EQ(docs_json.size(), 1u);
  EXPECT_NE(docs_json[0].find(R"("_id" : { "$oid" : ")"), std::string::npos) << docs_json[0];
}

TEST_F(WriteTest, UpdatesSetUnsetReplaceAndUpsert) {
  Collection c = coll("upd");
  insert_json(c.get(), {R"({"_id": 1, "k": "a", "v": 1, "o": {"x": 1}})", R"({"_id": 2, "k": "b", "v": 2})",
                        R"({"_id": 3, "k": "b", "v": 3})"});
  // The fields n and modified are the expected counts of matched and of really changed documents.
  // The filter after_filter then reads back the documents to compare, in _id order, with after.
  struct Case {
    const char* cmd;
    int n, modified;
    const char* after_filter;
    std::vector<const char*> after;
  };
  // The cases run in order on the same three documents, and later ones build on earlier results:
  // document 2 goes from v 2 to 12 by $inc, then gains "one", then the arrays. Setting k to the
  // value it already has matches one document but modifies none. Without "multi", a filter that
  // fits documents 2 and 3 changes just the first.
  const Case cases[] = {
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$set": {"o.y.z": 5, "w": [1]}, "$unset": {"v": 1}}}]})",
       1,
       1,
       R"({"_id": 1})",
       {R"({"_id": 1, "k": "a", "o": {"x": 1, "y": {"z": 5}}, "w": [1]})"}},
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$set": {"k": "a"}}}]})",
       1,
       0,
       R"({"_id": 1})",
       {R"({"_id": 1, "k": "a", "o": {"x": 1, "y": {"z": 5}}, "w": [1]})"}},
      {R"({"update": "upd", "updates": [{"q": {"k": "b"}, "u": {"$inc": {"v": 10}}, "multi": true}]})",
       2,
       2,
       R"({"k": "b"})",
       {R"({"_id": 2, "k": "b", "v": 12})", R"({"_id": 3, "k": "b", "v": 13})"}},
      {R"({"update": "upd", "updates": [{"q": {"k": "b"}, "u": {"$set": {"one": true}}}]})",
       1,
       1,
       R"({"one": true})",
       {R"({"_id": 2, "k": "b", "v": 12, "one": true})"}},
      {R"({"update": "upd", "updates": [{"q": {"_id": 3}, "u": {"k": "c"}}]})",
       1,
       1,
       R"({"_id": 3})",
       {R"({"_id": 3, "k": "c"})"}},
      {R"({"update": "upd", "updates": [{"q": {"_id": 2}, "u": {"$push": {"l": {"$each": [1, 2]}},
           "$addToSet": {"s": "x"}}}]})",
       1,
       1,
       R"({"_id": 2})",
       {R"({"_id": 2, "k": "b", "v": 12, "one": true, "l": [1, 2], "s": ["x"]})"}},
      {R"({"update": "upd", "updates": [{"q": {"k": "zzz"}, "u": {"$set": {"v": 1}}}]})", 0, 0, R"({"k": "zzz"})", {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.cmd);
    Bson reply = run(cs.cmd);
    EXPECT_EQ(int_field(reply, "n"), cs.n);
    EXPECT_EQ(int_field(reply, "nModified"), cs.modified);
    std::vector<std::string> want;
    // Expected documents take the same path through Bson as the results, so the comparison is of
    // equal formatting. It is a text comparison, hence field order counts: newly set fields come
    // after the existing ones.
    for (const char* a : cs.after) want.push_back(Bson(a).json());
    EXPECT_EQ(find_json(c.get(), cs.after_filter, R"({"sort": {"_id": 1}})"), want);
  }

  // Upsert: the filter's equality fields and the update make the new document; a new ObjectId is reported.
  Bson up = run(R"({"update": "upd", "updates": [{"q": {"k": "new", "g.id": 7, "v": {"$gt": 1}},
      "u": {"$set": {"x": 1}}, "upsert": true}]})");
  EXPECT_EQ(int_field(up, "n"), 1);
  // An upsert that inserts counts in n but not in nModified.
  EXPECT_EQ(int_field(up, "nModified"), 0);
  EXPECT_NE(up.json().find(R"("upserted" : [ { "index" : 0, "_id" : { "$oid" : ")"), std::string::npos) << up.json();
  auto made = find_json(c.get(), R"({"k": "new"})", R"({"projection": {"_id": 0}})");
  ASSERT_EQ(made.size(), 1u);
  // The dotted "g.id" becomes a nested document, and the range condition on v contributes no
  // field. The generated _id is projected away above because its value cannot be predicted.
  EXPECT_EQ(made[0], Bson(R"({"k": "new", "g": {"id": 7}, "x": 1})").json());

  // A replacement upsert keeps the filter's _id only.
  Bson rep = run(R"({"update": "upd", "updates": [{"q": {"_id": 50, "k": "r"}, "u": {"k": "r2"}, "upsert": true}]})");
  EXPECT_NE(rep.json().find(R"("upserted" : [ { "index" : 0, "_id" : 50 } ])"), std::string::npos) << rep.json();
  EXPECT_EQ(find_json(c.get(), R"({"_id": 50})"), std::vector<std::string>{Bson(R"({"_id": 50, "k": "r2"})").json()});

  // Errors: changing _id, replacement with multi, unknown operator, $inc on text.
  struct Bad {
    const char* cmd;
    int code;
  };
  // These are write errors within an ok reply, so run still passes and n stays 0. Document 1
  // exists and has the text "a" in k, which is what makes $inc fail. The last case has two
  // operators touching the same path.
  const Bad bad[] = {
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$set": {"_id": 9}}}]})", 66},
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"_id": 9, "k": "z"}}]})", 66},
      {R"({"update": "upd", "updates": [{"q": {}, "u": {"k": "z"}, "multi": true}]})", 9},
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$rename2": {"k": "j"}}}]})", 9},
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"k": 1}}}]})", 14},
      {R"({"update": "upd", "updates": [{"q": {"_id": 1}, "u": {"$set": {"a": 1}, "$unset": {"a": 1}}}]})", 40},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.cmd);
    Bson reply = run(b.cmd);
    EXPECT_EQ(int_field(reply, "n"), 0);
    EXPECT_NE(reply.json().find("\"code\" : " + std::to_string(b.code)), std::string::npos) << reply.json();
  }
}

TEST_F(WriteTest, UniqueIndexesHoldForUpdatesAndExistingData) {
  Collection c = coll("links");
  insert_json(c.get(), {R"({"_id": 1, "name": "a", "link": "x"})", R"({"_id": 2, "name": "b", "link": "x"})"});
  // Existing duplicates: the index is refused and not created.
  std::string message;
  // A refused index fails the whole command, unlike a duplicate in an insert, so the code is read
  // with command_code and not from a writeErrors array.
  EXPECT_EQ(
      command_code(client->get(), "zsxq",
                   R"({"createIndexes": "links", "indexes": [{"key": {"link": 1}, "name": "link_1", "unique": true}]})",
                   &message),
      11000);
  EXPECT_NE(message.find("dup key: { link: \"x\" }"), std::string::npos) << message;
  Bson list = run(R"({"listIndexes": "links"})");
  EXPECT_EQ(list.json().find("link_1"), std::string::npos);

  Bson created =
      run(R"({"createIndexes": "links", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})");
  // The count of 1 is the _id index alone, which also shows that the refused link_1 left nothing
  // behind.
  EXPECT_EQ(int_field(created, "numIndexesBefore"), 1);
  EXPECT_EQ(int_field(created, "numIndexesAfter"), 2);
  Bson again =
      run(R"({"createIndexes": "links", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})");
  // Repeating an identical definition succeeds and adds nothing.
  EXPECT_EQ(int_field(again, "numIndexesAfter"), 2);

  Bson dup = run(R"({"update": "links", "updates": [{"q": {"_id": 2}, "u": {"$set": {"name": "a"}}}]})");
  EXPECT_EQ(int_field(dup, "nModified"), 0);
  EXPECT_NE(dup.json().find("\"code\" : 11000"), std::string::npos) << dup.json();
  // The failed update left the document and its index entries as they were.
  Collection links = coll("links");
  EXPECT_EQ(find_ids(links.get(), R"({"name": "b"})"), (std::vector<int64_t>{2}));
  Bson moved = run(R"({"update": "links", "updates": [{"q": {"_id": 2}, "u": {"$set": {"name": "c"}}}]})");
  EXPECT_EQ(int_field(moved, "nModified"), 1);
  // Document 2 has moved from "b" to "c", so "b" must be free again. If the update had left the
  // old index entry in place, this insert would be refused and document 3 would be absent from the
  // search below.
  run(R"({"insert": "links", "documents": [{"_id": 3, "name": "b", "link": "y"}]})");
  EXPECT_EQ(find_ids(links.get(), R"({"name": {"$in": ["b", "c"]}})", R"({"sort": {"_id": 1}})"),
            (std::vector<int64_t>{2, 3}));
}

TEST_F(WriteTest, DeletesHonourTheirLimit) {
  Collection c = coll("del");
  insert_json(c.get(),
              {R"({"_id": 1, "k": 1})", R"({"_id": 2, "k": 1})", R"({"_id": 3, "k": 1})", R"({"_id": 4, "k": 2})"});
  // Three documents have k 1. A limit of 1 removes one and leaves two; a limit of 0 means no limit
  // and removes both; the same delete again finds none.
  EXPECT_EQ(int_field(run(R"({"delete": "del", "deletes": [{"q": {"k": 1}, "limit": 1}]})"), "n"), 1);
  EXPECT_EQ(find_ids(c.get(), R"({"k": 1})").size(), 2u);
  EXPECT_EQ(int_field(run(R"({"delete": "del", "deletes": [{"q": {"k": 1}, "limit": 0}]})"), "n"), 2);
  EXPECT_EQ(int_field(run(R"({"delete": "del", "deletes": [{"q": {"k": 1}, "limit": 0}]})"), "n"), 0);
  // Deleting from a collection that does not exist is no error and counts 0.
  EXPECT_EQ(int_field(run(R"({"delete": "nothere", "deletes": [{"q": {}, "limit": 0}]})"), "n"), 0);
  EXPECT_EQ(find_ids(c.get(), "{}"), (std::vector<int64_t>{4}));
}

TEST_F(WriteTest, CollectionsAndIndexesAreListedAndDropped) {
  // Index creation makes the collection, as the first write does.
  Bson created = run(R"({"createIndexes": "setting", "indexes": [{"key": {"key": 1}, "name": "key_1", "unique": true},
      {"key": {"a": 1, "b": -1}, "name": "a_1_b_-1"}]})");
  EXPECT_NE(created.json().find(R"("createdCollectionAutomatically" : true)"), std::string::npos);
  Bson list = run(R"({"listIndexes": "setting"})");
  std::string json = list.json();
  // The _id index is listed although the command above did not ask for it.
  EXPECT_NE(json.find(R"({ "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" })"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({ "v" : 2, "key" : { "key" : 1 }, "name" : "key_1", "unique" : true })"), std::string::npos);
  EXPECT_NE(json.find(R"("ns" : "zsxq.setting")"), std::string::npos);

  // A compound unique-less index keeps documents apart by both fields.
  Collection c = coll("setting");
  insert_json(c.get(), {R"({"key": "k1", "a": 1, "b": 2})", R"({"key": "k2", "a": 1, "b": 3})"});
  EXPECT_EQ(find_json(c.get(), R"({"a": 1, "b": 3})", R"({"projection": {"_id": 0, "key": 1}})"),
            std::vector<std::string>{Bson(R"({"key": "k2"})").json()});

  // The count is taken before the drop: _id_, key_1 and a_1_b_-1 make 3. After this drop the same
  // name is unknown, and the wildcard further down finds 2 and spares the _id index.
  EXPECT_EQ(int_field(run(R"({"dropIndexes": "setting", "index": "a_1_b_-1"})"), "nIndexesWas"), 3);
  EXPECT_EQ(command_code(client->get(), "zsxq", R"({"dropIndexes": "setting", "index": "a_1_b_-1"})"), 27);
  EXPECT_EQ(command_code(client->get(), "zsxq", R"({"dropIndexes": "setting", "index": "_id_"})"), 72);
  EXPECT_EQ(int_field(run(R"({"dropIndexes": "setting", "index": "*"})"), "nIndexesWas"), 2);

  run(R"({"create": "explicit"})");
  // An explicit create refuses an existing collection.
  EXPECT_EQ(command_code(client->get(), "zsxq", R"({"create": "explicit"})"), 48);
  // The filter keeps out collections that other tests of the suite leave in the same database.
  Bson colls = run(R"({"listCollections": 1, "filter": {"name": {"$in": ["setting", "explicit"]}}, "nameOnly": true})");
  EXPECT_NE(colls.json().find(R"({ "name" : "explicit", "type" : "collection" })"), std::string::npos) << colls.json();
  EXPECT_NE(colls.json().find(R"({ "name" : "setting", "type" : "collection" })"), std::string::npos);

  Bson dropped = run(R"({"drop": "explicit"})");
  EXPECT_NE(dropped.json().find(R"("ns" : "zsxq.explicit")"), std::string::npos);
  EXPECT_EQ(command_code(client->get(), "zsxq", R"({"drop": "explicit"})"), 26);

  // A second database is used so that dropDatabase cannot take away the collections of the other
  // tests.
  EXPECT_EQ(command_code(client->get(), "other", R"({"insert": "x", "documents": [{"a": 1}]})"), 0);
  EXPECT_EQ(command_code(client->get(), "other", R"({"dropDatabase": 1})"), 0);
  Bson after;
  // The helper run is bound to "zsxq", so the command is called directly. A dropped database still
  // answers, with an empty batch.
  ASSERT_TRUE(command(client->get(), "other", R"({"listCollections": 1})", &after));
  EXPECT_NE(after.json().find(R"("firstBatch" : [  ])"), std::string::npos) << after.json();
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
