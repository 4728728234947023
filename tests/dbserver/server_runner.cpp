/*
 * Runs mongod as a child process for tests and talks to it through libmongoc or through a bare
 * socket with hand-packed messages. ServerRunner chooses a data directory and port when
 * constructed, start() spawns the server and polls until the port accepts, and uri() gives the
 * string that connect() turns into a client. The command and find helpers take JSON text, pass it
 * through Bson, and report failures as codes, while malformed JSON throws. RawConnection sends the
 * bytes that op_msg, op_query and with_checksum build.
 */
#include "server_runner.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "platform/processes.h"

#ifndef MONGOD_PATH
#error "MONGOD_PATH must name the server executable"
#endif

namespace tarnwick::dbserver::testing {

namespace fs = std::filesystem;

TempDir::TempDir() : _path(make_temp_folder("dbserver-test").string()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec, so a directory that can't be removed does
  // not throw out of the destructor.
  fs::remove_all(_path, ec);
}

int free_port() {
  return pick_loopback_port();
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  return spawn_child_to_files(argv, out, err, "cannot start " + argv.at(0));
}

// Waits for pid up to limit; returns its exit status (128 + the signal that ended it) or -1.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = -1;
    // The child is tried before the clock, so even a zero limit gives one chance to collect a
    // process that has already ended.
    if (reap_child(pid, &status)) return status;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TempDir d;
  std::string out = d.path() + "/out", err = d.path() + "/err";
  pid_t pid = spawn(argv, out, err);
  ProcessResult r;
  r.status = wait_for(pid, limit);
  if (r.status == -1) {
    kill_child(pid);
    // Collects the killed child so that no zombie stays. The result is dropped on purpose:
    // r.status remains -1, which tells the caller about the time-out.
    wait_for(pid, std::chrono::seconds(5));
  }
  // Both files must be read here, while d still exists; its destructor deletes them on return.
  // After a time-out this gives whatever the program had written so far.
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// _files holds the log and the captured output apart from the data directory, so a dbpath given by
// the caller gets none of them and is not deleted with the runner.
ServerRunner::ServerRunner(std::string dbpath) : _files(std::make_unique<TempDir>()) {
  if (dbpath.empty()) {
    _own_dir = std::make_unique<TempDir>();
    _dbpath = _own_dir->path();
  } else {
    _dbpath = std::move(dbpath);
  }
  // The port is chosen once, so a start() after stop() or kill() uses the same port and data
  // directory, and an earlier uri() still fits. --logappend keeps the log of the previous run.
  _port = free_port();
}

ServerRunner::~ServerRunner() {
  if (_pid > 0) kill();
}

bool ServerRunner::start(bool auth, std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      MONGOD_PATH, "--dbpath",  _dbpath,  "--logpath",           _files->path() + "/mongod.log",
      "--bind_ip", "127.0.0.1", "--port", std::to_string(_port), "--logappend"};
  if (auth) argv.push_back("--auth");
  argv.insert(argv.end(), extra.begin(), extra.end());
  _pid = spawn(argv, _files->path() + "/stdout", _files->path() + "/stderr");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    // Checking for an exit first ends the wait early when the server refuses its options or data.
    // The child is already reaped at that point, so _pid is cleared to keep a later kill() from
    // signalling a process id that may have been reused.
    if (reap_child(_pid)) {
      _pid = -1;
      return false;
    }
    if (port_accepts("127.0.0.1", _port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still not accepting after 15 seconds: the process is ended, so false always means that no
  // server is left running.
  kill();
  return false;
}

int ServerRunner::stop(std::chrono::milliseconds limit) {
  // -1 also stands for "was not running", so a caller can't tell that from a time-out by the
  // result alone.
  if (_pid <= 0) return -1;
  ask_child_to_end(_pid);
  int st = wait_for(_pid, limit);
  if (st == -1) {
    kill();
    return -1;
  }
  _pid = -1;
  return st;
}

void ServerRunner::kill() {
  if (_pid <= 0) return;
  kill_child(_pid);
  wait_for(_pid, std::chrono::seconds(10));
  _pid = -1;
}

std::string ServerRunner::log_text() const {
  return read_file(_files->path() + "/mongod.log");
}
std::string ServerRunner::stderr_text() const {
  return read_file(_files->path() + "/stderr");
}

namespace {
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index before
  // the hex table. Bytes are encoded one by one, so "a@b" becomes "a%40b" (0x40 gives digits 4 and
  // 0).
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string ServerRunner::uri(const std::string& user, const std::string& password, const std::string& extra) const {
  // Encoding keeps a ':' or '@' inside the name or password from being read as a separator. With
  // an empty user the password is ignored and no authSource is added. The extra options are
  // appended as they are, without a leading '&'.
  std::string creds = user.empty() ? "" : percent_encode(user) + ":" + percent_encode(password) + "@";
  std::string u = "mongodb://" + creds + "127.0.0.1:" + std::to_string(_port) + "/zsxq?directConnection=true";
  if (!user.empty()) u += "&authSource=zsxq";
  if (!extra.empty()) u += "&" + extra;
  return u;
}

Bson::Bson(const std::string& json) {
  bson_error_t err;
  if (!bson_init_from_json(&_b, json.c_str(), -1, &err)) {
    throw std::runtime_error("bad JSON in test: " + json + ": " + err.message);
  }
}

Bson::Bson(Bson&& o) noexcept {
  bson_init(&_b);
  bson_steal(&_b, &o._b);
  // After bson_steal the source no longer owns a valid document; making it empty again lets its
  // destructor run and the object be reused.
  bson_init(&o._b);
}

Bson& Bson::operator=(Bson&& o) noexcept {
  // Without this test a self-move would destroy the very document it is about to take.
  if (this != &o) {
    bson_destroy(&_b);
    bson_init(&_b);
    bson_steal(&_b, &o._b);
    bson_init(&o._b);
  }
  return *this;
}

std::string Bson::json() const {
  char* s = bson_as_relaxed_extended_json(&_b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

void init_driver() {
  static std::once_flag once;
  // connect() calls this each time, but the driver must be initialised once only, and its cleanup
  // is registered once with it.
  std::call_once(once, [] {
    mongoc_init();
    std::atexit(mongoc_cleanup);
  });
}

Client connect(const std::string& uri) {
  init_driver();
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (!u) throw std::runtime_error(std::string("bad uri: ") + err.message);
  mongoc_client_t* c = mongoc_client_new_from_uri(u);
  mongoc_uri_destroy(u);
  // Version 2 gives server errors a domain of their own, apart from the driver's, with the
  // server's code in err.code, which command_code returns.
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  return Client(c);
}

bool command(mongoc_client_t* c, const std::string& db, const std::string& cmd_json, Bson* reply, bson_error_t* error) {
  Bson cmd(cmd_json);
  bson_error_t local;
  Bson tmp;
  bson_t* out = reply ? reply->get() : tmp.get();
  // The driver initialises the reply itself, on failure too, without freeing what was there.
  // Destroying the old contents first avoids a leak, and the Bson owns a valid document again
  // afterwards. Since cmd is parsed earlier, bad JSON throws before the caller's reply is touched.
  bson_destroy(out);
  bool ok = mongoc_client_command_simple(c, db.c_str(), cmd.get(), nullptr, out, error ? error : &local);
  return ok;
}

int command_code(mongoc_client_t* c, const std::string& db, const std::string& cmd_json, std::string* message) {
  Bson reply;
  bson_error_t err;
  if (command(c, db, cmd_json, &reply, &err)) return 0;
  if (message) *message = err.message;
  // A failure that carries code 0 becomes -1, so that 0 keeps meaning success.
  return err.code == 0 ? -1 : static_cast<int>(err.code);
}

std::vector<std::string> find_json(mongoc_collection_t* coll, const std::string& filter_json,
                                   const std::string& opts_json, int* error_code) {
  Bson filter(filter_json), opts(opts_json);
  MongoCursor cur(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cur.get(), &doc)) {
    char* s = bson_as_relaxed_extended_json(doc, nullptr);
    out.emplace_back(s);
    bson_free(s);
  }
  bson_error_t err;
  // The loop ends in the same way at the last document and at an error, so the cursor has to be
  // asked. After an error, out still holds the documents read before it.
  int code = mongoc_cursor_error(cur.get(), &err) ? static_cast<int>(err.code) : 0;
  if (error_code) *error_code = code;
  return out;
}

std::vector<int64_t> find_ids(mongoc_collection_t* coll, const std::string& filter_json, const std::string& opts_json,
                              int* error_code) {
  Bson filter(filter_json), opts(opts_json);
  MongoCursor cur(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  std::vector<int64_t> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cur.get(), &doc)) {
    bson_iter_t it;
    // Documents without an _id are skipped, so the result can be shorter than the find's; an _id
    // that is a string or ObjectId comes out as 0.
    if (bson_iter_init_find(&it, doc, "_id")) out.push_back(bson_iter_as_int64(&it));
  }
  bson_error_t err;
  int code = mongoc_cursor_error(cur.get(), &err) ? static_cast<int>(err.code) : 0;
  if (error_code) *error_code = code;
  return out;
}

void insert_json(mongoc_collection_t* coll, const std::vector<std::string>& docs) {
  for (const auto& d : docs) {
    Bson b(d);
    bson_error_t err;
    // Documents go in one at a time and in order, so those before the failing one stay in the
    // collection.
    if (!mongoc_collection_insert_one(coll, b.get(), nullptr, nullptr, &err)) {
      throw std::runtime_error(std::string("insert failed: ") + err.message);
    }
  }
}

RawConnection::RawConnection(int port) : _socket(connect_loopback(port)) {
  if (_socket == -1) throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() {
  close_socket(_socket);
}

bool RawConnection::send(const std::string& bytes) {
  return send_all(_socket, bytes.data(), bytes.size());
}

namespace {
// Reads exactly n bytes before the deadline; false on close, error or time-out.
bool read_exact(std::intptr_t socket, char* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out anew for each partial read, so a peer that trickles bytes can't
    // stretch the total limit. Less than a whole millisecond rounds down to 0 and counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    long r = receive_some(socket, p, n, static_cast<int>(left.count()));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

std::string RawConnection::receive(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string msg(16, '\0');
  if (!read_exact(_socket, msg.data(), 16, deadline)) return {};
  int32_t len;
  std::memcpy(&len, msg.data(), 4);
  // The length counts the 16-byte header too: 58 means 42 more bytes to read. A smaller value than
  // 16 would make the size below wrap around. Both reads share one deadline.
  if (len < 16) return {};
  msg.resize(static_cast<size_t>(len));
  if (!read_exact(_socket, msg.data() + 16, msg.size() - 16, deadline)) return {};
  return msg;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    long r = receive_some(_socket, buf, sizeof buf, 50);
    // Pending data is read and dropped, since the close shows up only behind it. Any result other
    // than 0 leads to another try until the deadline.
    if (r == 0) return true;
  }
  return false;
}

namespace {
void put32(std::string& s, int32_t v) {
  s.append(reinterpret_cast<const char*>(&v), 4);
}
void set_len(std::string& s) {
  auto n = static_cast<int32_t>(s.size());
  std::memcpy(s.data(), &n, 4);
}
std::string bson_bytes(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

uint32_t crc32c(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : data) {
    c ^= ch;
    // Bitwise CRC-32C with the reflected polynomial; the usual check input "123456789" gives
    // 0xE3069283.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}
}  // namespace

std::string op_msg(int32_t request_id, uint32_t flags, const bson_t* body, const std::string& sequence_id,
                   const std::vector<const Bson*>& sequence) {
  std::string m;
  // Placeholder for the total length, which set_len fills in at the end; it has to stay the first
  // four bytes.
  put32(m, 0);
  put32(m, request_id);
  put32(m, 0);
  put32(m, 2013);
  m.append(reinterpret_cast<const char*>(&flags), 4);
  m.push_back('\0');
  m += bson_bytes(body);
  if (!sequence_id.empty()) {
    std::string sec;
    put32(sec, 0);
    sec += sequence_id;
    sec.push_back('\0');
    for (const Bson* d : sequence) sec += bson_bytes(d->get());
    // The section's length covers itself, the identifier with its NUL and the documents, but not
    // the kind byte added next. For "documents" and one 14-byte document it is 4 + 10 + 14 = 28.
    // With an empty sequence_id the sequence is left out altogether.
    set_len(sec);
    m.push_back('\1');
    m += sec;
  }
  set_len(m);
  return m;
}

std::string op_query(int32_t request_id, const std::string& ns, const bson_t* query) {
  std::string m;
  put32(m, 0);
  put32(m, request_id);
  put32(m, 0);
  put32(m, 2004);
  put32(m, 0);
  m += ns;
  m.push_back('\0');
  put32(m, 0);
  // A return count of -1 asks for a single document and leaves no cursor open.
  put32(m, -1);
  m += bson_bytes(query);
  set_len(m);
  return m;
}

// Needs a message of at least 20 bytes, as op_msg builds, because the flags sit right after the
// 16-byte header. The flag and the new length must be written before the CRC is computed, since it
// covers them: a 100-byte message gets length 104 and a CRC over its first 100 bytes.
std::string with_checksum(std::string msg) {
  uint32_t flags;
  std::memcpy(&flags, msg.data() + 16, 4);
  flags |= 1;
  std::memcpy(msg.data() + 16, &flags, 4);
  auto n = static_cast<int32_t>(msg.size() + 4);
  std::memcpy(msg.data(), &n, 4);
  uint32_t crc = crc32c(msg);
  msg.append(reinterpret_cast<const char*>(&crc), 4);
  return msg;
}

}  // namespace tarnwick::dbserver::testing
