// The database server manager: our server as a child process on a private loopback port, or the external
// deployment the installation names. The client pool it serves is db/client.h, included here for the callers
// that start the server and then use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "db/client.h"
#include "db/errors.h"
#include "platform/processes.h"

namespace tarnwick {

// Whether the archive's server can be used: up, being started again after it stopped on its own, or given up
// (it could not be started again; the application has to be restarted).
enum class DatabaseState { Up, Restarting, Failed };

// The state of the application's database, for the work that needs it (a harvest pauses while it is not up).
DatabaseState database_state();
// Waits until the database is up, `limit` has passed, or `cancelled` answers true; whether it is up.
bool wait_for_database(std::chrono::milliseconds limit, const std::function<bool()>& cancelled = {});

// How many times the watch has seen our server stop on its own; a call that failed meanwhile is worth another.
std::uint64_t database_restarts();
// Waits while our server is being started again, a minute at most; whether the database is up.
bool wait_for_database_back();
// After a call that failed to reach the server: whether it is worth making again, because the watch has seen the
// server stop since `restarts_before` (it gives the watch a moment to notice) and it is up again.
bool database_came_back(std::uint64_t restarts_before);

// Runs a read or write of the archive: while our server is being started again it waits for it, and a call that
// failed because the server went away is made once more when it is back. A failure that remains reaches the
// caller, as does every failure with an external deployment or a server stopped on purpose.
template <typename F>
auto with_database(F&& f) -> decltype(f()) {
  wait_for_database_back();
  const std::uint64_t restarts = database_restarts();
  try {
    return f();
  } catch (const ConnectionFailure&) {
    if (!database_came_back(restarts)) throw;
  }
  return f();
}

// What the user is told about the server while the application runs: it stopped and is being started again,
// it is back, or it could not be started again (then `failed`, and a box says what to do).
struct DatabaseNotice {
  std::string text;
  bool failed = false;
};
// The notices not yet shown, oldest first; the download page takes them into its log (and a box for a failure).
std::vector<DatabaseNotice> take_database_notices();

// Starts and stops the database server as a child process on a private loopback port.
class MongoManager {
 public:
  MongoManager(std::filesystem::path dbpath, std::filesystem::path logpath, std::string host, int port,
               const std::string& program_name);
  ~MongoManager();
  MongoManager(const MongoManager&) = delete;
  MongoManager& operator=(const MongoManager&) = delete;

  // Starts the server and creates the indexes, or fails with DatabaseError.
  void start();
  // Stops the server this manager started; only warns when none runs.
  void stop();
  void update_environment(std::filesystem::path dbpath, std::filesystem::path logpath);

  bool running() const { return _process > 0; }
  // The archive lives in an existing deployment (installation value db_uri): start only checks that it answers
  // and creates the indexes; no server is started, stopped or moved.
  bool external() const;
  pid_t pid() const { return _process; }
  const std::filesystem::path& mongod_path() const { return _mongod_path; }
  // Tests point the manager at another program (a server that fails at once, one that ignores SIGTERM).
  void set_mongod_path(std::filesystem::path path) { _mongod_path = std::move(path); }
  // Further options the server is started with (benchmarks compare it without its text index).
  void set_server_options(std::vector<std::string> options) { _server_options = std::move(options); }
  // Seconds to wait for an early exit (5) and for readiness (15); tests shorten them.
  void set_waits(double early_exit_seconds, double ready_seconds);
  // How often a server that stopped on its own is started again before giving up, and the first pause before
  // trying (doubled after each failed try); tests shorten the pause.
  void set_restarts(int attempts, std::chrono::milliseconds first_pause);

  // The port of this run: the configured one, or a free one when another user's server holds that.
  int port() const { return _port; }
  // The port of the server another run of ours (the application, while a command runs beside it) serves this
  // data directory on; none when no live server of ours serves it.
  std::optional<int> running_server_port() const;

  // After start failed with ServerExitError::Cause::DamagedData: the data directory is renamed to
  // damaged_files_folder(), nothing deleted, and an empty one takes its place, which the next start provisions
  // as on a first run. Returns where the damaged files are now.
  std::filesystem::path set_aside_damaged_files();
  // "<data directory>.损坏-<today>" beside it, numbered when that is taken.
  std::filesystem::path damaged_files_folder() const;

 private:
  bool port_in_use() const;
  // Takes a free port when another user's server holds ours; otherwise fails as the port is taken.
  void move_off_taken_port();
  pid_t left_behind_server() const;
  void stop_left_behind_server();
  void connect_external();
  void provision_if_new();
  pid_t spawn(bool with_auth, int* stderr_fd);
  // Waits for our child to answer on the port, after early_exit_seconds in which only its exit is watched for,
  // up to the readiness wait more. Takes over the stderr pipe: read and closed when the child exited (the exit
  // status and its output returned, both logged), drained otherwise.
  enum class Started { Ready, Exited, TimedOut };
  Started wait_started(pid_t pid, int stderr_fd, double early_exit_seconds, int* exit_status, std::string* output);
  void _stop_server();
  // The watch over a running server of ours: when it exits on its own it is started again on the same data
  // directory, a bounded number of times with a growing pause.
  void _start_watching();
  void _stop_watching();
  void _watch(std::stop_token stop);
  // Waits `duration` unless the watch is asked to stop meanwhile; false then.
  bool _pause(std::stop_token stop, std::chrono::milliseconds duration);
  bool _restart(std::stop_token stop);

  std::filesystem::path _mongod_path;
  std::vector<std::string> _server_options;
  std::filesystem::path _dbpath;
  std::filesystem::path _logpath;
  std::string _host;
  int _port;
  std::atomic<pid_t> _process{-1};
  bool _reaped = false;  // the child ended during the early-exit wait
  double _early_exit_wait = 5;
  double _ready_wait = 15;
  std::shared_ptr<spdlog::logger> _logger;
  // The threads that keep the server's output from filling its pipes; replaced with each start, joined at the end.
  std::jthread _stdout_drain;
  std::jthread _stderr_drain;
  int _restart_attempts = 5;
  std::chrono::milliseconds _restart_pause{1000};
  std::mutex _watch_mutex;
  std::condition_variable_any _watch_wake;
  std::jthread _watcher;
};

// The application's one server manager, built from the configuration on first use.
MongoManager& dbm();
// Rebuilds it from the current configuration (a test that changes the application folder or the port).
void reset_dbm();

}  // namespace tarnwick
