#include "shell/queue_handler.h"

namespace tarnwick {

QueueHandler::QueueHandler(std::shared_ptr<Queue<LogRecord>> queue) : _queue(std::move(queue)) {}

void QueueHandler::sink_it_(const spdlog::details::log_msg& msg) {
  // The payload is a view into the logger's buffer: the record keeps its own copy.
  _queue->put(LogRecord{msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

}  // namespace tarnwick
