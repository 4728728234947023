// Starts the real bin/mongod on a free loopback port in a temporary data directory, and gives libmongoc
// clients for it. Shared by the server's tests and benchmarks.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::dbserver::testing {

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

int free_port();

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};
// Runs a program to completion (with a time limit) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

class ServerRunner {
 public:
  // Uses its own temporary data directory unless dbpath is given.
  explicit ServerRunner(std::string dbpath = {});
  ~ServerRunner();

  // Starts the server and waits until it accepts connections; false (with stderr kept) if it exits.
  bool start(bool auth = false, std::vector<std::string> extra = {});
  // Asks it to end (SIGTERM), then waits; returns the exit status (or -1 on a time-out, after which the server is
  // killed).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void kill();  // ends it at once (SIGKILL), and reaps
  bool running() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

  int port() const { return _port; }
  const std::string& dbpath() const { return _dbpath; }
  std::string log_text() const;
  std::string stderr_text() const;
  std::string uri(const std::string& user = {}, const std::string& password = {}, const std::string& extra = {}) const;

 private:
  std::unique_ptr<TempDir> _own_dir;
  std::unique_ptr<TempDir> _files;
  std::string _dbpath;
  int _port = 0;
  pid_t _pid = -1;
};

// RAII holders for libmongoc objects.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using MongoCursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A BSON document that frees itself; built from relaxed extended JSON.
class Bson {
 public:
  Bson() { bson_init(&_b); }
  explicit Bson(const std::string& json);
  ~Bson() { bson_destroy(&_b); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  Bson(Bson&& o) noexcept;
  Bson& operator=(Bson&& o) noexcept;
  bson_t* get() { return &_b; }
  const bson_t* get() const { return &_b; }
  std::string json() const;

 private:
  bson_t _b;
};

void init_driver();  // mongoc_init once per process
// The server's error code of a failed command, or 0 when it succeeds.
int command_code(mongoc_client_t* c, const std::string& db, const std::string& cmd_json,
                 std::string* message = nullptr);
// Every document of a find, as relaxed extended JSON; sets *error_code (0 on success).
std::vector<std::string> find_json(mongoc_collection_t* coll, const std::string& filter_json,
                                   const std::string& opts_json = "{}", int* error_code = nullptr);
// The integer _id of every document a find returns, in order.
std::vector<int64_t> find_ids(mongoc_collection_t* coll, const std::string& filter_json,
                              const std::string& opts_json = "{}", int* error_code = nullptr);
void insert_json(mongoc_collection_t* coll, const std::vector<std::string>& docs);

// A plain TCP connection for hand-made wire messages.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool send(const std::string& bytes);
  // One whole reply message, or empty on time-out or when the server closed the connection.
  std::string receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server closes the connection within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::intptr_t _socket = -1;
};

// Wire messages built by hand.
std::string op_msg(int32_t request_id, uint32_t flags, const bson_t* body, const std::string& sequence_id = {},
                   const std::vector<const Bson*>& sequence = {});
std::string op_query(int32_t request_id, const std::string& ns, const bson_t* query);
std::string with_checksum(std::string msg);
Client connect(const std::string& uri);
// Runs a command; on failure returns false and fills reply/error.
bool command(mongoc_client_t* c, const std::string& db, const std::string& cmd_json, Bson* reply,
             bson_error_t* error = nullptr);

}  // namespace tarnwick::dbserver::testing
