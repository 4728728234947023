// Threads that run one body after another and are kept for the next instead of ending. A thread that ends runs
// the destructors of its thread-local objects, and with the Windows build's runtime those of Qt's libraries can
// read memory already given back: Qt's regular expressions keep a matching stack per thread, and a worker that
// matched a long text and then ended took the program down. Kept threads end only with the program, when their
// pool stops and joins them, which also saves starting one per task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {

// One body's run on a kept thread.
class WorkerRun {
 public:
  // Until the body has returned and what it captured is destroyed. A no-op on the body's own thread.
  void wait();

 private:
  friend class WorkerPool;
  std::mutex _mutex;
  std::condition_variable _ended;
  bool _done = false;
  std::thread::id _thread;
};

// Runs the body on an idle kept thread, or on a new one when none is idle, named `name` while it runs.
std::shared_ptr<WorkerRun> run_on_worker(const std::string& name, std::function<void()> body);

}  // namespace tarnwick
