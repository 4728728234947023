// The database server manager: our server as a child process on a private loopback port, or the external
// deployment the installation names. The client pool it serves is db/client.h, included here for the callers
// that start the server and then use it.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "db/client.h"

namespace tarnwick {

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
  // Seconds to wait for an early exit (5) and for readiness (15); tests shorten them.
  void set_waits(double early_exit_seconds, double ready_seconds);
  // The port of this run: the configured one, or a free one when another user's server holds that.
  int port() const { return _port; }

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

  std::filesystem::path _mongod_path;
  std::filesystem::path _dbpath;
  std::filesystem::path _logpath;
  std::string _host;
  int _port;
  pid_t _process = -1;
  bool _reaped = false;  // the child ended during the early-exit wait
  double _early_exit_wait = 5;
  double _ready_wait = 15;
  std::shared_ptr<spdlog::logger> _logger;
  // The threads that keep the server's output from filling its pipes; replaced with each start, joined at the end.
  std::jthread _stdout_drain;
  std::jthread _stderr_drain;
};

// The application's one server manager, built from the configuration on first use.
MongoManager& dbm();
// Rebuilds it from the current configuration (a test that changes the application folder or the port).
void reset_dbm();

}  // namespace tarnwick
