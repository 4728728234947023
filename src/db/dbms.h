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

 private:
  bool port_in_use() const;
  pid_t left_behind_server() const;
  void stop_left_behind_server();
  void connect_external();
  bool wait_ready(double seconds) const;
  void provision_if_new();
  pid_t spawn(bool with_auth, int* stderr_fd);
  std::string wait_early_exit(int stderr_fd);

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
