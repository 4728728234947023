/*
 * Guards a harvest with a QLockFile in the workspace: lock polls try_lock, and the destructor
 * releases through unlock. Between calls _file is set exactly while _held is true.
 */
#include "refresh/harvest_lock.h"

#include <QLockFile>
#include <QString>

#include <thread>

#include "platform/files.h"
#include "shell/config.h"

namespace tarnwick {

std::filesystem::path harvest_lock_file() {
  return config().setting.workspace / "harvest.lock";
}

HarvestLock::HarvestLock() = default;

HarvestLock::~HarvestLock() {
  unlock();
}

bool HarvestLock::try_lock() {
  // Going on would replace _file, whose destruction gives up the lock already held.
  if (_held) return true;
  std::filesystem::create_directories(harvest_lock_file().parent_path());
  _file = std::make_unique<QLockFile>(QString::fromStdString(utf8_text(harvest_lock_file())));
  _file->setStaleLockTime(0);  // stale only when its process is gone
  _held = _file->tryLock(0);
  if (!_held) _file.reset();
  return _held;
}

bool HarvestLock::lock(const std::function<bool()>& give_up) {
  while (!try_lock()) {
    // Asked only after a failed try; an empty give_up waits without limit.
    if (give_up && give_up()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

void HarvestLock::unlock() {
  if (_file) _file->unlock();
  _file.reset();
  _held = false;
}

}  // namespace tarnwick
