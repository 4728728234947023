/*
 * Checks export names, creates folders, and reads and writes whole files, turning failures into
 * exceptions. write_file_atomically relies on PendingFile: the content goes to a temporary file in
 * the target's folder, is closed, and is then renamed by commit(); on any earlier exit the
 * destructor removes it.
 */
#include "export/output_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

// "a/b" and ".." are refused, "a..b" passes. Backslash and colon are refused only on Windows,
// where they separate folders and mark drives.
void check_export_name(const std::string& name) {
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\0') != std::string::npos;
  if (this_system() == OperatingSystem::Windows)
    bad = bad || name.find('\\') != std::string::npos || name.find(':') != std::string::npos;
  if (bad) throw InvalidValueError("导出的文件夹或文件名无效: \"" + name + "\"");
}

// An existing folder is accepted, so repeating an export writes into the same one.
fs::path make_export_folder(const fs::path& output_dir, const std::string& folder_name) {
  check_export_name(folder_name);
  fs::path folder = output_dir / utf8_path(folder_name);
  fs::create_directories(folder);
  return folder;
}

fs::path create_new_folder(const fs::path& parent, const std::string& name) {
  fs::create_directories(parent);
  for (int n = 1;; ++n) {
    fs::path folder = parent / utf8_path(n == 1 ? name : name + " (" + std::to_string(n) + ")");
    std::error_code ec;
    // create_directory is the atomic claim: it reports false when the folder was already there.
    if (fs::create_directory(folder, ec)) return folder;
    // An error at a path that exists means the name is taken, so the next number is tried. With
    // nothing there, as when permission is missing, counting on would never end.
    if (ec && !fs::exists(folder)) throw fs::filesystem_error("无法创建文件夹", folder, ec);
  }
}

void throw_file_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// For a.md in process 4321 the first name is ".a.md.4321-1.part". The process id and counter keep
// simultaneous writers apart, and sharing the target's folder keeps the rename within one file
// system.
PendingFile::PendingFile(fs::path target) : _target(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  _temp = _target.parent_path() / utf8_path("." + utf8_text(_target.filename()) + "." + std::to_string(own_pid()) +
                                            "-" + std::to_string(++counter) + ".part");
}

PendingFile::~PendingFile() {
  if (!_committed) {
    std::error_code ec;
    fs::remove(_temp, ec);
  }
}

// The flag is set only after the rename succeeds; if it throws, the destructor still removes the
// temporary file.
void PendingFile::commit() {
  fs::rename(_temp, _target);
  _committed = true;
}

void write_file_atomically(const fs::path& path, const std::string& content) {
  PendingFile pending(path);
  {
    std::FILE* out = open_stream(pending.temp_path(), "wb");
    if (!out) throw_file_error("无法写入文件", path, errno);
    bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // Saved at once, because fclose may overwrite errno.
    int error = errno;
    if (std::fclose(out) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) throw_file_error("无法写入文件", path, error);
  }
  pending.commit();
}

std::string read_file_bytes(const fs::path& path) {
  std::FILE* in = open_stream(path, "rb");
  if (!in) {
    if (errno == ENOENT) throw FileNotFoundError("文件不存在: " + utf8_text(path));
    throw_file_error("无法读取文件", path, errno);
  }
  std::string bytes;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before the stream is closed.
  bool failed = std::ferror(in);
  int error = errno;
  std::fclose(in);
  if (failed) throw_file_error("无法读取文件", path, error);
  return bytes;
}

}  // namespace tarnwick
