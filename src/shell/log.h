// The application log: one rotating file in one line format, and named loggers that every module takes its
// logger from.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace tarnwick {

// One line of the application log: "2024-01-02 03:04:05,678 - INFO   - message".
std::string format_log_record(const spdlog::details::log_msg& msg);
// The level name as the log writes it: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string level_name(spdlog::level::level_enum level);

// A size-rotating file: the record that would make the file reach max_bytes starts a fresh file,
// the old ones move to .1 and .2 (at most `backups` of them).
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path file, std::size_t max_bytes = 104857600, int backups = 2);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  void open();

  std::filesystem::path _file;
  std::size_t _max_bytes;
  int _backups;
  std::FILE* _out = nullptr;
  std::size_t _size = 0;
};

// The logger of one module. All module loggers share the application's sinks;
// a module may add sinks of its own (the download page's log box).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Installs the rotating application log at config().log_file(); replaces the file sink of an earlier call.
void setup_logging(std::size_t max_bytes = 104857600);
// Closes and detaches the application log (the workspace move reopens it afterwards).
void close_logging();

// Logs a message followed by the exception's type and text on the next line.
void log_exception(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                   const std::string& message, const std::exception& error);
std::string describe_exception(const std::exception& error);

// A warning found before logging is installed (a broken settings file); written once setup_logging runs.
void defer_log_warning(const std::string& message);

}  // namespace tarnwick
