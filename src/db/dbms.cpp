/*
 * Runs the local database server as a child process, or connects to an external deployment, and
 * hands out pooled driver connections to it. MongoManager::start() clears a left-behind server,
 * checks the port, provisions an empty data directory, spawns the server with authentication and
 * creates the indexes; for an external deployment it only pings and creates the indexes. A Lease
 * borrows a connection from the process-wide Client for as long as it lives. Stopping the server
 * replaces that Client, since its connections lead to a server that has ended. Messages that may
 * quote a connection string pass through redact_secrets before they are thrown.
 */
#include "db/dbms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "db/bson_codec.h"
#include "db/errors.h"
#include "db/schemas.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"

extern char** environ;

namespace tarnwick {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void init_driver() {
  // mongoc_init must run before other driver calls, and each entry point that may come first calls
  // this, so the once_flag makes repeated calls harmless.
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines would go to the terminal; ours go to the application log instead.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads what a pipe holds until its writer closes it or the deadline passes.
std::string read_all(int fd, double seconds) {
  std::string out;
  auto start = Clock::now();
  char buf[4096];
  while (seconds_since(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the deadline be checked even when the writer stays open and
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Does not block: waitpid returns 0 while the child runs. ECHILD means there is no such child left
// to collect, which counts as ended as well.
bool reap(pid_t pid, int* status) {
  pid_t r = waitpid(pid, status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool wait_exit(pid_t pid, double seconds) {
  auto start = Clock::now();
  int status = 0;
  while (true) {
    // Tested before the deadline, so even a wait of 0 seconds notices a child that has already
    // ended.
    if (reap(pid, &status)) return true;
    if (seconds_since(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Alive and not a zombie: a left-behind server adopted by a parent that has not reaped it yet is gone.
bool process_alive(pid_t pid) {
  // Signal 0 only probes for existence. EPERM means the process exists but belongs to another
  // user, so it counts as alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may contain some itself, hence the search from the
  // back. In "42 (mongod) Z 1" the last one is at index 10 and the state letter at 12. When the
  // file cannot be read, the process is taken to be alive.
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// Waits for a process that is not our child to end.
bool wait_gone(pid_t pid, double seconds) {
  auto start = Clock::now();
  while (process_alive(pid)) {
    if (seconds_since(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Arguments in this file are separated by zero bytes. The result is empty when the process is gone
// or its entry cannot be read.
std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Finds only the form with the value as a separate argument, which is how spawn() passes its
// options. Gives an empty string when the option is absent or comes last.
std::string option_value(const std::vector<std::string>& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  // An empty pattern matches everywhere and the loop would never end. This happens in practice
  // when redact_secrets is given an empty password.
  if (what.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("dbms");
}

std::mutex& client_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold client_mutex() while they read or replace the pointer. They hand out copies, which
// stay valid after the lock is released.
std::shared_ptr<Client>& shared_client() {
  static std::shared_ptr<Client> c;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- MongoManager

MongoManager::MongoManager(fs::path dbpath, fs::path logpath, std::string host, int port,
                           const std::string& program_name)
    : _dbpath(std::move(dbpath)), _logpath(std::move(logpath)), _host(std::move(host)), _port(port), _logger(logger()) {
#if defined(_WIN32)
  _mongod_path = application_dir() / "bin" / (program_name + ".exe");
#else
  _mongod_path = application_dir() / "bin" / program_name;
#endif
}

// stop() can throw, and an exception that leaves a destructor ends the program, so it is swallowed
// here. stop() has logged it by then.
MongoManager::~MongoManager() {
  try {
    stop();
  } catch (...) {
  }
}

bool MongoManager::external() const {
  return config().external_database();
}

// The first wait is how long start() watches a new server for an immediate exit, the second how
// long it waits for the port to accept connections.
void MongoManager::set_waits(double early_exit_seconds, double ready_seconds) {
  _early_exit_wait = early_exit_seconds;
  _ready_wait = ready_seconds;
}

// Only the next start uses the new paths; a running server keeps the ones it was spawned with.
void MongoManager::update_environment(fs::path dbpath, fs::path logpath) {
  _dbpath = std::move(dbpath);
  _logpath = std::move(logpath);
}

// Tries a real TCP connection, so the same test tells start() that the port is taken and
// wait_ready() that the server is accepting. A socket that cannot be created counts as not in use.
bool MongoManager::port_in_use() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(_port));
  inet_pton(AF_INET, _host.c_str(), &addr.sin_addr);
  bool accepted = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A socket also becomes writable when its connection attempt fails, so SO_ERROR decides
    // between the two. No answer within a second counts as free.
    if (poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      accepted = err == 0;
    }
  }
  close(fd);
  return accepted;
}

bool MongoManager::wait_ready(double seconds) const {
  auto start = Clock::now();
  while (true) {
    if (port_in_use()) return true;
    if (seconds_since(start) >= seconds) return false;
    // A refused connection returns at once; a short breath keeps the loop from spinning a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts the server and returns its pid without waiting for it to be ready. The caller takes over
// *stderr_fd and must read or close it, whereas standard output is drained here.
pid_t MongoManager::spawn(bool with_auth, int* stderr_fd) {
  if (!fs::exists(_mongod_path)) throw FileNotFoundError("数据库程序不存在: " + _mongod_path.string());
  std::vector<std::string> args = {
      _mongod_path.string(), "--dbpath", _dbpath.string(), "--logpath",          _logpath.string(),
      "--bind_ip",           _host,      "--port",         std::to_string(_port)};
  if (with_auth) args.push_back("--auth");
  args.push_back("--logappend");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the process has
  // been spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2 as descriptors 1 and 2, so end of
  // file arrives once the server's own output is closed.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed, or the reading side would never see end of file after
  // the server exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number directly and does not promise to set errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "无法启动数据库程序 " + _mongod_path.string());
  }
  // Whatever the server prints later is drained so that a full pipe can never stall it.
  std::thread([fd = out_pipe[0]] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  *stderr_fd = err_pipe[0];
  return pid;
}

// Watches the new server for _early_exit_wait seconds. If it ends in that time its error output is
// returned for the message in start(); otherwise the result is empty and a detached thread takes
// over the pipe.
std::string MongoManager::wait_early_exit(int stderr_fd) {
  auto start = Clock::now();
  int status = 0;
  std::string output;
  while (seconds_since(start) < _early_exit_wait) {
    if (reap(_process, &status)) {
      // The pid is free for reuse once the child is collected, so stop() must know not to signal
      // it.
      _reaped = true;
      output = read_all(stderr_fd, 1.0);
      close(stderr_fd);
      return output;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([fd = stderr_fd] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  return output;
}

void MongoManager::provision_if_new() {
  std::error_code ec;
  // Only an existing, empty directory is provisioned. One with content already has its account,
  // and an error while looking leaves it alone.
  if (!fs::is_empty(_dbpath, ec) || ec) return;
  _logger->info("正在初始化数据库目录 {}", _dbpath.string());
  int err_fd = -1;
  // Runs without --auth because the account that could log in does not exist yet. start() launches
  // the server again with --auth afterwards.
  pid_t pid = spawn(false, &err_fd);
  // Always throws, so the code after a failed check is not reached. It ends the server first,
  // since the directory can only be emptied once nothing writes to it.
  auto fail = [&](const std::string& why) {
    kill(pid, SIGKILL);
    wait_exit(pid, 2);
    // Leave the directory empty so that the next start provisions it again.
    for (const auto& entry : fs::directory_iterator(_dbpath, ec)) fs::remove_all(entry.path(), ec);
    throw DatabaseError("数据库初始化失败: " + why);
  };
  auto start = Clock::now();
  bool ready = false;
  while (seconds_since(start) < _ready_wait) {
    int status = 0;
    // The server ended by itself and is already collected, so this path cleans up on its own
    // instead of calling fail, which would signal a stale pid.
    if (reap(pid, &status)) {
      std::string output = read_all(err_fd, 1.0);
      close(err_fd);
      for (const auto& entry : fs::directory_iterator(_dbpath, ec)) fs::remove_all(entry.path(), ec);
      throw DatabaseError("数据库初始化失败: " + output);
    }
    if (port_in_use()) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(err_fd);
  if (!ready) fail("数据库没有在规定时间内就绪");

  init_driver();
  std::string uri = "mongodb://" + _host + ":" + std::to_string(_port) + "/?directConnection=true";
  bson_error_t error;
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  if (!c) fail("无效的连接地址");
  Json cmd = {{"createUser", "zsxq"},
              {"pwd", config().db_password},
              {"roles", Json::array({Json{{"role", "readWrite"}, {"db", config().db_name}}})}};
  auto command = to_bson(cmd);
  bson_t reply;
  bool ok = mongoc_client_command_simple(c, config().db_name.c_str(), command.get(), nullptr, &reply, &error);
  // The driver initialises the reply even when the command fails, so it is released before the
  // result is looked at.
  bson_destroy(&reply);
  mongoc_client_destroy(c);
  if (!ok) fail(redact_secrets(error.message));

  kill(pid, SIGTERM);
  // The wait is needed because the authenticated server uses the same directory and port next.
  // SIGKILL follows if five seconds are not enough.
  if (!wait_exit(pid, 5)) {
    kill(pid, SIGKILL);
    wait_exit(pid, 2);
  }
  _logger->info("数据库目录初始化完成");
}

// A server that a crashed run of ours left behind: the data directory's lock file names a live process
// whose command line serves this data directory on this port. Anything else on the port is not ours.
pid_t MongoManager::left_behind_server() const {
  std::ifstream lock(_dbpath / "mongod.lock");
  long pid = 0;
  // An empty or missing lock file fails the read, which means that no server was left behind. Our
  // own child is excluded, so it is never mistaken for a stray.
  if (!(lock >> pid) || pid <= 0 || pid == _process || !process_alive(static_cast<pid_t>(pid))) return -1;
  auto args = command_line(static_cast<pid_t>(pid));
  if (option_value(args, "--port") != std::to_string(_port)) return -1;
  fs::path served = option_value(args, "--dbpath");
  if (served.empty()) return -1;
  // A relative path counts from that process's working directory and not ours, and its cwd link in
  // /proc leads there.
  if (served.is_relative()) served = fs::path("/proc/" + std::to_string(pid) + "/cwd") / served;
  std::error_code ec;
  // equivalent compares the directories themselves and not their spelling, so a symbolic link to
  // the same place still matches. A path that cannot be examined does not match.
  if (!fs::equivalent(served, _dbpath, ec)) return -1;
  return static_cast<pid_t>(pid);
}

void MongoManager::stop_left_behind_server() {
  pid_t pid = left_behind_server();
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // waitpid works only for our own children, so the process is watched through process_alive
  // instead.
  if (!wait_gone(pid, 5)) {
    kill(pid, SIGKILL);
    if (!wait_gone(pid, 2)) return;  // the port check below reports it
  }
  _logger->info("已停止上次运行遗留的数据库进程 (pid {})", pid);
}

void MongoManager::connect_external() {
  std::string uri_text = config().db_uri();
  std::string hosts = deployment_hosts(uri_text);
  _logger->info("正在连接数据库 {}", hosts);
  init_driver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (!uri) throw DatabaseError(redact_secrets(std::string("数据库地址无效: ") + error.message));
  // The timeout is a default; a value in the connection string wins.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  // A single-threaded client tries each host once, so an unreachable deployment is told at once.
  mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!c) throw DatabaseError(redact_secrets(std::string("数据库地址无效: ") + error.message));
  // Creating a client does not contact the server yet. The ping does, so a wrong address or
  // password shows up here.
  auto ping = to_bson(Json{{"ping", 1}});
  bson_t reply;
  bool ok = mongoc_client_command_simple(c, "admin", ping.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  mongoc_client_destroy(c);
  if (!ok) {
    // Tells a refused login from an unreachable host, because the user has to correct different
    // settings.
    bool refused_login = error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    std::string what = refused_login ? "数据库登录失败 " : "无法连接数据库 ";
    throw DatabaseError(redact_secrets(what + hosts + ": " + error.message));
  }
}

void MongoManager::start() {
  if (external()) {
    connect_external();
    try {
      ensure_indexes();
    } catch (const OperationFailure& e) {
      throw DatabaseError(redact_secrets(std::string("数据库操作错误: ") + e.what()));
    }
    return;
  }
  // Must come before the port check, which would otherwise report our own stray server as a
  // foreign program.
  stop_left_behind_server();
  if (port_in_use()) {
    _logger->error("数据库端口已被其他程序占用，无法启动服务器");
    throw DatabaseError("数据库端口已被占用");
  }
  fs::create_directories(_dbpath);
  if (_logpath.has_parent_path()) fs::create_directories(_logpath.parent_path());
  if (_process > 0) return;
  _logger->info("正在启动数据库");
  provision_if_new();

  int err_fd = -1;
  _process = spawn(true, &err_fd);
  _reaped = false;
  // An early exit does not throw by itself. Its output is kept and, if the port then never opens,
  // becomes part of the timeout message.
  std::string output = wait_early_exit(err_fd);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (!wait_ready(_ready_wait)) throw DatabaseError("数据库启动超时: " + output);
  try {
    ensure_indexes();
  } catch (const OperationFailure& e) {
    throw DatabaseError(redact_secrets(std::string("数据库操作错误: ") + e.what()));
  }
}

void MongoManager::stop() {
  if (_process <= 0) {
    if (external()) return;  // the deployment is not ours to stop
    _logger->warn("数据库未在运行");
    return;
  }
  pid_t pid = _process;
  bool reaped = _reaped;
  // Cleared before anything can throw, so a second stop(), such as the one from the destructor,
  // does not signal the same pid again.
  _process = -1;
  _reaped = false;
  try {
    if (!reaped) {
      // ESRCH means the process is already gone, which is the wanted outcome.
      if (kill(pid, SIGTERM) != 0 && errno != ESRCH)
        throw std::system_error(errno, std::generic_category(), "无法结束数据库进程");
      if (!wait_exit(pid, 5)) {
        _logger->warn("数据库未能正常终止，正在强制关闭");
        kill(pid, SIGKILL);
        if (!wait_exit(pid, 2)) throw std::runtime_error("数据库进程 " + std::to_string(pid) + " 没有结束");
      }
    }
    _logger->info("数据库已停止");
    // Pooled connections to the ended server are dead; the next operation must not pick one up.
    drop_client_connections();
  } catch (const std::exception& e) {
    std::string text = std::string("停止数据库时发生错误: ") + e.what();
    _logger->error(text);
    throw DatabaseError(text);
  }
}

namespace {
std::unique_ptr<MongoManager>& dbm_instance() {
  static std::unique_ptr<MongoManager> instance;
  return instance;
}
}  // namespace

MongoManager& dbm() {
  auto& instance = dbm_instance();
  if (!instance) reset_dbm();
  return *instance;
}

void reset_dbm() {
  const Config& c = config();
  // The new manager is built first; the assignment then destroys the old one, whose destructor
  // stops its server. References obtained from dbm() earlier are invalid afterwards.
  dbm_instance() = std::make_unique<MongoManager>(c.db_dir(), c.db_log_file(), c.db_host, c.db_port, "mongod");
}

// ---------------------------------------------------------------------------------------------- client

Client::Client(const std::string& uri_text) {
  init_driver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (!uri) throw DatabaseError(redact_secrets(std::string("无效的数据库地址: ") + error.message));
  if (config().external_database()) {
    // A replica set, a sharded cluster or a hosted service: its members are discovered, and the
    // connection string's own options win.
    if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
    if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  } else {
    // The local server stands alone, so discovery of other members is skipped and the timeouts are
    // fixed whatever the string says.
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  }
  const char* db = mongoc_uri_get_database(uri);
  // The name is copied here because db points into uri, which is destroyed below. A string without
  // a database falls back to the configured name.
  db_name_ = db ? db : config().db_name;
  pool_ = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  if (!pool_) throw DatabaseError("无法创建数据库连接池");
  // Version 2 reports server errors under MONGOC_ERROR_SERVER, which raise_driver_error relies on.
  // It has to be set before the first client is popped.
  mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
}

Client::~Client() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

// client_ is taken from owner_'s pool, so owner_ has to be declared first in the class. Holding
// the shared pointer keeps the pool alive even if the shared client is replaced meanwhile. The pop
// blocks while all of the pool's connections are lent out.
Lease::Lease() : owner_(client()), client_(mongoc_client_pool_pop(owner_->pool())) {}

Lease::~Lease() {
  mongoc_client_pool_push(owner_->pool(), client_);
}

// The caller owns the returned handle and must destroy it before the lease ends, since it uses the
// leased connection.
mongoc_collection_t* Lease::collection(const std::string& name) const {
  return mongoc_client_get_collection(client_, owner_->db_name().c_str(), name.c_str());
}

// Never returns. An answer from the server, a refused login included, becomes an OperationFailure
// with its code; anything else, such as a timeout, becomes a ConnectionFailure.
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

std::string redact_secrets(std::string text) {
  const Config& c = config();
  // The password can show up raw or percent-encoded, depending on whether a message quotes it or
  // the connection string, so both forms are masked.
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

// Gives only host names and ports for messages, for example "a:27017,b:27018", or the single
// service name of an SRV address. An invalid address yields a fixed text instead of an exception.
std::string deployment_hosts(const std::string& uri_text) {
  init_driver();
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), nullptr);
  if (!uri) return "(无效的数据库地址)";
  std::string hosts;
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
  // Does nothing when no client was made yet. Leases still in use keep the old pool alive until
  // they end.
  if (shared_client()) shared_client() = connect();
}

void reconnect() {
  // Connecting before taking the lock keeps other threads from waiting, and a failure leaves the
  // current client in place.
  auto fresh = connect();
  std::lock_guard lock(client_mutex());
  shared_client() = fresh;
}

// Creates the client on first use. The lock covers both the test and the creation, so two threads
// cannot build two pools.
std::shared_ptr<Client> client() {
  std::lock_guard lock(client_mutex());
  if (!shared_client()) shared_client() = connect();
  return shared_client();
}

// False covers an unreachable server as well as a refused ping. A client that cannot be created at
// all throws instead.
bool is_server_alive() {
  Lease lease;
  auto ping = to_bson(Json{{"ping", 1}});
  bson_error_t error;
  bson_t reply;
  bool ok = mongoc_client_command_simple(lease.get(), "admin", ping.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  return ok;
}

// Runs at each start; the server leaves an index alone that already exists with the same
// definition.
void ensure_indexes() {
  Lease lease;
  for (const auto& schema : collection_schemas()) {
    Json indexes = Json::array();
    for (const auto& index : schema.indexes) {
      // Ascending on a single field: "user_id" gives the key {"user_id": 1} and the name
      // "user_id_1".
      Json spec = {{"key", {{index.field, 1}}}, {"name", index.field + "_1"}};
      if (index.unique) spec["unique"] = true;
      indexes.push_back(spec);
    }
    auto command = to_bson(Json{{"createIndexes", schema.name}, {"indexes", indexes}});
    bson_error_t error;
    bson_t reply;
    mongoc_database_t* db = mongoc_client_get_database(lease.get(), client()->db_name().c_str());
    bool ok = mongoc_database_write_command_with_opts(db, command.get(), nullptr, &reply, &error);
    mongoc_database_destroy(db);
    if (!ok) {
      // raise_driver_error throws past any later cleanup, so the reply moves into an owner that
      // frees it during unwinding.
      BsonPtr copy(bson_copy(&reply));
      bson_destroy(&reply);
      raise_driver_error(error, copy.get());
    }
    bson_destroy(&reply);
  }
}

}  // namespace tarnwick
