#pragma once

#include <cstddef>
#include <filesystem>

namespace tarnwick::testing {

// Damages a stopped server's database file as a failing disk leaves it: its log is folded in first (a stop leaves
// the log as it is, and the newer copies of pages it holds would hide damage to the file), then the file's last
// `bytes` are overwritten with random bytes. Throws std::runtime_error when the file cannot be read or written.
void garble_database_end(const std::filesystem::path& file, std::size_t bytes, unsigned seed);

}  // namespace tarnwick::testing
