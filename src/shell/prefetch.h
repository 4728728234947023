// Making items ahead of the one thread that takes them, on a worker of their own, never more than a few
// ahead, so memory stays flat however many items there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/worker_threads.h"

namespace tarnwick {

// Makes `count` items in order on a worker thread (a kept one: worker_threads.h), at most about `ahead` of the one
// thread that takes them with next(), so that memory stays flat however many items there are. Items given back are
// released on the worker, for items that belong to the thread that made them (pango objects belong to the thread
// that shapes with their font map); whatever is left is released once the worker is done. An error met while
// making an item is rethrown by next() in its place, and the worker stops there.
template <typename Item>
class Prefetch {
 public:
  using Make = std::function<Item(std::size_t)>;
  using Release = std::function<void(Item&)>;

  Prefetch(
      std::size_t count, std::size_t ahead, Make make, Release release = [](Item&) {})
      : _count(count), _ahead(ahead), _make(std::move(make)), _release(std::move(release)) {
    if (_count > 0) _worker = run_on_worker("prefetch", [this] { run(); });
  }
  ~Prefetch() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    if (_worker) _worker->wait();
    for (Entry& entry : _ready)
      if (!entry.error) _release(entry.item);
    for (Item& item : _returned) _release(item);
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  Item next() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_ready.empty(); });
    Entry entry = std::move(_ready.front());
    _ready.pop_front();
    const bool refill = _ready.size() == _ahead / 2;
    lock.unlock();
    if (refill) _changed.notify_all();
    if (entry.error) std::rethrow_exception(entry.error);
    return std::move(entry.item);
  }

  void give_back(Item item) {
    std::lock_guard lock(_mutex);
    _returned.push_back(std::move(item));
  }

 private:
  struct Entry {
    Item item;
    std::exception_ptr error;
  };

  void run() {
    for (std::size_t i = 0; i < _count; ++i) {
      Entry entry{};
      try {
        entry.item = _make(i);
      } catch (...) {
        entry.error = std::current_exception();
      }
      std::unique_lock lock(_mutex);
      // A full queue waits until half of it is taken, so that the threads do not wake each other for every item.
      if (_ready.size() >= _ahead) _changed.wait(lock, [this] { return _stop || _ready.size() <= _ahead / 2; });
      if (_stop) {
        lock.unlock();
        if (!entry.error) _release(entry.item);
        return;
      }
      bool failed = bool(entry.error);
      _ready.push_back(std::move(entry));
      std::vector<Item> returned;
      returned.swap(_returned);
      lock.unlock();
      _changed.notify_all();
      for (Item& item : returned) _release(item);
      if (failed) return;
    }
  }

  const std::size_t _count;
  const std::size_t _ahead;
  Make _make;
  Release _release;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Entry> _ready;
  std::vector<Item> _returned;
  bool _stop = false;
  std::shared_ptr<WorkerRun> _worker;
};

}  // namespace tarnwick
