/*
 * Carries out insert, update and delete commands, each a batch of statements in one write
 * transaction. A command collects its statements and hands WriteBatch::run a lambda that performs
 * one of them; the lambda throws to report a failure and adds to counters captured by reference.
 * run commits at the end, and the reply is built once the transaction's block has closed. Updates
 * and deletes first gather their matching records and then change them by record id.
 */
#include "commands/commands.h"

#include <functional>

#include "commands/args.h"
#include "errors.h"
#include "matcher.h"
#include "query.h"
#include "update.h"
#include "wire.h"

namespace tarnwick::dbserver {

namespace {

// The records an update or delete statement changes (limit 0: all), read in full before the first change
// so that the change cannot move a record back into the scan.
std::vector<std::pair<int64_t, std::string>> matching_records(WriteTxn& t, std::shared_ptr<const CollectionInfo> c,
                                                              Doc filter, int64_t limit) {
  // Holds the id and a copy of each document, so a statement that matches a whole collection keeps
  // all of it in memory until it is done.
  std::vector<std::pair<int64_t, std::string>> hits;
  // No sort and no skip; a limit of 1 ends the scan at the first match.
  QueryExec qe(std::move(c), std::string(filter.bytes()), Builder().finish(), 0, limit);
  Doc d;
  int64_t id;
  while (qe.next(t.conn(), &d, &id)) hits.emplace_back(id, std::string(d.bytes()));
  return hits;
}

// The statements of one write command, run in one transaction: a failing statement becomes that statement's
// write error, and an ordered batch stops at it.
class WriteBatch {
 public:
  explicit WriteBatch(Doc cmd) : _cmd(cmd), _ordered(ordered_arg(cmd)) {}

  // Calls each(statement, index) for every statement, then commits.
  template <typename F>
  void run(WriteTxn& t, const std::vector<Element>& statements, F&& each) {
    size_t index = 0;
    for (const Element& st : statements) {
      try {
        each(st, index);
      } catch (...) {
        // The exception is not passed on, so this has to be called inside the catch block, where
        // it is still the current one.
        record_write_error(_errors, _nerrors, index);
        // If statement 1 of 0 to 3 fails, an ordered batch has done 0 and stops, while an
        // unordered one goes on with 2 and 3. Either way the loop ends at the commit, so the work
        // of statement 0 is kept.
        if (_ordered) break;
      }
      ++index;
    }
    t.commit(wants_journal(_cmd));
  }

  // The reply: n, the given counts, writeErrors when any, ok.
  std::string reply(int64_t n, const std::function<void(Builder&)>& more = {}) {
    // Call this after run, when the errors are complete. Failed statements do not change ok, which
    // stays 1; clients have to look at writeErrors.
    Builder b;
    append_count(b, "n", n);
    if (more) more(b);
    if (_nerrors > 0) b.append_array("writeErrors", Doc(_errors.finish()));
    b.append_double("ok", 1.0);
    return b.finish();
  }

