#include "testsupport/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& where, std::uintmax_t bytes) : where_(where), filler_(where / ".filler") {
  if (::geteuid() != 0) {
    failure_ = "mounting a small tmpfs needs root";
    return;
  }
  fs::create_directories(where_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=755";
  if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs on " + where_.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::uintmax_t leave) {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + filler_.string() + ": " + std::strerror(errno));
  const std::vector<char> block(1 << 16, 'f');
  for (;;) {
    if (::write(fd, block.data(), block.size()) > 0) continue;
    // A short write is followed by the refusal.
    const int error = errno;
    if (error == ENOSPC) break;
    ::close(fd);
    throw std::runtime_error("cannot fill " + where_.string() + ": " + std::strerror(error));
  }
  ::close(fd);
  const std::uintmax_t page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
  const std::uintmax_t size = fs::file_size(filler_);
  fs::resize_file(filler_, size - std::min(size, (leave + page - 1) / page * page));
}

void SmallDisk::free_up() {
  fs::remove(filler_);
}

}  // namespace tarnwick::testing
