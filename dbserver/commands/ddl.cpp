/*
 * Creates, lists and drops collections, indexes and databases. The commands that change something
 * open a WriteTxn, look collections up through it and build their reply after commit(), so a throw
 * on the way skips the commit. list_indexes and list_collections put finished documents into a
 * Cursor's fixed list and leave the batching to cursor_reply, while list_databases answers in a
 * single reply.
 */
#include "commands/commands.h"

#include <algorithm>
#include <cmath>

#include "commands/args.h"
#include "errors.h"
#include "matcher.h"
#include "stats.h"

namespace tarnwick::dbserver {

namespace {

// Joins each field and its direction with underscores: {a: 1, b: -1} becomes a_1_b_-1. Whole
// numbers are printed as integers, so 1 and 1.0 give the same name; 1.5 would give a_1.500000.
std::string default_index_name(Doc key) {
  std::string name;
  for (const Element& e : key) {
    if (!name.empty()) name += "_";
    name += std::string(e.key) + "_";
    if (e.is_number()) {
      double d = e.as_double();
      name += d == std::floor(d) ? std::to_string(static_cast<int64_t>(d)) : std::to_string(d);
    } else {
      name += std::string(e.str());
    }
  }
  return name;
}

// Builds the stored form of an index definition from the client's one. Fields are written in a
// fixed order and options not handled here are dropped, so the spec holds only what this function
// lets through. A missing name is derived from the key.
std::string index_spec(Doc given) {
  Element key = given.get("key");
  if (key.type != BsonType::Document || key.doc().empty()) {
    throw CommandError(kFailedToParse, "The 'key' field is a required property of an index specification");
  }
  for (const Element& f : key.doc()) {
    if (f.key.empty()) throw CommandError(kCannotCreateIndex, "Index keys cannot be empty.");
    if (f.type == BsonType::String)
      throw CommandError(kCannotCreateIndex, "Index type '" + std::string(f.str()) + "' is not supported");
    // The sign of the number gives the direction, so zero and NaN, which have none, are refused
    // along with values that are not numbers.
    if (!f.is_number() || f.as_double() == 0 || std::isnan(f.as_double())) {
      throw CommandError(kCannotCreateIndex,
                         "Values in the index key pattern can only be positive or negative numbers");
    }
  }
  Element name = given.get("name");
  if (name && name.type != BsonType::String) throw CommandError(kTypeMismatch, "The index name must be a string");
  Builder b;
  b.append_int32("v", 2);
  b.append_doc("key", key.doc());
  b.append_string("name", name ? std::string(name.str()) : default_index_name(key.doc()));
  // Written only when true, so unique: false and no unique at all produce the same spec.
  if (given.get("unique").truthy()) b.append_bool("unique", true);
  for (const char* opt : {"sparse", "expireAfterSeconds"}) {
    if (Element e = given.get(opt)) b.append_element(e);
  }
  return b.finish();
}

}  // namespace

std::string Commands::create_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  Element indexes = cmd.get("indexes");
  if (indexes.type != BsonType::Array || indexes.doc().empty()) {
    throw CommandError(kBadValue, "Must specify at least one index to create");
  }
  // All the specs are built and checked before the write transaction opens, so one bad definition
  // fails the command before the collection or any of its other indexes is created.
  std::vector<std::string> specs;
  for (const Element& e : indexes.doc()) {
    if (e.type != BsonType::Document) throw CommandError(kTypeMismatch, "index specifications must be objects");
    specs.push_back(index_spec(e.doc()));
  }
  WriteTxn t(_storage);
  // Has to be read before the next line, which creates the collection when it is missing.
  bool existed = t.collection(db, coll, false) != nullptr;
  auto c = t.collection(db, coll, true);
  size_t before = c->indexes.size();
  bool created_any = false;
  for (const auto& spec : specs) {
    // The call stands left of the || on purpose: the other way round, the first index created
    // would short-circuit the rest and they would not be built.
    created_any = t.create_index(*t.collection(db, coll, false), Doc(spec)) || created_any;
  }
  // Looks the collection up afresh, as the loop does, so that the count does not depend on c
  // showing indexes added since it was fetched.
  size_t after = t.collection(db, coll, false)->indexes.size();
  t.commit();
  Builder b;
  b.append_int32("numIndexesBefore", static_cast<int32_t>(before));
  b.append_int32("numIndexesAfter", static_cast<int32_t>(after));
  b.append_bool("createdCollectionAutomatically", !existed);
  if (!created_any) b.append_string("note", "all indexes already exist");
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::list_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  auto c = _storage.catalog()->find(ns_of(db, coll));
  if (!c) throw CommandError(kNamespaceNotFound, "ns does not exist: " + ns_of(db, coll));
  auto cur = std::make_shared<Cursor>();
  cur->ns = ns_of(db, coll);
  for (const auto& i : c->indexes) cur->fixed.push_back(i->spec);
  int64_t batch = number_arg(cmd.get("cursor").doc(), "batchSize", 101);
  // The specs are already in memory, so no connection is passed. An explicit batchSize of 0 sets
  // no count limit here, unlike an absent one, which gives 101.
  return cursor_reply(cur, nullptr, batch, true, false);
}

