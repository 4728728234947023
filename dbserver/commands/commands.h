// Command dispatch: one request document in, one reply document out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth.h"
#include "bson.h"
#include "cursors.h"
#include "storage.h"
#include "wire.h"

namespace tarnwick::dbserver {

// What the server knows about one client connection.
struct Session {
  int32_t connection_id = 0;
  std::string peer;
  std::vector<std::string> users;  // "user@db" of each authenticated user
  std::unique_ptr<ScramConversation> sasl;
  // The document sequences of the request being run (OP_MSG kind-1 sections), if any.
  const std::vector<DocumentSequence>* sequences = nullptr;
};

class Commands {
 public:
  Commands(Storage& storage, CursorTable& cursors, bool auth);

  // Runs a command; never throws. db is the command's database ($db, or from an OP_QUERY namespace).
  std::string run(Session& s, Doc cmd, const std::string& db);

 private:
  using Handler = std::string (Commands::*)(Session&, Doc, const std::string&);
  std::string dispatch(Session& s, Doc cmd, const std::string& db);

  std::string hello(Session&, Doc, const std::string&);
  std::string ping(Session&, Doc, const std::string&);
  std::string build_info(Session&, Doc, const std::string&);
  std::string sasl_start(Session&, Doc, const std::string&);
  std::string sasl_continue(Session&, Doc, const std::string&);
  std::string end_sessions(Session&, Doc, const std::string&);
  std::string create_user(Session&, Doc, const std::string&);
  std::string users_info(Session&, Doc, const std::string&);
  std::string drop_user(Session&, Doc, const std::string&);
  std::string insert(Session&, Doc, const std::string&);
  std::string find(Session&, Doc, const std::string&);
  std::string get_more(Session&, Doc, const std::string&);
  std::string kill_cursors(Session&, Doc, const std::string&);
  std::string count(Session&, Doc, const std::string&);
  std::string aggregate(Session&, Doc, const std::string&);
  std::string update(Session&, Doc, const std::string&);
  std::string remove(Session&, Doc, const std::string&);
  std::string create_indexes(Session&, Doc, const std::string&);
  std::string list_indexes(Session&, Doc, const std::string&);
  std::string drop_indexes(Session&, Doc, const std::string&);
  std::string list_collections(Session&, Doc, const std::string&);
  std::string list_databases(Session&, Doc, const std::string&);
  std::string create(Session&, Doc, const std::string&);
  std::string drop(Session&, Doc, const std::string&);
  std::string drop_database(Session&, Doc, const std::string&);
  std::string connection_status(Session&, Doc, const std::string&);
  std::string whatsmyuri(Session&, Doc, const std::string&);
  std::string distinct(Session&, Doc, const std::string&);
  std::string explain(Session&, Doc, const std::string&);
  std::string db_stats(Session&, Doc, const std::string&);
  std::string coll_stats(Session&, Doc, const std::string&);
  std::string server_status(Session&, Doc, const std::string&);
  std::string host_info(Session&, Doc, const std::string&);

  // explain of an aggregate command, at a verbosity (queryPlanner, executionStats, allPlansExecution).
  std::string explain_aggregate(Doc cmd, const std::string& db, const std::string& verbosity);
  // What $currentOp reports: the operation of this session that asks.
  std::string current_op_doc(const Session& s, Doc cmd) const;

  // Fills a cursor reply's batch and registers the cursor when documents remain.
  std::string cursor_reply(std::shared_ptr<Cursor> c, Conn* conn, int64_t batch, bool first, bool single_batch);
  // A first batch of no documents (batchSize 0) that still opens the cursor when open is set.
  std::string empty_first_batch(std::shared_ptr<Cursor> c, bool open);
  void speculative_auth(Session& s, Doc spec, const std::string& db, Builder& reply);
  std::string sasl_reply(Session& s, const std::string& payload, bool done);

  std::chrono::steady_clock::time_point _started = std::chrono::steady_clock::now();
  Storage& _storage;
  CursorTable& _cursors;
  bool _auth;
  struct Entry {
    const char* name;
    Handler handler;
    bool open;  // allowed before authentication
  };
  std::vector<Entry> _table;
};

}  // namespace tarnwick::dbserver
