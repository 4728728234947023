// The window thread's side of a worker's queue: a timer that drains it and stops by itself when the
// application quits.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace tarnwick {

// Drains a worker's queue on the window thread: every 100 ms it calls `poll`, which takes what is waiting and
// answers whether to keep polling. It stops by itself once every task has been asked to stop (the application
// is quitting), so nothing new is shown then. Belongs to the page that owns the work.
class QueuePoller : public QObject {
 public:
  static constexpr int interval_ms = 100;

  explicit QueuePoller(QObject* parent = nullptr);

  // Starts (or restarts with a new `poll`) and runs the first poll at the next interval.
  void start(std::function<bool()> poll);
  void stop();
  bool active() const { return _timer.isActive(); }

 private:
  void _tick();

  QTimer _timer;
  std::function<bool()> _poll;
  unsigned _generation = 0;
};

}  // namespace tarnwick
