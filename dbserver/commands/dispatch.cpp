/*
 * Matches the name of a request's first field to a handler and turns the outcome, good or bad,
 * into a reply document. run() times the call and wraps dispatch(), which finds the entry in
 * _table, checks the database and the login, and calls the member function. Handlers and checks
 * signal failure by throwing, and run() maps each kind of exception to an error code.
 */
#include "commands/commands.h"

#include <chrono>

#include "commands/args.h"
#include "errors.h"
#include "file_check.h"
#include "log.h"

namespace tarnwick::dbserver {

Commands::Commands(Storage& storage, CursorTable& cursors, bool auth)
    : _storage(storage), _cursors(cursors), _auth(auth) {
  // Names are matched exactly, case included, so each accepted spelling needs its own row. The
  // flag at the end opens a command to clients that have not logged in: those for the handshake,
  // the login itself and basic server information.
  _table = {
      {"hello", &Commands::hello, true},
      {"isMaster", &Commands::hello, true},
      {"ismaster", &Commands::hello, true},
      {"ping", &Commands::ping, true},
      {"buildInfo", &Commands::build_info, true},
      {"buildinfo", &Commands::build_info, true},
      {"saslStart", &Commands::sasl_start, true},
      {"saslContinue", &Commands::sasl_continue, true},
      {"endSessions", &Commands::end_sessions, false},
      {"createUser", &Commands::create_user, false},
      {"usersInfo", &Commands::users_info, false},
      {"dropUser", &Commands::drop_user, false},
      {"insert", &Commands::insert, false},
      {"find", &Commands::find, false},
      {"getMore", &Commands::get_more, false},
      {"killCursors", &Commands::kill_cursors, false},
      {"count", &Commands::count, false},
      {"aggregate", &Commands::aggregate, false},
      {"update", &Commands::update, false},
      {"delete", &Commands::remove, false},
      {"createIndexes", &Commands::create_indexes, false},
      {"listIndexes", &Commands::list_indexes, false},
      {"dropIndexes", &Commands::drop_indexes, false},
      {"deleteIndexes", &Commands::drop_indexes, false},
      {"listCollections", &Commands::list_collections, false},
      {"listDatabases", &Commands::list_databases, false},
      {"create", &Commands::create, false},
      {"drop", &Commands::drop, false},
      {"dropDatabase", &Commands::drop_database, false},
      {"connectionStatus", &Commands::connection_status, false},
      {"whatsmyuri", &Commands::whatsmyuri, false},
      {"distinct", &Commands::distinct, false},
      {"explain", &Commands::explain, false},
      {"dbStats", &Commands::db_stats, false},
      {"dbstats", &Commands::db_stats, false},
      {"collStats", &Commands::coll_stats, false},
      {"collstats", &Commands::coll_stats, false},
      {"serverStatus", &Commands::server_status, false},
      {"hostInfo", &Commands::host_info, false},
  };
}

// Command errors and duplicate keys are ordinary answers to the client and go unlogged, while the
// last two handlers also write to the server log. Handlers are tried in order, so the one for
// std::exception has to stay last.
std::string Commands::run(Session& s, Doc cmd, const std::string& db) {
  auto start = std::chrono::steady_clock::now();
  std::string reply;
  try {
    reply = dispatch(s, cmd, db);
  } catch (const CommandError& e) {
    reply = error_reply(e.code(), e.what());
  } catch (const DuplicateKey& e) {
    reply = error_reply(kDuplicateKey, e.message());
  } catch (const NoSpaceError& e) {
    // A write the disk has no room for: clients tell it by its code, and the server goes on with what it has.
    server_log().error("command " + std::string(cmd.first().key) + " failed: " + e.what());
    reply = error_reply(kOutOfDiskSpace, e.what());
  } catch (const std::exception& e) {
    server_log().error("command " + std::string(cmd.first().key) + " failed: " + e.what());
    reply = error_reply(kInternalError, e.what());
  }
  // Measured after the try block, so failed commands count too. The value is cut to whole
  // milliseconds: 499.9 ms is not logged as slow.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms >= 500) {
    server_log().info("slow command " + std::string(cmd.first().key) + " on " + db + ": " + std::to_string(ms) + " ms");
  }
  return reply;
}

std::string Commands::dispatch(Session& s, Doc cmd, const std::string& db) {
  Element first = cmd.first();
  // An empty request document yields an empty name, which ends in the command-not-found error
  // below.
  std::string name(first ? first.key : "");
  for (const Entry& e : _table) {
    if (name != e.name) continue;
    // Tested only after a name has matched, so an unknown command is reported as unknown even when
    // the database is missing too.
    if (db.empty()) throw CommandError(kMissingDb, "OP_MSG requests require a $db argument");
    if (_auth && !e.open && s.users.empty()) {
      // With no user at all, createUser is allowed so that a fresh directory can be provisioned.
      bool first_user = name == "createUser" && !_storage.has_users();
      if (!first_user) throw CommandError(kUnauthorized, "command " + name + " requires authentication");
    }
    return (this->*e.handler)(s, cmd, db);
  }
  throw CommandError(kCommandNotFound, "no such command: '" + name + "'");
}

}  // namespace tarnwick::dbserver
