/*
 * Gathers parts into a libzip archive at a pending file's temporary path and gives it the target's
 * name on commit. Adding a part only registers its source; the contents are read when commit
 * closes the archive, so added files must stay in place until then.
 */
#include "export/zip_package.h"

#include <cerrno>

#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

ZipPackage::ZipPackage(const std::filesystem::path& target, std::string what)
    : _target(target), _what(std::move(what)), _pending(target) {
  int error = 0;
  _zip = zip_open(library_path(_pending.temp_path()).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (_zip) return;
  zip_error_t ze;
  zip_error_init_with_code(&ze, error);
  const int system = zip_error_code_system(&ze);
  const std::string message = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  throw_file_error(_what + " (" + message + ")", target, system ? system : EIO);
}

ZipPackage::~ZipPackage() {
  if (_zip) zip_discard(_zip);
}

void ZipPackage::fail(const std::filesystem::path& path) {
  zip_error_t* error = zip_get_error(_zip);
  const std::string message = zip_error_strerror(error);
  const int system = zip_error_code_system(error);
  if (zip_error_code_zip(error) == ZIP_ER_NOENT) throw FileNotFoundError("文件不存在: " + utf8_text(path));
  throw_file_error(_what + " (" + message + ")", path, system ? system : EIO);
}

void ZipPackage::add_bytes(const std::string& name, std::string bytes, bool compress) {
  // libzip is told not to free this buffer and does not copy it, so the bytes must outlive
  // zip_close. A deque keeps its elements in place as it grows; a vector would move them and leave
  // earlier sources dangling.
  const std::string& data = _kept.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(_zip, data.data(), data.size(), 0);
  if (!source) fail(_target);
  const zip_int64_t index = zip_file_add(_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds.
    zip_source_free(source);
    fail(_target);
  }
  if (!compress) zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

void ZipPackage::add_file(const std::string& name, const std::filesystem::path& source_file) {
  zip_source_t* source = zip_source_file(_zip, library_path(source_file).c_str(), 0, -1);
  if (!source) fail(source_file);
  const zip_int64_t index = zip_file_add(_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    fail(source_file);
  }
  zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

void ZipPackage::commit() {
  // The parts are read and written here: a picture missing now fails the package.
  if (zip_close(_zip) != 0) fail(_target);
  // A successful zip_close frees the handle, so it is cleared to keep the destructor from
  // discarding it again. After a failed close it stays set, for fail to read the error and the
  // destructor to release.
  _zip = nullptr;
  _pending.commit();
}

}  // namespace tarnwick
