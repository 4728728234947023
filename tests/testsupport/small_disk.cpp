// What the small file system's two sides share: its room and its listing are read the same way on both.
#include <algorithm>

#include "platform/files.h"
#include "platform/processes.h"
#include "testsupport/small_disk.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

std::uintmax_t SmallDisk::available() const {
  return free_space(where_).value_or(0);
}

std::vector<std::string> SmallDisk::listing(const fs::path& dir) const {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path() != filler_) names.push_back(utf8_text(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwick::testing
