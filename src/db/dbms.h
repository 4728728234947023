#pragma once

#include <mongoc/mongoc.h>

#include <sys/types.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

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
};

// The application's one server manager, built from the configuration on first use.
MongoManager& dbm();
// Rebuilds it from the current configuration (a test that changes the application folder or the port).
void reset_dbm();

// The shared client: a pool that hands out one connection per calling operation.
class Client {
 public:
  explicit Client(const std::string& uri);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongoc_client_pool_t* pool() const { return pool_; }
  const std::string& db_name() const { return db_name_; }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  std::string db_name_;
};

// One connection taken from the shared pool for the duration of an operation; keeps the pool alive
// even when the client is replaced meanwhile.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }
  // A collection of the application's database; the caller destroys it.
  mongoc_collection_t* collection(const std::string& name) const;

 private:
  std::shared_ptr<Client> owner_;
  mongoc_client_t* client_;
};

// Raises the error family of the database layer for a driver error: OperationFailure for what the server
// refused (including a rejected login), ConnectionFailure otherwise.
[[noreturn]] void raise_driver_error(const bson_error_t& error, const bson_t* reply = nullptr);

// The text with the database password (plain and percent-encoded) masked, for messages and log lines.
std::string redact_secrets(std::string text);
// The hosts a connection string names ("db1:27017,db2:27017" or the SRV name), never its credentials.
std::string deployment_hosts(const std::string& uri);

// A new client for config().db_uri(): lazy, direct connection, 10 s socket and connect time-outs.
std::shared_ptr<Client> connect();
// Replaces the shared client with a new one.
void reconnect();
// Replaces the shared client, if one exists, so no pooled connection to a stopped server is reused.
void drop_client_connections();
// The shared client (created by connect on first use).
std::shared_ptr<Client> client();
bool is_server_alive();
// Creates every collection's indexes, one request per collection; OperationFailure on a server refusal.
void ensure_indexes();

}  // namespace tarnwick
