#pragma once

// A small file system of the test's own, to be filled for real: a tmpfs mounted on a folder for the life of the
// object. Mounting needs root; a test without it skips with the reason.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `where` (created when missing), hiding what the folder held.
  SmallDisk(const std::filesystem::path& where, std::uintmax_t bytes);
  // Unmounts it, even when a program still holds files there.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted; else why not, for GTEST_SKIP.
  const std::string& failure() const { return failure_; }
  // Writes a filler file until the file system refuses for lack of space, then gives back `leave` bytes
  // (rounded up to whole pages).
  void fill(std::uintmax_t leave = 0);
  // Removes the filler: the space is free again.
  void free_up();
  // The bytes that can still be written.
  std::uintmax_t available() const;
  // The names in a folder of it, the filler left out (none when the folder is missing): what a failed write
  // left behind.
  std::vector<std::string> listing(const std::filesystem::path& dir) const;

 private:
  std::filesystem::path where_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace tarnwick::testing