std::string Commands::drop_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  Element which = cmd.get("index");
  WriteTxn t(_storage);
  auto c = t.collection(db, coll, false);
  if (!c) throw CommandError(kNamespaceNotFound, "ns not found " + ns_of(db, coll));
  size_t was = c->indexes.size();
  // The names are collected first and dropped afterwards, so the index list is not changed while
  // it is being walked.
  std::vector<std::string> names;
  if (which.type == BsonType::String && which.str() == "*") {
    for (const auto& i : c->indexes) {
      // "*" spares the index on _id.
      if (i->name != "_id_") names.push_back(i->name);
    }
  } else if (which.type == BsonType::String) {
    names.emplace_back(which.str());
  } else if (which.type == BsonType::Array) {
    for (const Element& e : which.doc()) names.emplace_back(e.str());
  } else if (which.type == BsonType::Document) {
    std::string found;
    for (const auto& i : c->indexes) {
      // Compares the encoded bytes, so field order and number type both count: {a: 1} stored as an
      // int32 does not match {a: 1.0} sent as a double.
      if (Doc(i->key).bytes() == which.doc().bytes()) found = i->name;
    }
    if (found.empty()) throw CommandError(kIndexNotFound, "can't find index with key: " + to_display(which.doc()));
    names.push_back(found);
  } else {
    throw CommandError(kTypeMismatch, "dropIndexes needs an index name, key pattern or \"*\"");
  }
  for (const auto& name : names) t.drop_index(*t.collection(db, coll, false), name);
  t.commit();
  Builder b;
  b.append_int32("nIndexesWas", static_cast<int32_t>(was));
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::list_collections(Session&, Doc cmd, const std::string& db) {
  std::string filter = doc_arg(cmd, "filter");
  Matcher m{Doc(filter)};
  bool name_only = bool_arg(cmd, "nameOnly");
  auto cat = _storage.catalog();
  auto cur = std::make_shared<Cursor>();
  // get_more compares this with the database, a dot and the collection it is sent, so a client
  // continues the listing with the collection name $cmd.listCollections.
  cur->ns = db + ".$cmd.listCollections";
  for (const auto& [ns, c] : cat->collections) {
    if (c->db != db) continue;
    Builder b;
    b.append_string("name", c->name);
    b.append_string("type", "collection");
    if (!name_only) {
      b.open_doc("options").close();
      b.open_doc("info").append_bool("readOnly", false).close();
      // Relies on each collection having at least one index, with the one on _id in front.
      b.append_doc("idIndex", Doc(c->indexes.front()->spec));
    }
    std::string d = b.finish();
    // The filter runs on the finished document, so with nameOnly it can see just name and type.
    if (m.matches(Doc(d))) cur->fixed.push_back(std::move(d));
  }
  int64_t batch = number_arg(cmd.get("cursor").doc(), "batchSize", 101);
  return cursor_reply(cur, nullptr, batch, true, false);
}

std::string Commands::list_databases(Session&, Doc cmd, const std::string&) {
  bool name_only = bool_arg(cmd, "nameOnly");
  ReadTxn t(_storage);
  // Each database with the bytes its collections and indexes occupy.
  std::vector<std::pair<std::string, int64_t>> dbs;
  for (const auto& [ns, c] : t.catalog()->collections) {
    // Databases exist here only through their collections: the first collection seen adds the
    // entry and later ones add to its size. That is also why empty is reported as false for each.
    auto it = std::find_if(dbs.begin(), dbs.end(), [&](const auto& d) { return d.first == c->db; });
    if (it == dbs.end()) it = dbs.insert(dbs.end(), {c->db, 0});
    // Measuring every collection is the costly part, so it is skipped when the caller wants names
    // only; the sizes then stay 0 and are left out of the reply.
    if (!name_only) {
      CollectionSizes sizes = collection_sizes(t.conn(), *c);
      it->second += sizes.storage_size + sizes.total_index_size;
    }
  }
  Builder b;
  b.open_array("databases");
  char tmp[24];
  int64_t total = 0;
  for (size_t i = 0; i < dbs.size(); ++i) {
    b.open_doc(array_key(i, tmp)).append_string("name", dbs[i].first);
    if (!name_only) b.append_int64("sizeOnDisk", dbs[i].second).append_bool("empty", false);
    b.close();
    total += dbs[i].second;
  }
  b.close();
  if (!name_only) b.append_int64("totalSize", total);
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::create(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  WriteTxn t(_storage);
  // Checked inside the same write transaction that creates the collection, so the test and the
  // creation belong together.
  if (t.collection(db, coll, false)) {
    throw CommandError(kNamespaceExists, "Collection " + ns_of(db, coll) + " already exists.");
  }
  t.collection(db, coll, true);
  t.commit();
  return ok_reply();
}

std::string Commands::drop(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  WriteTxn t(_storage);
  auto c = t.collection(db, coll, false);
  if (!c) throw CommandError(kNamespaceNotFound, "ns not found");
  // Taken before the drop, while the collection's indexes can still be counted.
  size_t was = c->indexes.size();
  t.drop_collection(*c);
  t.commit();
  Builder b;
  b.append_int32("nIndexesWas", static_cast<int32_t>(was));
  b.append_string("ns", ns_of(db, coll));
  b.append_double("ok", 1.0);
  return b.finish();
}

// A database without collections is no error: the loop does nothing and the reply still names it
// as dropped.
std::string Commands::drop_database(Session&, Doc, const std::string& db) {
  WriteTxn t(_storage);
  for (const auto& name : t.collection_names(db)) t.drop_collection(*t.collection(db, name, false));
  t.commit();
  Builder b;
  b.append_string("dropped", db);
  b.append_double("ok", 1.0);
  return b.finish();
}

}  // namespace tarnwick::dbserver
