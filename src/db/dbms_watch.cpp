// The watch over our database server while the application runs: a server that exits on its own is noticed at
// once and started again on the same data directory, and the work that needs it waits meanwhile.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "db/dbms.h"
#include "db/errors.h"
#include "platform/processes.h"
#include "shell/log.h"

namespace tarnwick {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(200);

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  DatabaseState state = DatabaseState::Up;
  std::uint64_t restarts = 0;
  std::vector<DatabaseNotice> notices;
};

Shared& shared() {
  static Shared instance;
  return instance;
}

void set_state(DatabaseState state, const std::string& notice = {}, bool failed = false) {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (state == DatabaseState::Restarting && s.state != DatabaseState::Restarting) ++s.restarts;
    s.state = state;
    if (!notice.empty()) s.notices.push_back({notice, failed});
  }
  s.changed.notify_all();
}

}  // namespace

DatabaseState database_state() {
  std::lock_guard lock(shared().mutex);
  return shared().state;
}

bool wait_for_database(std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
  Shared& s = shared();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(s.mutex);
  while (s.state != DatabaseState::Up) {
    if (cancelled && cancelled()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A cancellation is looked at a few times a second: whoever cancels does not know about this wait.
    s.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kWatchInterval));
  }
  return true;
}

std::uint64_t database_restarts() {
  std::lock_guard lock(shared().mutex);
  return shared().restarts;
}

bool wait_for_database_back() {
  return wait_for_database(std::chrono::minutes(1));
}

bool database_came_back(std::uint64_t restarts_before) {
  std::this_thread::sleep_for(2 * kWatchInterval);
  if (database_restarts() == restarts_before) return false;
  return wait_for_database_back();
}

std::vector<DatabaseNotice> take_database_notices() {
  std::lock_guard lock(shared().mutex);
  return std::exchange(shared().notices, {});
}

void MongoManager::set_restarts(int attempts, std::chrono::milliseconds first_pause) {
  _restart_attempts = attempts;
  _restart_pause = first_pause;
}

void MongoManager::_start_watching() {
  set_state(DatabaseState::Up);
  // Started again by the watch itself: it goes on watching.
  if (_watcher.joinable() && _watcher.get_id() == std::this_thread::get_id()) return;
  _stop_watching();
  _watcher = std::jthread([this](std::stop_token stop) { _watch(stop); });
}

void MongoManager::_stop_watching() {
  if (!_watcher.joinable()) return;
  if (_watcher.get_id() == std::this_thread::get_id()) return;
  _watcher.request_stop();  // wakes the watch's pause
  _watcher.join();
  _watcher = std::jthread();
}

bool MongoManager::_pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::unique_lock lock(_watch_mutex);
  _watch_wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void MongoManager::_watch(std::stop_token stop) {
  while (_pause(stop, kWatchInterval)) {
    const pid_t pid = _process;
    int status = 0;
    if (pid <= 0 || !reap_child(pid, &status)) continue;
    const std::string how = status < 0     ? "no longer our child"
                            : status > 128 ? "signal " + std::to_string(status - 128)
                                           : "exit code " + std::to_string(status);
    _process = -1;
    _reaped = false;
    _logger->error("数据库服务已停止, 正在重新启动… (pid {}, {})", pid, how);
    set_state(DatabaseState::Restarting, "数据库服务已停止, 正在重新启动…");
    if (!_restart(stop)) return;
  }
}

bool MongoManager::_restart(std::stop_token stop) {
  auto pause = _restart_pause;
  for (int attempt = 1; attempt <= _restart_attempts; ++attempt, pause *= 2) {
    if (!_pause(stop, pause)) return false;
    try {
      start();
      // Pooled connections to the ended server are dead; the next operation opens new ones.
      drop_client_connections();
      _logger->info("数据库服务已重新启动 (第{}次尝试)", attempt);
      set_state(DatabaseState::Up, "数据库服务已恢复");
      return true;
    } catch (const std::exception& e) {
      log_exception(_logger, spdlog::level::err, "重新启动数据库失败 (第" + std::to_string(attempt) + "次尝试)", e);
      // A child that started but never became ready is ended before the next try.
      if (_process > 0) {
        try {
          _stop_server();
        } catch (const std::exception&) {
        }
      }
    }
  }
  set_state(DatabaseState::Failed,
            "数据库服务已停止, 多次重新启动均未成功。已保存的内容不会丢失; 请关闭程序后重新打开, "
            "若仍无法启动, 请重启电脑后再试。",
            true);
  return false;
}

}  // namespace tarnwick
