// Backup and restore the way the standard tools do it: every collection of every database read through a
// cursor (in several batches), its indexes listed, and all of it bulk-inserted into an empty server. The
// copy must be the same archive byte for byte: large integer ids, dates, binary, nested arrays.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

// One collection as a dump holds it: its index specifications and its documents as BSON bytes.
struct DumpedCollection {
  // Holds the _id index too, as the server lists it; restore() leaves that one out.
  std::vector<std::string> indexes;
  // In the order of the sort given to dump(), so two dumps can be compared place by place only if
  // both used the same one.
  std::vector<std::string> docs;
};
using Dump = std::map<std::string, DumpedCollection>;  // by "db.collection"

// Copies by length because BSON contains zero bytes. The copy is needed since a document from a
// cursor is valid only until the cursor moves on.
std::string bytes_of(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

std::vector<std::string> cursor_docs(mongoc_cursor_t* cursor) {
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(bytes_of(doc));
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on an error, so without this check a
  // failed read would look like a shorter collection. The cursor stays owned by the caller.
  if (mongoc_cursor_error(cursor, &err)) ADD_FAILURE() << "cursor failed: " << err.message;
  return out;
}

// Documents without the field are skipped, so the result can be shorter than the input. The field
// has to hold a string, as "name" does in both the collection and the index listings.
std::vector<std::string> string_field(const std::vector<std::string>& docs, const char* field) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    bson_t b;
    bson_iter_t it;
    if (bson_init_static(&b, reinterpret_cast<const uint8_t*>(d.data()), d.size()) &&
        bson_iter_init_find(&it, &b, field))
      out.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  return out;
}

