// Where writers put their files: every name is checked to be one path component, so no title can lead an export
// outside its folder; each function names its failure.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick {

// Checks that a folder or file name given to a writer is one path component, so that no name can lead the
// export outside its folder; fails with InvalidValueError otherwise.
void check_export_name(const std::string& name);

// Creates output_dir/folder_name with its missing parents and returns it.
std::filesystem::path make_export_folder(const std::filesystem::path& output_dir, const std::string& folder_name);

// Creates a new folder named `name` in `parent` (and `parent` if missing), or "name (2)", "name (3)", ... when
// the name is taken, and returns it: two bulk exports started within the same second never share a folder.
// Fails with std::filesystem::filesystem_error.
std::filesystem::path create_new_folder(const std::filesystem::path& parent, const std::string& name);

// The file system's error for a path, from errno.
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path, int error);

// A document written under a hidden temporary name in its folder that takes its real name only when commit()
// is called, so that a failed or interrupted write never leaves something that looks complete. The temporary
// file is removed when the object goes away uncommitted.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& temp_path() const { return _temp; }
  const std::filesystem::path& target() const { return _target; }
  // Renames the temporary file onto the target, replacing a file that is there.
  void commit();

 private:
  std::filesystem::path _target;
  std::filesystem::path _temp;
  bool _committed = false;
};

// Writes the whole text under a temporary name and renames it onto the path.
void write_file_atomically(const std::filesystem::path& path, const std::string& content);

// The whole file's bytes; a missing file is a FileNotFoundError naming it.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tarnwick
