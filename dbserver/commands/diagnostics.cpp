/*
 * Reports on the server, its host, the calling connection and the space the data takes up. The
 * size figures come from collection_sizes, run with the catalog and connection of one ReadTxn, and
 * are divided by a scale that scale_arg has checked. Process and machine facts come from the sys
 * functions, and uptime is counted from _started, set when the Commands object is built.
 * current_op_doc is no command handler itself: it returns a bare document without an ok field, for
 * a caller to place in its own result.
 */
#include "commands/commands.h"

#include <fstream>
#include <thread>

#include "commands/args.h"
#include "errors.h"
#include "stats.h"
#include "system.h"
#include "wire.h"

namespace tarnwick::dbserver {

std::string Commands::build_info(Session&, Doc, const std::string&) {
  Builder b;
  b.append_string("version", "6.0.0");
  b.append_string("gitVersion", "tarnwick-dbserver");
  b.open_array("versionArray")
      .append_int32("0", 6)
      .append_int32("1", 0)
      .append_int32("2", 0)
      .append_int32("3", 0)
      .close();
  b.append_int32("bits", 64);
  b.append_bool("debug", false);
  // The limit the client is told comes from the shared constant, so the two cannot drift apart.
  b.append_int32("maxBsonObjectSize", kMaxBsonSize);
  b.open_array("storageEngines").append_string("0", "sqlite").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::connection_status(Session& s, Doc, const std::string&) {
  Builder b;
  b.open_doc("authInfo");
  b.open_array("authenticatedUsers");
  char tmp[24];
  for (size_t i = 0; i < s.users.size(); ++i) {
    // Splits at the last @, since a user name may contain one itself: a@b@admin gives user a@b and
    // database admin.
    size_t at = s.users[i].rfind('@');
    b.open_doc(array_key(i, tmp));
    b.append_string("user", s.users[i].substr(0, at));
    b.append_string("db", s.users[i].substr(at + 1));
    b.close();
  }
  b.close();
  b.open_array("authenticatedUserRoles").close();
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::whatsmyuri(Session& s, Doc, const std::string&) {
  Builder b;
  b.append_string("you", s.peer);
  b.append_double("ok", 1.0);
  return b.finish();
}

namespace {

std::string host_name() {
  return sys::host_name();
}

// Defaults to 1, which leaves sizes in bytes. Refusing anything below 1 also keeps the callers'
// integer divisions from dividing by zero.
int64_t scale_arg(Doc cmd) {
  int64_t scale = number_arg(cmd, "scale", 1);
  if (scale < 1) throw CommandError(kBadValue, "Scale factor must be greater than zero");
  return scale;
}

// Resident and virtual memory of this process in megabytes.
std::pair<int64_t, int64_t> memory_mb() {
  const sys::MemoryUse use = sys::memory_use();
  return {use.resident_mb, use.virtual_mb};
}

}  // namespace

// Adds up the sizes of all collections in the database, scaling only the finished sums so that
// rounding does not build up per collection. A database with no collections gets zeros rather than
// an error.
std::string Commands::db_stats(Session&, Doc cmd, const std::string& db) {
  int64_t scale = scale_arg(cmd);
  ReadTxn t(_storage);
  int64_t collections = 0, indexes = 0;
  CollectionSizes total;
  for (const auto& [ns, c] : t.catalog()->collections) {
    if (c->db != db) continue;
    CollectionSizes s = collection_sizes(t.conn(), *c);
    ++collections;
    indexes += static_cast<int64_t>(c->indexes.size());
    total.count += s.count;
    total.data_size += s.data_size;
    total.storage_size += s.storage_size;
    total.total_index_size += s.total_index_size;
  }
  Builder b;
  b.append_string("db", db);
  append_count(b, "collections", collections);
  append_count(b, "views", 0);
  append_count(b, "objects", total.count);
  // Stays in bytes whatever the scale, and the test avoids dividing by zero when there are no
  // documents.
  b.append_double("avgObjSize",
                  total.count > 0 ? static_cast<double>(total.data_size) / static_cast<double>(total.count) : 0.0);
  append_count(b, "dataSize", total.data_size / scale);
  append_count(b, "storageSize", total.storage_size / scale);
  append_count(b, "indexes", indexes);
  append_count(b, "indexSize", total.total_index_size / scale);
  // Added before dividing, so it can exceed the sum of the two scaled parts: 1500 and 700 at scale
  // 1000 are reported as 1 and 0, but the total as 2.
  append_count(b, "totalSize", (total.storage_size + total.total_index_size) / scale);
  append_count(b, "scaleFactor", scale);
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::coll_stats(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  int64_t scale = scale_arg(cmd);
  ReadTxn t(_storage);
  std::string ns = ns_of(db, coll);
  // Uses the transaction's own catalog, so the collection found and the sizes measured for it
  // belong to the same read.
  auto c = t.catalog()->find(ns);
  if (!c) throw CommandError(kNamespaceNotFound, "Collection [" + ns + "] not found.");
  Builder b;
  b.append_string("ns", ns);
  append_storage_stats(b, *c, collection_sizes(t.conn(), *c), scale);
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::server_status(Session&, Doc, const std::string&) {
  // The steady clock keeps uptime right when the system time is changed; localTime below is
  // wall-clock time from now_ms().
  auto up = std::chrono::steady_clock::now() - _started;
  int64_t up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(up).count();
  auto [resident, virt] = memory_mb();
  Builder b;
  b.append_string("host", host_name());
  b.append_string("version", "6.0.0");
  b.append_string("process", "mongod");
  append_count(b, "pid", sys::process_id());
  // The division is in whole numbers, so 12345 ms is reported as 12 seconds, with the exact figure
  // in uptimeMillis.
  b.append_double("uptime", static_cast<double>(up_ms / 1000));
  append_count(b, "uptimeMillis", up_ms);
  append_count(b, "uptimeEstimate", up_ms / 1000);
  b.append_date("localTime", now_ms());
  b.open_doc("mem").append_int32("bits", 64).append_int64("resident", resident).append_int64("virtual", virt).close();
  b.open_doc("storageEngine").append_string("name", "sqlite").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::host_info(Session&, Doc, const std::string&) {
  const sys::MachineInfo machine = sys::machine_info();
  Builder b;
  b.open_doc("system");
  b.append_date("currentTime", now_ms());
  b.append_string("hostname", host_name());
  b.append_int32("cpuAddrSize", 64);
  append_count(b, "memSizeMB", machine.memory_mb);
  // The standard library may return 0 here when it cannot tell the number of cores.
  b.append_int32("numCores", static_cast<int32_t>(std::thread::hardware_concurrency()));
  b.append_string("cpuArch", machine.cpu_arch);
  b.close();
  b.open_doc("os")
      .append_string("type", machine.os_type)
      .append_string("name", machine.os_name)
      .append_string("version", machine.os_version);
  b.close();
  b.open_doc("extra").append_string("versionString", machine.os_name + " " + machine.os_version).close();
  b.append_double("ok", 1.0);
  return b.finish();
}

// Describes the very request that is asking, so it is marked active and its running times are
// fixed at 0. The connection id doubles as the operation id, which means two requests on one
// connection share an opid.
std::string Commands::current_op_doc(const Session& s, Doc cmd) const {
  Builder b;
  b.append_string("type", "op");
  b.append_string("host", host_name());
  b.append_string("desc", "conn" + std::to_string(s.connection_id));
  append_count(b, "connectionId", s.connection_id);
  b.append_string("client", s.peer);
  b.append_bool("active", true);
  append_count(b, "opid", s.connection_id);
  append_count(b, "secs_running", 0);
  append_count(b, "microsecs_running", 0);
  b.append_string("op", "command");
  b.append_string("ns", "admin.$cmd.aggregate");
  // Embeds the whole request, so the reply grows with the command that was sent.
  b.append_doc("command", cmd);
  return b.finish();
}

}  // namespace tarnwick::dbserver