 private:
  Doc _cmd;
  bool _ordered;
  Builder _errors;
  size_t _nerrors = 0;
};

}  // namespace

std::string Commands::insert(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> docs = array_items(s, cmd, "documents");
  WriteBatch batch(cmd);
  int64_t n = 0;
  {
    WriteTxn t(_storage);
    // The last argument asks for the collection to be created if it is missing.
    auto c = t.collection(db, coll, true);
    batch.run(t, docs, [&](const Element& e, size_t) {
      if (e.type != BsonType::Document) throw CommandError(kTypeMismatch, "documents to insert must be objects");
      if (e.size > static_cast<size_t>(kMaxBsonSize)) {
        throw CommandError(kObjectTooLarge, "object to insert too large. size in bytes: " + std::to_string(e.size) +
                                                ", max size: 16777216");
      }
      std::string doc = prepare_for_insert(e.doc());
      // The count is raised only if the insert did not throw, so n is the number of documents
      // stored.
      t.insert(*c, Doc(doc));
      ++n;
    });
  }
  return batch.reply(n);
}

std::string Commands::update(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> updates = array_items(s, cmd, "updates");
  WriteBatch batch(cmd);
  Builder upserted;
  size_t nupserted = 0;
  int64_t n = 0, modified = 0;
  char tmp[24];
  {
    WriteTxn t(_storage);
    batch.run(t, updates, [&](const Element& st, size_t index) {
      if (st.type != BsonType::Document) throw CommandError(kTypeMismatch, "update statements must be objects");
      Doc spec = st.doc();
      Element q = spec.get("q"), u = spec.get("u");
      if (q.type != BsonType::Document)
        throw CommandError(kTypeMismatch, "BSON field 'update.updates.q' is missing or not an object");
      if (u.type == BsonType::Array) throw CommandError(kBadValue, "pipeline-style updates are not supported");
      if (u.type != BsonType::Document)
        throw CommandError(kTypeMismatch, "BSON field 'update.updates.u' is missing or not an object");
      bool upsert = spec.get("upsert").truthy();
      bool multi = spec.get("multi").truthy();
      // Filter and update are parsed before any record is touched, so a malformed one fails the
      // statement even if the collection does not exist.
      Matcher m(q.doc());
      Update up(u.doc());
      // A replacement describes one whole document and cannot stand for several.
      if (up.is_replacement() && multi) {
        throw CommandError(kFailedToParse, "multi update is not supported for replacement-style update");
      }
      // A missing collection is created only for an upsert. Otherwise c is null and the statement
      // matches nothing.
      auto c = t.collection(db, coll, upsert);
      int64_t matched = 0;
      if (c) {
        for (const auto& [id, old] : matching_records(t, c, q.doc(), multi ? 0 : 1)) {
          std::string fresh = up.apply(Doc(old));
          ++matched;
          // A record that the update leaves the same counts as matched but is not written: setting
          // a field to the value it has gives n 1 and nModified 0.
          if (fresh == old) continue;
          t.update(*c, id, Doc(old), Doc(fresh));
          ++modified;
        }
      }
      n += matched;
      if (matched == 0 && upsert) {
        std::string doc = up.upsert_doc(m);
        c = t.collection(db, coll, true);
        t.insert(*c, Doc(doc));
        // An upserted document counts in n but not in nModified.
        ++n;
        upserted.open_doc(array_key(nupserted++, tmp));
        // The index is the statement's place in the batch, while the array key counts upserts. If
        // only the third statement upserts, its entry has key "0" and index 2.
        upserted.append_int32("index", static_cast<int32_t>(index));
        upserted.append_element("_id", Doc(doc).get("_id"));
        upserted.close();
      }
    });
  }
  return batch.reply(n, [&](Builder& b) {
    append_count(b, "nModified", modified);
    if (nupserted > 0) b.append_array("upserted", Doc(upserted.finish()));
  });
}

std::string Commands::remove(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> deletes = array_items(s, cmd, "deletes");
  WriteBatch batch(cmd);
  int64_t n = 0;
  {
    WriteTxn t(_storage);
    batch.run(t, deletes, [&](const Element& st, size_t) {
      if (st.type != BsonType::Document) throw CommandError(kTypeMismatch, "delete statements must be objects");
      Element q = st.doc().get("q");
      if (q.type != BsonType::Document)
        throw CommandError(kTypeMismatch, "BSON field 'delete.deletes.q' is missing or not an object");
      Element lim = st.doc().get("limit");
      int64_t limit = lim.as_int64();
      // A missing limit is not a number and fails here too, so each delete has to say whether it
      // means one record or all.
      if (!lim.is_number() || (limit != 0 && limit != 1)) {
        throw CommandError(kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " + to_display(lim));
      }
      auto c = t.collection(db, coll, false);
      if (!c) {
        Matcher check(q.doc());  // a malformed filter is still an error
        // Ends this statement only, with nothing deleted; the batch goes on.
        return;
      }
      // A limit of 0 passes through as no limit, so every match is deleted.
      for (const auto& [id, old] : matching_records(t, c, q.doc(), limit)) {
        t.remove(*c, id, Doc(old));
        ++n;
      }
    });
  }
  return batch.reply(n);
}

}  // namespace tarnwick::dbserver
