// A zip package (a Word document, an EPUB book) written whole or not at all: its parts are added from memory or
// from files, and it takes the target's name only when it is complete.
#pragma once

#include <zip.h>

#include <deque>
#include <filesystem>
#include <string>

#include "export/output_files.h"

namespace tarnwick {

class ZipPackage {
 public:
  // `what` begins the text of every failure ("无法写入 Word 文件"); a file to add that is missing is a
  // FileNotFoundError.
  ZipPackage(const std::filesystem::path& target, std::string what);
  // Without commit, nothing is left: neither the target nor a temporary file.
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Parts are written in the order they are added.
  void add_bytes(const std::string& name, std::string bytes, bool compress = true);
  // A file stored as it is, without compression (pictures are compressed already).
  void add_file(const std::string& name, const std::filesystem::path& source);
  void commit();

 private:
  [[noreturn]] void fail(const std::filesystem::path& path);

  std::filesystem::path _target;
  std::string _what;
  PendingFile _pending;
  zip_t* _zip = nullptr;
  std::deque<std::string> _kept;  // the bytes of the parts, until the package is written
};

}  // namespace tarnwick
