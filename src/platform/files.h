// Files as the archive needs them kept: written whole or not at all, created only once, locked, copied exactly,
// and flushed to the disk when it matters. Failures are std::system_error (FileError where a path is to blame).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {

// The path a UTF-8 text names, and the UTF-8 text of a path. Every text of ours is UTF-8, while
// std::filesystem::path takes and gives a std::string in the system's narrow code page, which on Windows is not
// UTF-8: a text becomes a path, and a path a text, only through these two.
inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// A failure to read or write one file.
struct FileError : std::system_error {
  FileError(std::error_code code, std::filesystem::path path, bool writing)
      : std::system_error(code, utf8_text(path)), path(std::move(path)), writing(writing) {}
  std::filesystem::path path;
  bool writing;
};

// Writes `bytes` to `file` whole: under a temporary name beside it, renamed over it once complete (and flushed to
// the disk first, with the folder after the rename, when `flush`). A failure, a full disk among them, leaves the
// old file or the new one, never a cut one, and no temporary file. The file is an ordinary one (rw-r--r--).
void replace_file_contents(const std::filesystem::path& file, std::string_view bytes, bool flush);

// Creates `file` holding `bytes`, flushed, only when there is none: a program doing the same at the same moment
// finds no file or the complete one, and of two only the first succeeds. False when the file was there. The file
// is private to this user.
bool create_file_once(const std::filesystem::path& file, std::string_view bytes);

// What was renamed in or removed from the folder reaches the disk (where the system needs telling).
void flush_folder(const std::filesystem::path& folder);

// Whether this user can create files in the folder (tried for real).
bool can_create_files(const std::filesystem::path& folder);

// An exclusive lock of this process on a folder, which goes with the process however it ends. held() is false
// when another process holds it; a folder that cannot be opened is a std::system_error.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return _handle != -1; }

 private:
  intptr_t _handle = -1;
};

// Copies a regular file to `to`, which must not exist, with its permissions and modification time, a piece at a
// time; `copied` hears of every piece's size. FileError names the file that could not be read or written.
void copy_file_exactly(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<void(std::size_t)>& copied);

// Whether the two files hold the same bytes, read a piece at a time; `compared` hears of every piece's size.
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b,
                        const std::function<void(std::size_t)>& compared);

// Whether the entry (not followed if it is a link) is on the same file system as the folder; nothing when either
// cannot be looked at.
std::optional<bool> on_same_file_system(const std::filesystem::path& entry, const std::filesystem::path& folder);

// Everything written to the file system that holds the folder reaches the disk.
void flush_file_system(const std::filesystem::path& folder);

// The errno value a system error stands for (Windows' own codes mapped to their nearest meaning); 0 for none.
int errno_of(const std::error_code& code);
// errno's value for an exceeded disk quota where the system has one, else 0.
int quota_exceeded_errno();
// Whether a write failed for want of room: the disk, or the user's quota, is full.
bool is_out_of_space(const std::error_code& code);

// The path as the C libraries we use (libzip, cairo, fontconfig) take a file name: the system's bytes on POSIX, UTF-8
// on Windows, which they turn into the system's UTF-16 themselves.
std::string library_path(const std::filesystem::path& path);

// A C stream on the file, its name spelt as the system takes it; null with errno set when it cannot be opened.
std::FILE* open_stream(const std::filesystem::path& file, const char* mode);

// Whether this user may run the file as a program.
bool is_executable_file(const std::filesystem::path& file);

// A new folder of this user's own in the system's folder for temporary files, its name `prefix` and a random
// part. A std::system_error when none can be made.
std::filesystem::path make_temp_folder(const std::string& prefix);

// The calendar time on this computer's clock of a moment, safely from any thread.
std::tm local_calendar(std::time_t t);

}  // namespace tarnwick
