// One harvest at a time on the browser's profile, across processes: the user's harvest in the window, the
// application's scheduled runs and `tarnwick --refresh` each hold this lock while their browser runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QLockFile;

namespace tarnwick {

// The lock's file in the workspace.
std::filesystem::path harvest_lock_file();

class HarvestLock {
 public:
  HarvestLock();
  ~HarvestLock();
  HarvestLock(const HarvestLock&) = delete;
  HarvestLock& operator=(const HarvestLock&) = delete;

  // Takes the lock unless another harvest holds it; a lock left by a process that is gone is taken over.
  bool try_lock();
  // Waits until the lock is free and takes it; false when `give_up` says so first (it is asked every 200 ms).
  bool lock(const std::function<bool()>& give_up);
  void unlock();
  bool held() const { return _held; }

 private:
  std::unique_ptr<QLockFile> _file;
  bool _held = false;
};

}  // namespace tarnwick
