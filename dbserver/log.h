// The server's log file: one line per event with a UTC timestamp.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace tarnwick::dbserver {

class Log {
 public:
  // An empty path logs to standard output. Throws std::runtime_error when the file cannot be opened.
  void open(const std::string& path, bool append);
  void close();
  void info(const std::string& msg) { write("I", msg); }
  void warn(const std::string& msg) { write("W", msg); }
  void error(const std::string& msg) { write("E", msg); }

 private:
  void write(const char* level, const std::string& msg);
  std::mutex _m;
  FILE* _f = nullptr;
  bool _own = false;
};

Log& server_log();

}  // namespace tarnwick::dbserver
