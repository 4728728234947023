#include "shell/worker_threads.h"

#include <memory>
#include <vector>

#include "platform/processes.h"

namespace tarnwick {

void WorkerRun::wait() {
  std::unique_lock lock(_mutex);
  if (_thread == std::this_thread::get_id()) return;
  _ended.wait(lock, [this] { return _done; });
}

class WorkerPool {
 public:
  // The program's end: every worker is told to stop, and each finishes the body it runs before it is joined.
  ~WorkerPool() {
    {
      std::lock_guard lock(_mutex);
      for (auto& worker : _workers) {
        std::lock_guard job_lock(worker->mutex);
        worker->stop = true;
        worker->wake.notify_one();
      }
    }
    for (auto& worker : _workers) worker->thread.join();
  }

  std::shared_ptr<WorkerRun> run(const std::string& name, std::function<void()> body) {
    auto run = std::make_shared<WorkerRun>();
    std::lock_guard lock(_mutex);
    Worker* worker = nullptr;
    if (!_idle.empty()) {
      worker = _idle.back();
      _idle.pop_back();
    } else {
      worker = _workers.emplace_back(std::make_unique<Worker>()).get();
      worker->thread = std::thread([this, worker] { serve(*worker); });
    }
    {
      std::lock_guard job_lock(worker->mutex);
      worker->name = name;
      worker->body = std::move(body);
      worker->run = run;
    }
    worker->wake.notify_one();
    return run;
  }

 private:
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string name;
    std::function<void()> body;
    std::shared_ptr<WorkerRun> run;
  };

  void serve(Worker& worker) {
    for (;;) {
      std::function<void()> body;
      std::shared_ptr<WorkerRun> run;
      {
        std::unique_lock lock(worker.mutex);
        worker.wake.wait(lock, [&] { return worker.run != nullptr || worker.stop; });
        if (!worker.run) return;
        body = std::move(worker.body);
        worker.body = nullptr;
        run = std::move(worker.run);
        name_this_thread(worker.name);
      }
      {
        std::lock_guard lock(run->_mutex);
        run->_thread = std::this_thread::get_id();
      }
      body();
      body = nullptr;  // what the body captured goes before its run is done, as it would with its thread
      {
        std::lock_guard lock(run->_mutex);
        run->_done = true;
        run->_thread = {};
      }
      run->_ended.notify_all();
      run.reset();
      name_this_thread("idle worker");
      std::lock_guard lock(_mutex);
      _idle.push_back(&worker);
    }
  }

  std::mutex _mutex;
  std::vector<std::unique_ptr<Worker>> _workers;  // every thread started, owned and joined here
  std::vector<Worker*> _idle;
};

std::shared_ptr<WorkerRun> run_on_worker(const std::string& name, std::function<void()> body) {
  // Ends with the program, after main has returned and every task has been joined by its owner.
  static WorkerPool pool;
  return pool.run(name, std::move(body));
}

}  // namespace tarnwick
