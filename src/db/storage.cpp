/*
 * Writes, copies and looks up image files on the local disk, creating parent folders as needed.
 * Failed writes and missing sources raise, while find_best_image relies on file_exists to fall
 * through from the best stored version to the next.
 */
#include "db/storage.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

void BaseStorage::save_file(const std::string& file_blob, const fs::path& file_path) const {
  if (file_path.has_parent_path()) fs::create_directories(file_path.parent_path());
  std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "无法写入文件 " + file_path.string());
  out.write(file_blob.data(), static_cast<std::streamsize>(file_blob.size()));
  // Closing flushes the buffer, so a full disk may show only now; the check below has to follow
  // it.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "无法写入文件 " + file_path.string());
}

bool BaseStorage::file_exists(const fs::path& file_path) const {
  // With an error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  return fs::exists(file_path, ec);
}

void BaseStorage::copy_file(const fs::path& src, const fs::path& dst) const {
  if (!fs::exists(src)) throw FileNotFoundError("文件不存在: " + src.string());
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  fs::permissions(dst, fs::status(src).permissions());
}

fs::path BaseStorage::find_best_image(const Image& image, bool silent) const {
  for (const fs::path& candidate : {image.original_file(), image.large_file(), image.thumbnail_file()})
    if (file_exists(candidate)) return candidate;
  // The placeholder's path is returned without testing that it exists.
  if (silent) return image.not_found_file();
  throw FileNotFoundError("图片" + std::to_string(image.image_id) + "不存在");
}

}  // namespace tarnwick
