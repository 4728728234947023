// Windows mounts no file system of a given size on a folder for a program: the tests that fill one skip there.
#include <algorithm>

#include "platform/processes.h"
#include "testsupport/small_disk.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& where, std::uintmax_t) : where_(where), filler_(where / ".filler") {
  failure_ = "a small file system of the test's own is a tmpfs mounted on a folder, which Windows has not";
}

SmallDisk::~SmallDisk() = default;

void SmallDisk::fill(std::uintmax_t) {}

void SmallDisk::free_up() {
  fs::remove(filler_);
}

}  // namespace tarnwick::testing
