#include "db/dbms.h"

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
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Finds only the form with the value as a separate argument, which is how spawn() passes its
// options. Gives an empty string when the option is absent or comes last.
std::string option_value(const std::vector<std::string>& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("dbms");
}

std::string without_final_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The causes our server (dbserver/server.h) tells by its exit status together with a line "cause: <word>" on
// standard error. Another program's status alone tells nothing: a real mongod uses these numbers otherwise.
struct KnownExit {
  int status;
  const char* word;
  ServerExitError::Cause cause;
  const char* message;
};
const KnownExit kKnownExits[] = {
    {3, "damaged-data-files", ServerExitError::Cause::DamagedData, "数据库文件已损坏"},
    {4, "disk-full", ServerExitError::Cause::DiskFull, DiskFullError::kMessage},
    {48, "port-in-use", ServerExitError::Cause::PortTaken, "数据库端口已被占用"},
    {100, "data-dir-in-use", ServerExitError::Cause::DataDirInUse, "数据库目录正被另一个数据库程序使用"},
};

// What the server's exit during its start means for the user. Its own words are logged by the caller; they end
// the message only where they say which file is damaged or what the program said about an unknown failure.
ServerExitError start_failure(int status, const std::string& output) {
  for (const KnownExit& known : kKnownExits) {
    if (status != known.status ||
        ("\n" + output + "\n").find(std::string("\ncause: ") + known.word + "\n") == std::string::npos)
      continue;
    if (known.cause == ServerExitError::Cause::DamagedData)
      return ServerExitError(known.cause, std::string(known.message) + ": " + output.substr(0, output.find('\n')));
    return ServerExitError(known.cause, known.message);
  }
  std::string how = status > 128  ? " (被信号 " + std::to_string(status - 128) + " 终止)"
                    : status >= 0 ? " (退出码 " + std::to_string(status) + ")"
                                  : "";
  return ServerExitError(ServerExitError::Cause::Other,
                         "数据库程序启动失败" + how + (output.empty() ? "" : ": " + output));
}

}  // namespace

// ---------------------------------------------------------------------------------------------- MongoManager

