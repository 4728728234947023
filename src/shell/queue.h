// How a worker's results reach its page: through a queue, never by touching a widget from the worker.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

namespace tarnwick {

// A small thread-safe FIFO: workers put, the owning page drains it from a timer on the window thread.
template <typename T>
class Queue {
 public:
  void put(T value) {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(value));
  }

  std::optional<T> get_nowait() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    T value = std::move(_items.front());
    _items.pop_front();
    return value;
  }

  bool empty() const {
    std::lock_guard lock(_mutex);
    return _items.empty();
  }

 private:
  mutable std::mutex _mutex;
  std::deque<T> _items;
};

}  // namespace tarnwick
