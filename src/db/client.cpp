/*
 * Keeps one process-wide Client behind a mutex, builds it on first use and lends out its pooled
 * connections. An operation creates a Lease, which copies the shared pointer and pops a
 * connection; the destructor pushes it back. Replacing the shared client therefore leaves running
 * operations on their old pool, which is destroyed when its last holder lets go. Failed driver
 * calls end in raise_driver_error, which sorts them into server refusals and connection failures.
 */
#include "db/client.h"

#include <QByteArray>
#include <QUrl>

#include <mutex>
#include <vector>

#include "db/bson_codec.h"
#include "db/errors.h"
#include "db/schemas.h"
#include "shell/config.h"
#include "shell/errors.h"

namespace tarnwick {

namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop forever. An empty search text would match at each position, hence the early return;
// an unset password thus masks nothing.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::mutex& client_mutex() {
  static std::mutex m;
  return m;
}

// Read or assign this pointer only with client_mutex() held.
std::shared_ptr<Client>& shared_client() {
  static std::shared_ptr<Client> c;
  return c;
}

}  // namespace

void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines would go to the terminal; ours go to the application log instead.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

Client::Client(const std::string& uri_text) {
  init_driver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  // The driver's message can quote parts of the connection string, so it is masked before it
  // reaches the exception.
  if (!uri) throw DatabaseError(redact_secrets(std::string("无效的数据库地址: ") + error.message));
  if (config().external_database()) {
    // A replica set, a sharded cluster or a hosted service: its members are discovered, and the
    // connection string's own options win.
    if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
    if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  } else {
    // These settings overwrite what the string says, and a direct connection skips the discovery
    // of other members.
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  }
  // The name points into uri, so it is copied before uri is destroyed. A database in the string
  // wins over the configured one.
  const char* db = mongoc_uri_get_database(uri);
  _db_name = db ? db : config().db_name;
  _pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  if (!_pool) throw DatabaseError("无法创建数据库连接池");
  // Version 2 reports server errors under MONGOC_ERROR_SERVER, a domain raise_driver_error tests
  // for. It must be set before the first connection is popped.
  mongoc_client_pool_set_error_api(_pool, MONGOC_ERROR_API_VERSION_2);
}

Client::~Client() {
  if (_pool) mongoc_client_pool_destroy(_pool);
}

// _owner is declared before _client, so the pool is pinned before a connection is taken from it.
// The pop blocks while the pool is at its maximum size.
Lease::Lease() : _owner(client()), _client(mongoc_client_pool_pop(_owner->pool())) {}

Lease::~Lease() {
  // Members are released after this body, so the pool still exists when the connection goes back.
  mongoc_client_pool_push(_owner->pool(), _client);
}

// The collection uses this lease's connection, so destroy it before the lease ends.
mongoc_collection_t* Lease::collection(const std::string& name) const {
  return mongoc_client_get_collection(_client, _owner->db_name().c_str(), name.c_str());
}

void raise_driver_error(const bson_error_t& error, const bson_t* reply) {
  std::string message = error.message;
  if (reply && message.empty()) message = from_bson(reply).dump();
  bool from_server = error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY ||
                     error.domain == MONGOC_ERROR_WRITE_CONCERN ||
                     (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) ||
                     error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
  if (from_server) throw OperationFailure(message, static_cast<int>(error.code));
  throw ConnectionFailure(message);
}

// The reply is copied and freed first because the next call leaves by throwing; the copy is freed
// during unwinding.
void raise_failed_call(const bson_error_t& error, bson_t* reply) {
  BsonPtr details(bson_copy(reply));
  bson_destroy(reply);
  raise_driver_error(error, details.get());
}

std::string redact_secrets(std::string text) {
  const Config& c = config();
  std::vector<std::string> secrets = {c.db_password, percent_encode(c.db_password)};
  if (c.external_database()) {
    const std::string& uri = c.external_db_uri;
    auto scheme_end = uri.find("://");
    auto at = uri.rfind('@', uri.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3));
    if (scheme_end != std::string::npos && at != std::string::npos && at > scheme_end) {
      std::string userinfo = uri.substr(scheme_end + 3, at - scheme_end - 3);
      auto colon = userinfo.find(':');
      if (colon != std::string::npos) {
        std::string encoded = userinfo.substr(colon + 1);
        secrets.push_back(encoded);
        secrets.push_back(QUrl::fromPercentEncoding(QByteArray::fromStdString(encoded)).toStdString());
      }
    }
  }
  for (const auto& secret : secrets) text = replace_all(std::move(text), secret, "******");
  return text;
}

std::string deployment_hosts(const std::string& uri_text) {
  init_driver();
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), nullptr);
  if (!uri) return "(无效的数据库地址)";
  std::string hosts;
  // An SRV string yields its one service name, without a DNS lookup; otherwise the listed hosts
  // are joined with commas.
  if (const char* srv = mongoc_uri_get_srv_hostname(uri)) {
    hosts = srv;
  } else {
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
      if (!hosts.empty()) hosts += ",";
      hosts += h->host_and_port;
    }
  }
  mongoc_uri_destroy(uri);
  return hosts;
}

std::shared_ptr<Client> connect() {
  return std::make_shared<Client>(config().db_uri());
}

void drop_client_connections() {
  std::lock_guard lock(client_mutex());
  if (shared_client()) shared_client() = connect();
}

void reconnect() {
  // Built before the lock is taken, so other threads are not held up; if it throws, the old client
  // stays in place.
  auto fresh = connect();
  std::lock_guard lock(client_mutex());
  shared_client() = fresh;
}

std::shared_ptr<Client> client() {
  std::lock_guard lock(client_mutex());
  if (!shared_client()) shared_client() = connect();
  return shared_client();
}

bool is_server_alive() {
  // A client that cannot be built throws here; a failed ping returns false.
  Lease lease;
  auto ping = to_bson(Json{{"ping", 1}});
  bson_error_t error;
  return run_driver_call(
      [&](bson_t* reply, bson_error_t* e) {
        return mongoc_client_command_simple(lease.get(), "admin", ping.get(), nullptr, reply, e);
      },
      error);
}

void ensure_indexes() {
  Lease lease;
  for (const auto& schema : collection_schemas()) {
    Json indexes = Json::array();
    for (const auto& index : schema.indexes) {
      // A field "id" gives {"key": {"id": 1}, "name": "id_1"}, an ascending index.
      Json spec = {{"key", {{index.field, 1}}}, {"name", index.field + "_1"}};
      if (index.unique) spec["unique"] = true;
      indexes.push_back(spec);
    }
    // The server takes the first key as the command name; Json keeps insertion order, so
    // createIndexes must stay first.
    auto command = to_bson(Json{{"createIndexes", schema.name}, {"indexes", indexes}});
    // The first failure throws, leaving the later collections without their request.
    call_or_raise([&](bson_t* reply, bson_error_t* error) {
      return mongoc_client_write_command_with_opts(lease.get(), client()->db_name().c_str(), command.get(), nullptr,
                                                   reply, error);
    });
  }
}

}  // namespace tarnwick
