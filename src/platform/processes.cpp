// What the room says the same way on every system.
#include "platform/processes.h"

namespace tarnwick {

std::optional<std::uintmax_t> free_space(const std::filesystem::path& path) {
  std::error_code ec;
  const auto space = std::filesystem::space(path, ec);
  if (ec) return std::nullopt;
  return space.available;
}

}  // namespace tarnwick