MongoManager::MongoManager(fs::path dbpath, fs::path logpath, std::string host, int port,
                           const std::string& program_name)
    : _dbpath(std::move(dbpath)), _logpath(std::move(logpath)), _host(std::move(host)), _port(port), _logger(logger()) {
  _mongod_path =
      application_dir() / "bin" / utf8_path(program_name + (this_system() == OperatingSystem::Windows ? ".exe" : ""));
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

bool MongoManager::port_in_use() const {
  return port_accepts(_host, _port);
}

pid_t MongoManager::spawn(bool with_auth, int* stderr_fd) {
  if (!fs::exists(_mongod_path)) throw FileNotFoundError("数据库程序不存在: " + utf8_text(_mongod_path));
  std::vector<std::string> args = {utf8_text(_mongod_path),
                                   "--dbpath",
                                   utf8_text(_dbpath),
                                   "--logpath",
                                   utf8_text(_logpath),
                                   "--bind_ip",
                                   _host,
                                   "--port",
                                   std::to_string(_port)};
  if (with_auth) args.push_back("--auth");
  args.push_back("--logappend");
  args.insert(args.end(), _server_options.begin(), _server_options.end());
  // What the server prints later is drained so that a full pipe can never stall it; its early errors are read.
  ChildProcess child =
      spawn_child(args, ChildOutput::Drain, ChildOutput::Pipe, "无法启动数据库程序 " + utf8_text(_mongod_path));
  *stderr_fd = child.stderr_fd;
  _stdout_drain = std::move(child.stdout_drain);
  return child.pid;
}

MongoManager::Started MongoManager::wait_started(pid_t pid, int stderr_fd, double early_exit_seconds, int* exit_status,
                                                 std::string* output) {
  auto start = Clock::now();
  while (true) {
    if (reap_child(pid, exit_status)) {
      *output = without_final_newlines(read_pipe(stderr_fd, 1.0));
      close(stderr_fd);
      _logger->error("数据库程序在启动时退出 (退出码 {}): {}", *exit_status, *output);
      return Started::Exited;
    }
    double waited = seconds_since(start);
    if (waited >= early_exit_seconds) {
      if (port_in_use()) break;
      if (waited >= early_exit_seconds + _ready_wait) {
        *output = without_final_newlines(read_pipe(stderr_fd, 0.2));
        _stderr_drain = drain_pipe(stderr_fd);
        return Started::TimedOut;
      }
    }
    // A refused connection returns at once; a short breath keeps the loop from spinning a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What the server prints from now on is drained so that a full pipe can never stall it.
  _stderr_drain = drain_pipe(stderr_fd);
  return Started::Ready;
}

void MongoManager::provision_if_new() {
  std::error_code ec;
  if (!fs::is_empty(_dbpath, ec) || ec) return;
  _logger->info("正在初始化数据库目录 {}", utf8_text(_dbpath));
  int err_fd = -1;
  pid_t pid = spawn(false, &err_fd);
  // A failed provisioning leaves the directory empty, so that the next start provisions it again.
  auto empty_directory = [&] {
    for (const auto& entry : fs::directory_iterator(_dbpath, ec)) fs::remove_all(entry.path(), ec);
  };
  auto fail = [&](const std::string& why) {
    end_child(pid, 0, 2);
    empty_directory();
    throw DatabaseError("数据库初始化失败: " + why);
  };
  int status = -1;
  std::string output;
  Started started = wait_started(pid, err_fd, 0, &status, &output);
  if (started == Started::Exited) {
    empty_directory();
    ServerExitError failure = start_failure(status, output);
    if (failure.cause() == ServerExitError::Cause::Other) throw DatabaseError("数据库初始化失败: " + output);
    throw failure;
  }
  if (started == Started::TimedOut) fail("数据库没有在规定时间内就绪");

  init_driver();
  std::string uri = "mongodb://" + _host + ":" + std::to_string(_port) + "/?directConnection=true";
  bson_error_t error;
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  if (!c) fail("无效的连接地址");
  Json cmd = {{"createUser", "zsxq"},
              {"pwd", config().db_password},
              {"roles", Json::array({Json{{"role", "readWrite"}, {"db", config().db_name}}})}};
  auto command = to_bson(cmd);
  bool ok = run_driver_call(
      [&](bson_t* reply, bson_error_t* e) {
        return mongoc_client_command_simple(c, config().db_name.c_str(), command.get(), nullptr, reply, e);
      },
      error);
  mongoc_client_destroy(c);
  if (!ok) fail(redact_secrets(error.message));

  end_child(pid, 5, 2);
  _logger->info("数据库目录初始化完成");
}

// A server that a crashed run of ours left behind: the data directory's lock file names a live process
// whose command line serves this data directory, on whichever port that run took. Anything else is not ours.
pid_t MongoManager::left_behind_server() const {
  std::ifstream lock(_dbpath / "mongod.lock");
  long pid = 0;
  if (!(lock >> pid) || pid <= 0 || pid == _process || !process_running(static_cast<pid_t>(pid))) return -1;
  auto args = process_arguments(static_cast<pid_t>(pid));
  fs::path served = utf8_path(option_value(args, "--dbpath"));
  if (served.empty()) return -1;
  if (served.is_relative()) served = fs::path("/proc/" + std::to_string(pid) + "/cwd") / served;
  std::error_code ec;
  if (!fs::equivalent(served, _dbpath, ec)) return -1;
  return static_cast<pid_t>(pid);
}

std::optional<int> MongoManager::running_server_port() const {
  const pid_t pid = left_behind_server();
  if (pid <= 0) return std::nullopt;
  try {
    const int port = std::stoi(option_value(process_arguments(pid), "--port"));
    if (port > 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void MongoManager::stop_left_behind_server() {
  pid_t pid = left_behind_server();
  if (pid <= 0) return;
  if (!end_process(pid, 5, 2)) return;  // the port check below reports it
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
  if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  // A single-threaded client tries each host once, so an unreachable deployment is told at once.
  mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!c) throw DatabaseError(redact_secrets(std::string("数据库地址无效: ") + error.message));
  auto ping = to_bson(Json{{"ping", 1}});
  bool ok = run_driver_call(
      [&](bson_t* reply, bson_error_t* e) {
        return mongoc_client_command_simple(c, "admin", ping.get(), nullptr, reply, e);
      },
      error);
  mongoc_client_destroy(c);
  if (!ok) {
    bool refused_login = error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    std::string what = refused_login ? "数据库登录失败 " : "无法连接数据库 ";
    throw DatabaseError(redact_secrets(what + hosts + ": " + error.message));
  }
}

// Each user of a computer runs a server of their own. When another user's holds our port, this run takes a free
// one, unless the installation fixed the port.
void MongoManager::move_off_taken_port() {
  if (!config().db_port_fixed && port_listener(_port) == PortListener::OtherUsers) {
    int taken = _port;
    _port = pick_loopback_port();
    config().db_port = _port;
    reconnect();
    _logger->info("数据库端口 {} 已被其他用户的程序占用，本次运行使用端口 {}", taken, _port);
    return;
  }
  _logger->error("数据库端口已被其他程序占用，无法启动服务器");
  throw DatabaseError("数据库端口已被占用");
}

fs::path MongoManager::damaged_files_folder() const {
  std::string stem = utf8_text(_dbpath.filename()) + ".损坏-" + format_datetime_3(QDateTime::currentDateTimeUtc());
  fs::path folder = _dbpath.parent_path() / utf8_path(stem);
  for (int n = 2; fs::exists(fs::symlink_status(folder)); ++n)
    folder = _dbpath.parent_path() / utf8_path(stem + "-" + std::to_string(n));
  return folder;
}

fs::path MongoManager::set_aside_damaged_files() {
  if (_process > 0) stop();  // the server that found the damage has ended; nothing may hold the files
  fs::path folder = damaged_files_folder();
  fs::rename(_dbpath, folder);
  fs::create_directories(_dbpath);
  _logger->warn("损坏的数据库文件已移到 {}，将以空的存档启动", utf8_text(folder));
  return folder;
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
  stop_left_behind_server();
  if (port_in_use()) move_off_taken_port();
  fs::create_directories(_dbpath);
  if (_logpath.has_parent_path()) fs::create_directories(_logpath.parent_path());
  if (_process > 0) return;
  _logger->info("正在启动数据库");
  provision_if_new();

  int err_fd = -1;
  _process = spawn(true, &err_fd);
  _reaped = false;
  int status = -1;
  std::string output;
  Started started = wait_started(_process, err_fd, _early_exit_wait, &status, &output);
  if (started == Started::Exited) {
    _reaped = true;
    throw start_failure(status, output);
  }
  if (started == Started::TimedOut) throw DatabaseError("数据库启动超时: " + output);
  try {
    ensure_indexes();
  } catch (const OperationFailure& e) {
    throw DatabaseError(redact_secrets(std::string("数据库操作错误: ") + e.what()));
  }
  _start_watching();
}

void MongoManager::stop() {
  _stop_watching();
  _stop_server();
}

void MongoManager::_stop_server() {
  if (_process <= 0) {
    if (external()) return;  // the deployment is not ours to stop
    _logger->warn("数据库未在运行");
    return;
  }
  pid_t pid = _process;
  bool reaped = _reaped;
  _process = -1;
  _reaped = false;
  try {
    if (!reaped) {
      ChildEnd end = ChildEnd::Exited;
      try {
        end = end_child(pid, 5, 2, [&] { _logger->warn("数据库未能正常终止，正在强制关闭"); });
      } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "无法结束数据库进程");
      }
      if (end == ChildEnd::Running) throw std::runtime_error("数据库进程 " + std::to_string(pid) + " 没有结束");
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

}  // namespace tarnwick
