// The application's own error family: every message is Chinese and shown to the user as it is.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick {

// Base of every error the application raises itself.
class TarnwickError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad user input, carrying a Chinese message the page shows as it is.
class InvalidValueError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// A file that should be there is not.
class FileNotFoundError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// A file that exists but cannot be read as a picture.
class ImageFormatError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// A record built from a document that lacks a required field or has one of the wrong type.
class ValidationError : public TarnwickError {
 public:
  ValidationError(const std::string& field, const std::string& problem)
      : TarnwickError(field + ": " + problem), _field(field) {}
  const std::string& field() const { return _field; }

 private:
  std::string _field;
};

// A write that failed for lack of space (a picture, an attachment, a profile, the archive itself). The message
// says so in Chinese; what was being written, and the system's own words, go to the log.
class DiskFullError : public TarnwickError {
 public:
  static constexpr const char* kMessage = "磁盘空间不足，请清理磁盘后再试";
  explicit DiskFullError(std::string detail) : TarnwickError(kMessage), _detail(std::move(detail)) {}
  // The file or the operation that failed, and the system's reason, for the log.
  const std::string& detail() const { return _detail; }

 private:
  std::string _detail;
};

// The application cannot start: a missing installation file, an unwritable log directory.
class StartupError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

}  // namespace tarnwick
