/*
 * Writes timestamped lines to a file or to standard output, with server_log handing out one shared
 * instance. The mutex guards the handle and each line, so threads can log at once; while no file
 * is open, write drops the message.
 */
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "system.h"

namespace tarnwick::dbserver {

void Log::open(const std::string& path, bool append) {
  std::lock_guard g(_m);
  if (path.empty()) {
    _f = stdout;
    _own = false;
    return;
  }
  FILE* f = sys::open_file(path, append ? "a" : "w");
  if (!f) throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
  _f = f;
  _own = true;
}

void Log::close() {
  std::lock_guard g(_m);
  // Standard output is used but not owned, so it stays open.
  if (_f && _own) std::fclose(_f);
  _f = nullptr;
}

void Log::write(const char* level, const std::string& msg) {
  auto now = std::chrono::system_clock::now();
  // Split below into seconds and a rest: 1700000000123 ms prints its last three digits as .123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm = sys::utc_calendar(secs);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard g(_m);
  if (!_f) return;
  std::fprintf(_f, "%s.%03dZ %s %s\n", stamp, static_cast<int>(ms % 1000), level, msg.c_str());
  std::fflush(_f);
}

Log& server_log() {
  static Log log;
  return log;
}

}  // namespace tarnwick::dbserver
