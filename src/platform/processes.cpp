// What the room says the same way on every system.
#include "platform/processes.h"

#include <chrono>
#include <thread>

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

bool wait_child(pid_t pid, double seconds) {
  auto start = Clock::now();
  while (true) {
    if (reap_child(pid)) return true;
    if (seconds_since(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_process_gone(pid_t pid, double seconds) {
  auto start = Clock::now();
  while (process_running(pid)) {
    if (seconds_since(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::uintmax_t> free_space(const std::filesystem::path& path) {
  std::error_code ec;
  const auto space = std::filesystem::space(path, ec);
  if (ec) return std::nullopt;
  return space.available;
}

}  // namespace tarnwick
