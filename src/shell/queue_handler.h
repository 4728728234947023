// The log records of a worker handed unformatted to a queue the window thread drains, so logging threads
// never wait for the screen.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "shell/queue.h"

namespace tarnwick {

// One log record as a logger emitted it, before any formatting.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level = spdlog::level::info;
  // The message; the details of a failure, when the record carries them, follow on the next lines.
  std::string message;
};

// A log handler that hands every record it receives, unformatted, to a queue that the window thread drains.
// It never formats and never waits for the reader: logging threads only take the queue's short lock.
class QueueHandler : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit QueueHandler(std::shared_ptr<Queue<LogRecord>> queue);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<Queue<LogRecord>> _queue;
};

}  // namespace tarnwick
