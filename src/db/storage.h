// Where downloaded images live on disk: one stateless file store the harvester writes and the document writers
// read, so both agree on every path and on what a stored picture file is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "db/models.h"

namespace tarnwick {

enum class PictureFormat { Jpeg, Png, Gif, Bmp, Tiff, Other };

// The format a picture file's first bytes announce (a PNG's signature takes 8); Other for anything else.
PictureFormat picture_format(std::string_view head);

// The small file store for downloaded images, shared by the harvester and the document writers. Stateless.
class BaseStorage {
 public:
  // Creates missing parent folders, then writes the bytes under a temporary name beside the file and renames it
  // over the file, replacing one that is there. A write that fails leaves the old file (or none) and no temporary
  // one; lack of space is a DiskFullError, any other failure a std::system_error. Not flushed to the disk: a crash
  // right after can leave an empty or partial file, which is_whole_picture tells.
  void save_file(const std::string& file_blob, const std::filesystem::path& file_path) const;
  bool file_exists(const std::filesystem::path& file_path) const;
  // Whether a stored picture is whole, from its first and last bytes only: not empty, and a JPEG that ends with
  // its end-of-image marker, a PNG with its IEND chunk, a GIF with its trailer. False when it cannot be read.
  bool is_whole_picture(const std::filesystem::path& file_path) const;
  // Copies content and permission bits, creating the destination's folders and replacing a file that is there.
  void copy_file(const std::filesystem::path& src_file_path, const std::filesystem::path& dst_file_path) const;
  // The original, else the large, else the thumbnail file; when none is stored the not-found picture
  // (silent) or a FileNotFoundError "图片{id}不存在".
  std::filesystem::path find_best_image(const Image& image, bool silent = true) const;
};

}  // namespace tarnwick
