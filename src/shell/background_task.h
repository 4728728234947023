// Work the window thread owns, each on a worker thread: none outlives its owner, so quitting can stop and wait
// for every one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "shell/queue.h"
#include "shell/worker_threads.h"

namespace tarnwick {

// A named task that the window thread owns. Its body runs on a worker thread (a kept one: worker_threads.h) with
// every failure caught at the top and logged; it reads stop_requested() between units of work. Destroying the
// task asks it to stop and waits for it: no body outlives its owner. Every live task is known, so quitting the
// application can stop them all and wait for them (stop_all_tasks, all_tasks_finished).
class TaskThread {
 public:
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  virtual ~TaskThread();

  const std::string& name() const { return _name; }
  void request_stop() { _stop = true; }
  bool stop_requested() const { return _stop; }
  // The body has returned or failed.
  bool finished() const { return _finished; }
  // What ended the body early, or null.
  std::exception_ptr failure() const;
  // Waits for the body; a no-op once joined or when called from the task itself.
  void join();

 protected:
  explicit TaskThread(std::string name);
  // Starts the thread; called once by the derived class when its members are ready.
  void start(std::function<void()> body);

 private:
  std::string _name;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _finished{false};
  std::exception_ptr _failure;
  std::shared_ptr<WorkerRun> _run;
};

// A task with a queue of messages from its body to the window thread (none for a task that only works).
template <typename Message = std::monostate>
class BackgroundTask : public TaskThread {
 public:
  using Body = std::function<void(BackgroundTask&)>;

  BackgroundTask(std::string name, Body body) : TaskThread(std::move(name)) {
    start([this, body = std::move(body)] { body(*this); });
  }
  // Joined here, before the queue the body writes to goes away.
  ~BackgroundTask() override {
    request_stop();
    join();
  }

  void put(Message message) { _queue->put(std::move(message)); }
  std::optional<Message> get_nowait() { return _queue->get_nowait(); }
  bool empty() const { return _queue->empty(); }
  // Finished and every message taken: nothing more will come.
  bool done() const { return finished() && _queue->empty(); }
  // For code that writes to a shared queue of its own (the export jobs).
  const std::shared_ptr<Queue<Message>>& queue() const { return _queue; }

 private:
  std::shared_ptr<Queue<Message>> _queue = std::make_shared<Queue<Message>>();
};

// Asks every live task to stop; from now on the queue pollers stop too, so nothing new is shown while the
// application quits.
void stop_all_tasks();
// Whether stop_all_tasks has been called (until reset for the next run of a test).
bool tasks_stopping();
void reset_tasks_stopping();
// Whether every live task has finished.
bool all_tasks_finished();
// The names of the live tasks that have not finished, for the log.
std::string unfinished_task_names();

}  // namespace tarnwick
