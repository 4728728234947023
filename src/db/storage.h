// Where downloaded images live on disk: one stateless file store the harvester writes and the document writers
// read, so both agree on every path.
#pragma once

#include <filesystem>
#include <string>

#include "db/models.h"

namespace tarnwick {

// The small file store for downloaded images, shared by the harvester and the document writers. Stateless.
class BaseStorage {
 public:
  // Creates missing parent folders, then writes the bytes, replacing a file that is there.
  void save_file(const std::string& file_blob, const std::filesystem::path& file_path) const;
  bool file_exists(const std::filesystem::path& file_path) const;
  // Copies content and permission bits, creating the destination's folders and replacing a file that is there.
  void copy_file(const std::filesystem::path& src_file_path, const std::filesystem::path& dst_file_path) const;
  // The original, else the large, else the thumbnail file; when none is stored the not-found picture
  // (silent) or a FileNotFoundError "图片{id}不存在".
  std::filesystem::path find_best_image(const Image& image, bool silent = true) const;
};

}  // namespace tarnwick
