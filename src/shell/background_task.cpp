#include "shell/background_task.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "shell/log.h"

namespace tarnwick {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<TaskThread*> tasks;
  std::atomic<bool> stopping{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

TaskThread::TaskThread(std::string name) : _name(std::move(name)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.tasks.push_back(this);
}

TaskThread::~TaskThread() {
  request_stop();
  join();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.tasks.erase(std::remove(r.tasks.begin(), r.tasks.end(), this), r.tasks.end());
}

std::exception_ptr TaskThread::failure() const {
  // Written by the thread before it sets `_finished`, so it is complete once that reads true.
  return _finished ? _failure : nullptr;
}

void TaskThread::join() {
  if (_run) _run->wait();
}

void TaskThread::start(std::function<void()> body) {
  // A task stopped before it began still runs its body, which sees the flag at once.
  if (tasks_stopping()) request_stop();
  _run = run_on_worker(_name, [this, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      _failure = std::current_exception();
      log_exception(get_logger("task"), spdlog::level::err, "后台任务 " + _name + " 失败", e);
    } catch (...) {
      _failure = std::current_exception();
      get_logger("task")->error("后台任务 {} 失败: 未知错误", _name);
    }
    _finished = true;
  });
}

void stop_all_tasks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stopping = true;
  for (TaskThread* task : r.tasks) task->request_stop();
}

bool tasks_stopping() {
  return registry().stopping;
}

void reset_tasks_stopping() {
  registry().stopping = false;
}

bool all_tasks_finished() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return std::all_of(r.tasks.begin(), r.tasks.end(), [](TaskThread* task) { return task->finished(); });
}

std::string unfinished_task_names() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::string names;
  for (TaskThread* task : r.tasks) {
    if (task->finished()) continue;
    if (!names.empty()) names += ", ";
    names += task->name();
  }
  return names;
}

}  // namespace tarnwick
