// Files on Windows: UTF-16 names, a rename that replaces (or refuses to) in one step, flushes through
// FlushFileBuffers, and a byte-range lock on a file inside a folder for the folder's lock.
#include <windows.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/win32_text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kPiece = 1024 * 1024;

std::error_code last_code() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

class Handle {
 public:
  explicit Handle(HANDLE h) : _h(h) {}
  ~Handle() {
    if (valid()) CloseHandle(_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return _h != INVALID_HANDLE_VALUE && _h != nullptr; }
  HANDLE get() const { return _h; }
  HANDLE release() { return std::exchange(_h, INVALID_HANDLE_VALUE); }

 private:
  HANDLE _h;
};

HANDLE open_for_reading(const fs::path& path) {
  return CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

HANDLE create_new(const fs::path& path) {
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_all(HANDLE h, const char* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - written, kPiece));
    if (!WriteFile(h, data + written, want, &n, nullptr) || n == 0) return false;
    written += n;
  }
  return true;
}

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t read_full(HANDLE h, char* buffer, std::size_t size, const fs::path& path) {
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(h, buffer + got, static_cast<DWORD>(size - got), &n, nullptr))
      throw FileError(last_code(), path, false);
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::wstring random_suffix() {
  std::random_device device;
  return std::to_wstring(device()) + std::to_wstring(device());
}

// Writes the bytes into a new file, flushed when asked; false with the error kept when that fails, and nothing
// left behind.
bool write_new_file(const fs::path& path, std::string_view bytes, bool flush, std::error_code& error) {
  Handle h(create_new(path));
  if (!h.valid()) {
    error = last_code();
    return false;
  }
  bool ok = write_all(h.get(), bytes.data(), bytes.size()) && (!flush || FlushFileBuffers(h.get()));
  if (!ok) error = last_code();
  if (!CloseHandle(h.release()) && ok) {
    error = last_code();  // a file system may tell of a full disk only here
    ok = false;
  }
  if (!ok) DeleteFileW(path.wstring().c_str());
  return ok;
}

// The file inside a folder whose byte-range lock stands for the folder's: Windows locks no folder.
fs::path lock_file(const fs::path& folder) {
  return folder / ".tarnwick-lock";
}

}  // namespace

void replace_file_contents(const fs::path& file, std::string_view bytes, bool flush) {
  fs::path temp = file;
  temp += L"." + random_suffix() + L".tmp";
  std::error_code error;
  if (!write_new_file(temp, bytes, flush, error)) throw FileError(error, file, true);
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(temp.wstring().c_str(), file.wstring().c_str(), how)) {
    error = last_code();
    DeleteFileW(temp.wstring().c_str());
    throw FileError(error, file, true);
  }
}

