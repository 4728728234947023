#include "shell/queue_poller.h"

#include <utility>

#include "shell/background_task.h"

namespace tarnwick {

QueuePoller::QueuePoller(QObject* parent) : QObject(parent) {
  _timer.setInterval(interval_ms);
  connect(&_timer, &QTimer::timeout, this, &QueuePoller::_tick);
}

void QueuePoller::start(std::function<bool()> poll) {
  _poll = std::move(poll);
  ++_generation;
  if (!_timer.isActive()) _timer.start();
}

void QueuePoller::stop() {
  _timer.stop();
}

void QueuePoller::_tick() {
  if (tasks_stopping()) {
    stop();
    return;
  }
  // The poll may stop or restart this poller; it runs on a copy, and a restart inside it keeps the timer going.
  auto poll = _poll;
  const unsigned generation = _generation;
  if (poll && !poll() && generation == _generation) stop();
}

}  // namespace tarnwick
