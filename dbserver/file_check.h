// What the server checks of its database file before it opens it for writing: the header, the list of free
// pages and the last pages of the file, read as SQLite would read them (a page the log holds is read from the
// log). Reads only: nothing is written, locked or created, the -wal and -shm files included.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwick::dbserver {

// The database file cannot be used as it is: the check or SQLite found it damaged. The message says where.
class DamagedDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write the server needs could not be made: the disk is full.
class NoSpaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pages at the end of the file that every open checks: 4 MB of the server's 64 KB pages. A file grows at
// its end, so they hold what was written last.
constexpr int64_t kCheckedTailPages = 64;

struct FileCheck {
  int64_t pages = 0;          // of the database, as the log leaves it
  int64_t pages_checked = 0;  // b-tree and overflow pages read and checked
  int64_t log_frames = 0;     // committed frames in the log
};

// Checks `file` and its log `file`-wal; a missing or empty file passes. Throws DamagedDataError naming the page
// and what is wrong with it, std::runtime_error when a file cannot be read.
FileCheck check_database_file(const std::string& file, int64_t tail_pages = kCheckedTailPages);

}  // namespace tarnwick::dbserver
