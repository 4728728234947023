#include "shell/log.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "shell/config.h"
#include "shell/errors.h"

namespace tarnwick {

namespace {

// The mutex guards the deferred list and the creation of loggers; root does its own locking.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<std::string> deferred;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::string format_log_record(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  auto since_epoch = msg.time.time_since_epoch();
  std::time_t secs = duration_cast<seconds>(since_epoch).count();
  int millis = static_cast<int>(duration_cast<milliseconds>(since_epoch).count() % 1000);
  std::tm local = local_calendar(secs);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char ms[8];
  std::snprintf(ms, sizeof ms, ",%03d", millis);
  std::string level = level_name(msg.level);
  if (level.size() < 6) level.append(6 - level.size(), ' ');
  std::string line = std::string(stamp) + ms + " - " + level + " - ";
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  return line;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::size_t max_bytes, int backups)
    : _file(std::move(file)), _max_bytes(max_bytes), _backups(backups) {
  open();
}

RotatingFileSink::~RotatingFileSink() {
  if (_out) std::fclose(_out);
}

void RotatingFileSink::open() {
  _out = open_stream(_file, "ab");
  if (!_out) throw StartupError("无法打开日志文件 " + utf8_text(_file) + ": " + std::strerror(errno));
  std::error_code ec;
  auto size = std::filesystem::file_size(_file, ec);
  _size = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingFileSink::rotate() {
  std::fclose(_out);
  _out = nullptr;
  std::error_code ec;
  for (int i = _backups; i >= 1; --i) {
    std::filesystem::path src = i == 1 ? _file : utf8_path(utf8_text(_file) + "." + std::to_string(i - 1));
    std::filesystem::path dst = utf8_path(utf8_text(_file) + "." + std::to_string(i));
    if (std::filesystem::exists(src, ec)) std::filesystem::rename(src, dst, ec);
  }
  if (_backups == 0) std::filesystem::remove(_file, ec);
  open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = format_log_record(msg);
  if (_size > 0 && _size + line.size() >= _max_bytes) rotate();
  std::fwrite(line.data(), 1, line.size(), _out);
  std::fflush(_out);
  _size += line.size();
}

void RotatingFileSink::flush_() {
  if (_out) std::fflush(_out);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and registration share one lock because spdlog throws when a name is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.root);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void setup_logging(std::size_t max_bytes) {
  auto& r = registry();
  auto sink = std::make_shared<RotatingFileSink>(config().log_file(), max_bytes);
  r.root->set_sinks({sink});
  std::vector<std::string> deferred;
  {
    // Takes the list out under the lock and writes it after release: get_logger locks the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(r.mutex);
    deferred.swap(r.deferred);
  }
  for (const auto& line : deferred) get_logger("config")->warn(line);
}

void close_logging() {
  auto& r = registry();
  r.root->flush();
  // Dropping the last reference to the file sink closes the file. Loggers stay valid, but records
  // sent through root go nowhere until setup_logging runs again.
  r.root->set_sinks({});
}

std::string describe_exception(const std::exception& error) {
  int status = 0;
  // The exception is polymorphic, so typeid gives its dynamic type even through the base
  // reference. The demangled name is allocated with malloc and must be freed here; the raw name
  // serves if demangling fails.
  const char* mangled = typeid(error).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return type + ": " + error.what();
}

void log_exception(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                   const std::string& message, const std::exception& error) {
  logger->log(level, "{}\n{}", message, describe_exception(error));
}

void defer_log_warning(const std::string& message) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.deferred.push_back(message);
}

}  // namespace tarnwick
