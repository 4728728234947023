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
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }

  std::optional<T> get_nowait() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace tarnwick
