/*
 * Moves the write-ahead log into the database file through SQLite, closes it, then overwrites the
 * file's tail in place, so its size stays the same.
 */
#include "testsupport/damaged_file.h"

#include <sqlite3.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/files.h"

namespace tarnwick::testing {

void garble_database_end(const std::filesystem::path& file, std::size_t bytes, unsigned seed) {
  sqlite3* db = nullptr;
  const bool folded = sqlite3_open(library_path(file).c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Closed before the check, since a failed open can also leave a handle to release.
  sqlite3_close(db);
  if (!folded) throw std::runtime_error("cannot fold the log into " + file.string());
  const auto size = std::filesystem::file_size(file);
  // Both sizes are unsigned: without this check the subtraction below would wrap round.
  if (size < bytes) throw std::runtime_error(file.string() + " is smaller than the part to garble");
  std::mt19937 random(seed);
  std::string garbage(bytes, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  // Opening with `in` as well as `out` keeps the existing contents; `out` alone would empty the
  // file.
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size - bytes));
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tarnwick::testing