bool create_file_once(const fs::path& file, std::string_view bytes) {
  // Written whole under a private name, then moved into place without replacing: of two only the first succeeds.
  fs::path draft = file;
  draft += L"." + random_suffix() + L".new";
  std::error_code error;
  if (!write_new_file(draft, bytes, true, error)) throw FileError(error, file, true);
  if (MoveFileExW(draft.wstring().c_str(), file.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = GetLastError();
  DeleteFileW(draft.wstring().c_str());
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  throw FileError(std::error_code(static_cast<int>(code), std::system_category()), file, true);
}

void flush_folder(const fs::path&) {
  // NTFS writes a rename to its journal itself; a folder cannot be flushed.
}

bool can_create_files(const fs::path& folder) {
  const fs::path probe = folder / (".tarnwick-write-test-" + std::to_string(own_pid()));
  Handle h(CreateFileW(probe.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return h.valid();
}

FolderLock::FolderLock(const fs::path& folder) {
  HANDLE h = CreateFileW(lock_file(folder).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(last_code(), "无法打开 " + utf8_text(folder));
  OVERLAPPED where{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (code != ERROR_LOCK_VIOLATION)
      throw std::system_error(std::error_code(static_cast<int>(code), std::system_category()),
                              "无法锁定 " + utf8_text(folder));
    return;
  }
  _handle = reinterpret_cast<intptr_t>(h);
}

FolderLock::~FolderLock() {
  if (_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(_handle));  // closing lets the lock go
}

void copy_file_exactly(const fs::path& from, const fs::path& to, const std::function<void(std::size_t)>& copied) {
  Handle in(open_for_reading(from));
  if (!in.valid()) throw FileError(last_code(), from, false);
  Handle out(create_new(to));
  if (!out.valid()) throw FileError(last_code(), to, true);
  std::vector<char> buffer(kPiece);
  while (std::size_t n = read_full(in.get(), buffer.data(), buffer.size(), from)) {
    if (!write_all(out.get(), buffer.data(), n)) throw FileError(last_code(), to, true);
    if (copied) copied(n);
  }
  FILETIME created{}, accessed{}, written{};
  if (GetFileTime(in.get(), &created, &accessed, &written)) SetFileTime(out.get(), nullptr, &accessed, &written);
  // No call flushes a whole volume for an ordinary user: each copy reaches the disk before its original goes.
  if (!FlushFileBuffers(out.get())) throw FileError(last_code(), to, true);
  const DWORD attributes = GetFileAttributesW(from.wstring().c_str());
  CloseHandle(out.release());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(to.wstring().c_str(), FILE_ATTRIBUTE_READONLY);
}

bool same_file_contents(const fs::path& a, const fs::path& b, const std::function<void(std::size_t)>& compared) {
  Handle fa(open_for_reading(a));
  if (!fa.valid()) throw FileError(last_code(), a, false);
  Handle fb(open_for_reading(b));
  if (!fb.valid()) throw FileError(last_code(), b, false);
  std::vector<char> ba(kPiece), bb(kPiece);
  while (true) {
    std::size_t na = read_full(fa.get(), ba.data(), ba.size(), a);
    std::size_t nb = read_full(fb.get(), bb.data(), bb.size(), b);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return true;
    if (compared) compared(na);
  }
}

std::optional<bool> on_same_file_system(const fs::path& entry, const fs::path& folder) {
  auto volume = [](const fs::path& path) -> std::optional<std::wstring> {
    std::wstring name(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(path.wstring().c_str(), name.data(), static_cast<DWORD>(name.size()))) return std::nullopt;
    name.resize(wcslen(name.c_str()));
    return name;
  };
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(entry, ec))) return std::nullopt;
  auto a = volume(entry), b = volume(folder);
  if (!a || !b) return std::nullopt;
  return CompareStringOrdinal(a->c_str(), -1, b->c_str(), -1, TRUE) == CSTR_EQUAL;
}

void flush_file_system(const fs::path&) {
  // Each copy was flushed as it was made (copy_file_exactly).
}

int errno_of(const std::error_code& code) {
  if (!code) return 0;
  if (code.category() != std::system_category()) return code.value();
  switch (code.value()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64 does not name
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
      return EIO;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return -1;  // no errno stands for it
  }
}

int quota_exceeded_errno() {
  return 0;  // Windows tells a full quota as a full disk (above)
}

bool is_out_of_space(const std::error_code& code) {
  return errno_of(code) == ENOSPC;
}

std::string library_path(const fs::path& path) {
  return utf8_text(path);
}

std::FILE* open_stream(const fs::path& file, const char* mode) {
  return _wfopen(file.wstring().c_str(), wide(mode).c_str());
}

bool is_executable_file(const fs::path& file) {
  // Windows runs what its extension says is a program.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::wstring extension = file.extension().wstring();
  for (wchar_t& c : extension) c = static_cast<wchar_t>(towlower(c));
  return extension == L".exe" || extension == L".com" || extension == L".bat" || extension == L".cmd";
}

fs::path make_temp_folder(const std::string& prefix) {
  const fs::path temp = fs::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    const fs::path folder = temp / (wide(prefix) + L"-" + random_suffix());
    // Created with the default security of the user's own temporary folder, which others cannot enter.
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) throw FileError(last_code(), folder, true);
  }
}

std::tm local_calendar(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace tarnwick
