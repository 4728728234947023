/*
 * Stores picture files on disk, tells their format from the leading bytes, and picks which stored
 * variant of an image to use. The store's methods keep no state between calls and work only on the
 * paths they are given. The wholeness check reads a few bytes from each end of a file and lets the
 * detected format decide which ending to require.
 */
#include "db/storage.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "shell/errors.h"
#include "shell/workspace_journal.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool out_of_space(const std::error_code& code) {
  return is_out_of_space(code);
}

}  // namespace

PictureFormat picture_format(std::string_view head) {
  if (head.starts_with("\xFF\xD8")) return PictureFormat::Jpeg;
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return PictureFormat::Gif;
  if (head.starts_with("BM")) return PictureFormat::Bmp;
  // The explicit length 4 keeps the zero byte inside each signature; a plain literal would be cut
  // at it, leaving "MM" alone to match.
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)))
    return PictureFormat::Tiff;
  return PictureFormat::Other;
}

void BaseStorage::save_file(const std::string& file_blob, const fs::path& file_path) const {
  try {
    // A bare file name has an empty parent, which cannot be created. Folder creation sits inside
    // the try so that running out of space here also becomes a DiskFullError.
    if (file_path.has_parent_path()) fs::create_directories(file_path.parent_path());
    replace_file(file_path, file_blob, Durability::Written);
  } catch (const std::system_error& e) {
    if (out_of_space(e.code())) throw DiskFullError(utf8_text(file_path) + ": " + e.code().message());
    throw;
  }
}

bool BaseStorage::file_exists(const fs::path& file_path) const {
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(file_path, ec);
}

bool BaseStorage::is_whole_picture(const fs::path& file_path) const {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return false;
  char head[8] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got == 0) return false;
  // The longest ending checked: a PNG's IEND chunk, empty, with its CRC.
  static constexpr std::string_view kIend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  char tail[kIend.size()] = {};
  // A file under 8 bytes leaves the fail bit set after the first read, and the seeks below would
  // then do nothing.
  in.clear();
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  // A 100-byte file is read from 88, its last 12 bytes; a 5-byte file from 0, so only 5 bytes are
  // compared.
  const std::streamoff start = std::max<std::streamoff>(0, size - std::streamoff(sizeof tail));
  in.seekg(start);
  in.read(tail, size - start);
  if (!in) return false;
  const std::string_view end(tail, static_cast<std::size_t>(size - start));
  switch (picture_format(std::string_view(head, got))) {
    case PictureFormat::Jpeg:
      return end.ends_with("\xFF\xD9");
    case PictureFormat::Png:
      return end.ends_with(kIend);
    case PictureFormat::Gif:
      return end.ends_with(';');
    // No ending is checked for the other formats, so one readable byte is enough.
    default:
      return true;
  }
}

void BaseStorage::copy_file(const fs::path& src, const fs::path& dst) const {
  if (!fs::exists(src)) throw FileNotFoundError("文件不存在: " + utf8_text(src));
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  // Replaced by removing it first: Windows' C++ library refuses to copy over a file, taking any two for the same.
  std::error_code gone;
  // A failed removal is not reported here: the copy below throws if the destination still exists.
  fs::remove(dst, gone);
  fs::copy_file(src, dst);
  fs::permissions(dst, fs::status(src).permissions());
}

fs::path BaseStorage::find_best_image(const Image& image, bool silent) const {
  for (const fs::path& candidate : {image.original_file(), image.large_file(), image.thumbnail_file()})
    if (file_exists(candidate)) return candidate;
  if (silent) return image.not_found_file();
  throw FileNotFoundError("图片" + std::to_string(image.image_id) + "不存在");
}

}  // namespace tarnwick