// Reads every database and collection through cursors of small batches, as a dump tool does.
Dump dump(mongoc_client_t* client, const std::string& sort_json) {
  Dump out;
  Bson no_opts;
  bson_error_t err;
  char** names = mongoc_client_get_database_names_with_opts(client, nullptr, &err);
  EXPECT_NE(names, nullptr) << err.message;
  // A failed listing gives a null pointer and EXPECT_NE does not stop the function, so the loop
  // tests the pointer itself.
  for (char** db_name = names; db_name && *db_name; ++db_name) {
    mongoc_database_t* db = mongoc_client_get_database(client, *db_name);
    MongoCursor colls(mongoc_database_find_collections_with_opts(db, nullptr));
    for (const std::string& coll_name : string_field(cursor_docs(colls.get()), "name")) {
      Collection coll(mongoc_client_get_collection(client, *db_name, coll_name.c_str()));
      // The entry is created before any document is read, so an empty collection also appears in
      // the dump.
      DumpedCollection& d = out[std::string(*db_name) + "." + coll_name];
      MongoCursor idx(mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
      d.indexes = cursor_docs(idx.get());
      // With batches of 97, the 1500 talks take 16 round trips, which exercises the continuation
      // of a cursor. sort_json is pasted in as it is and must be a JSON object; "{}" asks for no
      // order.
      Bson filter("{}"), opts(R"({"batchSize": 97, "sort": )" + sort_json + "}");
      MongoCursor docs(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
      d.docs = cursor_docs(docs.get());
    }
    mongoc_database_destroy(db);
  }
  bson_strfreev(names);
  return out;
}

// Re-creates the indexes, then inserts the documents in unordered bulk batches, as a restore tool does.
void restore(mongoc_client_t* client, const Dump& d) {
  for (const auto& [ns, coll] : d) {
    // Splits at the first dot, because a collection name may contain dots and a database name may
    // not.
    std::string db = ns.substr(0, ns.find('.')), name = ns.substr(ns.find('.') + 1);
    Collection c(mongoc_client_get_collection(client, db.c_str(), name.c_str()));
    std::string specs;
    for (const auto& spec : coll.indexes) {
      bson_t b;
      bson_init_static(&b, reinterpret_cast<const uint8_t*>(spec.data()), spec.size());
      Bson copy;
      // The server fills in v and ns by itself, so they are left out of the specification. The
      // "noinit" variant expects a target that is already initialised, which the Bson object
      // provides.
      bson_copy_to_excluding_noinit(&b, copy.get(), "v", "ns", nullptr);
      std::string json = copy.json();
      // The _id index comes into being with the collection and is not created again. The search
      // depends on the spaces that the JSON text has around the colon.
      if (json.find(R"("name" : "_id_")") != std::string::npos) continue;
      specs += (specs.empty() ? "" : ", ") + json;
    }
    // The indexes exist before the first document goes in, so a unique one is enforced during the
    // whole insertion.
    if (!specs.empty()) {
      ASSERT_EQ(command_code(client, db, R"({"createIndexes": ")" + name + R"(", "indexes": [)" + specs + "]}"), 0);
    }
    constexpr size_t kBulk = 1000;
    for (size_t from = 0; from < coll.docs.size(); from += kBulk) {
      // The last batch takes what is left: 1500 documents go in as 1000 and 500.
      size_t n = std::min(kBulk, coll.docs.size() - from);
      // The batch owns the documents and ptrs only points into it. It has its full size from the
      // start, so no element moves while pointers to it are held.
      std::vector<Bson> batch(n);
      const bson_t** ptrs = new const bson_t*[n];
      for (size_t i = 0; i < n; ++i) {
        const std::string& doc = coll.docs[from + i];
        bson_t view;
        bson_init_static(&view, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
        // Appending a document to an empty one reproduces its fields in the same order.
        bson_concat(batch[i].get(), &view);
        ptrs[i] = batch[i].get();
      }
      Bson opts(R"({"ordered": false})");
      bson_error_t err;
      bool inserted = mongoc_collection_insert_many(c.get(), ptrs, n, opts.get(), nullptr, &err);
      // Freed before the check, because a failing ASSERT_TRUE returns from the function at once.
      delete[] ptrs;
      ASSERT_TRUE(inserted) << ns << ": " << err.message;
    }
  }
}

std::vector<std::string> archive_documents(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string((int64_t{1} << 53) + i * 3 + 1);  // beyond what a double holds exactly
    // The values are ones that a careless copy would change: a zero byte inside the text, a
    // negative zero, a decimal with a trailing zero. The dates start one day before 1970 and
    // advance by 997 ms, so all 1500 of them stay negative.
    docs.push_back(R"({"_id": {"$numberLong": ")" + id + R"("}, "topic_id": {"$numberLong": ")" + id +
                   R"("}, "create_time": {"$date": {"$numberLong": ")" + std::to_string(-86400000LL + i * 997) +
                   R"("}}, "text": "第)" + std::to_string(i) +
                   R"(条 \u0000 nul", "ratio": 0.1, "neg_zero": -0.0, "amount": {"$numberDecimal": "12.50"},
        "image": {"$binary": {"base64": "AAECAwT/", "subType": "00"}},
        "uuid": {"$binary": {"base64": "ASNFZ4mrze8BI0VniavN7w==", "subType": "04"}},
        "comments": [[1, [2, [3, {"deep": [null, true]}]]], {"owner": {"user_id": {"$numberLong": "9007199254740993"}}}],
        "empty": {}, "none": [], "when": {"$timestamp": {"t": 1700000000, "i": )" +
                   std::to_string(i + 1) + "}}}");
  }
  return docs;
}

TEST(BackupRestore, FullReadAndBulkReinsertGiveAnIdenticalArchive) {
  ServerRunner source, target;
  ASSERT_TRUE(source.start()) << source.stderr_text();
  ASSERT_TRUE(target.start()) << target.stderr_text();
  Client from = connect(source.uri()), to = connect(target.uri());
  // The three indexes cover a unique key, a descending one and a path that leads into an array.
  ASSERT_EQ(command_code(from.get(), "zsxq", R"({"createIndexes": "talk", "indexes": [
      {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
      {"key": {"create_time": -1}, "name": "create_time_-1"},
      {"key": {"comments.owner.user_id": 1}, "name": "comments.owner.user_id_1"}]})"),
            0);
  // The temporary Collection lives until the end of the statement, so the pointer from get() is
  // valid during the insertion. 1500 documents are more than one bulk batch and more than one
  // cursor batch.
  insert_json(Collection(mongoc_client_get_collection(from.get(), "zsxq", "talk")).get(), archive_documents(1500));
  insert_json(Collection(mongoc_client_get_collection(from.get(), "zsxq", "planet")).get(),
              {R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "name": "星球", "members": [1, 2, 3]})"});
  insert_json(Collection(mongoc_client_get_collection(from.get(), "tarnwick", "settings")).get(),
              {R"({"_id": "export", "fonts": ["A", "B"], "updated": {"$date": {"$numberLong": "1700000000000"}}})"});

  // The dump reads in natural order, the comparison in _id order.
  Dump original = dump(from.get(), "{}");
  // The three are zsxq.talk, zsxq.planet and tarnwick.settings, so two databases take part.
  ASSERT_EQ(original.size(), 3u);
  ASSERT_EQ(original["zsxq.talk"].docs.size(), 1500u);
  restore(to.get(), original);

  // The source is read again, because the first dump was not sorted and the bytes are compared
  // place by place.
  Dump a = dump(from.get(), R"({"_id": 1})"), b = dump(to.get(), R"({"_id": 1})");
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [ns, coll] : a) {
    SCOPED_TRACE(ns);
    ASSERT_TRUE(b.count(ns));
    EXPECT_EQ(string_field(b[ns].indexes, "name"), string_field(coll.indexes, "name"));
    ASSERT_EQ(b[ns].docs.size(), coll.docs.size());
    for (size_t i = 0; i < coll.docs.size(); ++i) ASSERT_EQ(b[ns].docs[i], coll.docs[i]) << "document " << i;
  }
  // The restored unique index holds: a topic already in the archive is refused.
  Bson reply;
  // The document has no _id, so only its topic_id, which is that of the first talk, can clash. The
  // command itself succeeds and the write error arrives inside the reply, where 11000 is the
  // duplicate key code.
  ASSERT_TRUE(command(to.get(), "zsxq",
                      R"({"insert": "talk", "documents": [{"topic_id": {"$numberLong": "9007199254740993"}}]})",
                      &reply));
  EXPECT_NE(reply.json().find("11000"), std::string::npos) << reply.json();
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
