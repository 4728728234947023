// The database client: one connection pool shared by the whole application, leased one connection per
// operation, and the error family the driver's errors are raised as.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

namespace tarnwick {

// Initialises the database driver once per process; safe from any thread.
void init_driver();

// The shared client: a pool that hands out one connection per calling operation.
class Client {
 public:
  explicit Client(const std::string& uri);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongoc_client_pool_t* pool() const { return _pool; }
  const std::string& db_name() const { return _db_name; }

 private:
  mongoc_client_pool_t* _pool = nullptr;
  std::string _db_name;
};

// One connection taken from the shared pool for the duration of an operation; keeps the pool alive
// even when the client is replaced meanwhile.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return _client; }
  // A collection of the application's database; the caller destroys it.
  mongoc_collection_t* collection(const std::string& name) const;

 private:
  std::shared_ptr<Client> _owner;
  mongoc_client_t* _client;
};

// Raises the error family of the database layer for a driver error: OperationFailure for what the server
// refused (including a rejected login), ConnectionFailure otherwise.
[[noreturn]] void raise_driver_error(const bson_error_t& error, const bson_t* reply = nullptr);

// raise_driver_error for a failed call whose reply is still to be freed; frees it.
[[noreturn]] void raise_failed_call(const bson_error_t& error, bson_t* reply);

// The driver's commands and writes fill a reply and an error: `call(bson_t* reply, bson_error_t* error)` makes
// one such call and answers whether it succeeded. (bson_t's alignment attributes keep it out of std::function.)
//
// Runs `call` and frees its reply. Returns whether it succeeded; `error` then tells why not.
template <typename Call>
bool run_driver_call(Call&& call, bson_error_t& error) {
  bson_t reply;
  bool ok = call(&reply, &error);
  bson_destroy(&reply);
  return ok;
}

// Runs `call` and frees its reply; raise_driver_error, with the reply's details, when it fails.
template <typename Call>
void call_or_raise(Call&& call) {
  bson_error_t error;
  bson_t reply;
  if (!call(&reply, &error)) raise_failed_call(error, &reply);
  bson_destroy(&reply);
}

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
