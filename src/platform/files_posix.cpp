/*
 * Carries out the file operations of the shared header with POSIX system calls. Contents move
 * through write_all and read_full, which turn short or interrupted calls into whole pieces. New
 * contents are first written under a temporary name beside the target, then put in place by rename
 * when they may replace a file, or by link when they must not. Error numbers are taken before any
 * cleanup call can change errno, then thrown with the path the caller knows.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1024 * 1024;

// The default argument is evaluated at each call, so errno_code() takes errno as it stands then. A
// caller that closes or unlinks first must save the number and pass it in.
std::error_code errno_code(int error = errno) {
  return std::error_code(error, std::generic_category());
}

// Writes all of `bytes`; the error of the write that failed, 0 when all went.
int write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; EIO stands in, since returning 0 would mean success
    // and retrying could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    // The system may take less than was offered: if 4 of 10 bytes went, the next call starts at
    // data + 4 with 6 left.
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t read_full(int fd, char* buffer, std::size_t size, const fs::path& path) {
  std::size_t got = 0;
  // One read may give fewer bytes than asked before the end. Filling the buffer lets
  // same_file_contents compare the two files piece by piece at equal offsets.
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno_code(), path, false);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Owns one open descriptor, so an exception halfway through a copy or comparison still closes it.
// Copying is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  Descriptor(const fs::path& path, int flags, mode_t mode, bool writing) : _fd(::open(path.c_str(), flags, mode)) {
    if (_fd < 0) throw FileError(errno_code(), path, writing);
  }
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

std::string random_suffix() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

}  // namespace

void replace_file_contents(const fs::path& file, std::string_view bytes, bool flush) {
  // mkstemp replaces the six X in place, so temp then holds the real name. Being in the same
  // folder keeps the rename within one file system.
  std::string temp = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
  auto fail = [&file](int error) { throw FileError(errno_code(error), file, true); };
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail(errno);
  if (int error = write_all(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(error);
  }
  ::fchmod(fd, 0644);  // as an ordinary file; the temporary one is private
  int error = 0;
  // The contents must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (flush && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;  // a file system may tell of a full disk only here
  if (error != 0) {
    ::unlink(temp.c_str());
    fail(error);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    fail(error);
  }
  // The rename itself reaches the disk with the folder.
  if (flush) flush_folder(file.parent_path());
}

bool create_file_once(const fs::path& file, std::string_view bytes) {
  // Written whole under a private name, then linked into place: of two links only the first succeeds.
  fs::path draft = file;
  draft += "." + random_suffix() + ".new";
  int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError(errno_code(), file, true);
  int error = write_all(fd, bytes.data(), bytes.size());
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // link refuses a name that exists (EEXIST), where rename would replace it. After an earlier
  // error it is not tried, and that error is kept.
  bool linked = error == 0 && ::link(draft.c_str(), file.c_str()) == 0;
  if (error == 0 && !linked) error = errno;
  ::unlink(draft.c_str());
  if (linked) return true;
  if (error == EEXIST) return false;
  throw FileError(errno_code(error), file, true);
}

void flush_folder(const fs::path& folder) {
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

bool can_create_files(const fs::path& folder) {
  fs::path probe = folder / (".tarnwick-write-test-" + std::to_string(own_pid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

FolderLock::FolderLock(const fs::path& folder) {
  // The kernel's lock on the folder itself.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "无法打开 " + folder.string());
  // LOCK_NB returns at once instead of waiting. When the lock is held elsewhere, EWOULDBLOCK
  // leaves _handle at -1, so held() is false without an exception.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) throw std::system_error(error, std::generic_category(), "无法锁定 " + folder.string());
    return;
  }
  _handle = fd;
}

FolderLock::~FolderLock() {
  if (_handle >= 0) ::close(static_cast<int>(_handle));  // closing the folder lets the lock go
}

void copy_file_exactly(const fs::path& from, const fs::path& to, const std::function<void(std::size_t)>& copied) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw FileError(errno_code(), from, false);
  Descriptor in(from, O_RDONLY | O_CLOEXEC, 0, false);
  // O_EXCL makes an existing target an error. The mask drops the file type from the mode: 0100644
  // becomes 0644.
  Descriptor out(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777, true);
  std::vector<char> buffer(kPiece);
  while (std::size_t n = read_full(in.get(), buffer.data(), buffer.size(), from)) {
    if (int error = write_all(out.get(), buffer.data(), n)) throw FileError(errno_code(error), to, true);
    if (copied) copied(n);
  }
  // Set after the last write, since each write would renew the modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
}

bool same_file_contents(const fs::path& a, const fs::path& b, const std::function<void(std::size_t)>& compared) {
  Descriptor fa(a, O_RDONLY | O_CLOEXEC, 0, false);
  Descriptor fb(b, O_RDONLY | O_CLOEXEC, 0, false);
  std::vector<char> ba(kPiece), bb(kPiece);
  while (true) {
    std::size_t na = read_full(fa.get(), ba.data(), ba.size(), a);
    std::size_t nb = read_full(fb.get(), bb.data(), bb.size(), b);
    // As read_full stops short only at the end, differing counts mean differing lengths: files of
    // 3 and 2 pieces part on the third pass, with one count 0. Two empty files are equal at once.
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return true;
    if (compared) compared(na);
  }
}

std::optional<bool> on_same_file_system(const fs::path& entry, const fs::path& folder) {
  struct stat source {
  }, target{};
  // lstat looks at a link itself, not its target, while the folder is followed to where it really
  // lies.
  if (::lstat(entry.c_str(), &source) != 0 || ::stat(folder.c_str(), &target) != 0) return std::nullopt;
  return source.st_dev == target.st_dev;
}

void flush_file_system(const fs::path& folder) {
#if defined(__linux__)
  // syncfs flushes just the file system holding the folder; if the folder cannot be opened, sync
  // below flushes them all.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
    return;
  }
#endif
  (void)folder;
  ::sync();
}

int errno_of(const std::error_code& code) {
  return code ? code.value() : 0;
}

int quota_exceeded_errno() {
  return EDQUOT;
}

bool is_out_of_space(const std::error_code& code) {
  // std::errc has no name for a full quota, so EDQUOT is compared as a condition of its own.
  return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

std::string library_path(const fs::path& path) {
  return path.string();
}

std::FILE* open_stream(const fs::path& file, const char* mode) {
  return std::fopen(file.c_str(), mode);
}

bool is_executable_file(const fs::path& file) {
  // On a directory X_OK means it may be entered, so directories are ruled out separately.
  return ::access(file.c_str(), X_OK) == 0 && !fs::is_directory(file);
}

fs::path make_temp_folder(const std::string& prefix) {
  // mkdtemp fills in the X within name and creates the folder for this user alone (0700).
  std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
  return name;
}

std::tm local_calendar(std::time_t t) {
  // localtime_r fills this local struct, not the static one that localtime shares between threads.
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace tarnwick
