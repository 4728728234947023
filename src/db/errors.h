// The database layer's errors: what the server refused (its own message) is kept apart from a lost or refused
// connection, since only the second means the server itself is in trouble.
#pragma once

#include <exception>

#include "shell/errors.h"

namespace tarnwick {

// The database layer's error, carrying a Chinese message shown to the user.
class DatabaseError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// A failure the server reported for an operation (a rejected query, a refused login); the message is the server's.
class OperationFailure : public DatabaseError {
 public:
  OperationFailure(const std::string& message, int code) : DatabaseError(message), _code(code) {}
  int code() const { return _code; }

 private:
  int _code;
};

// The client could not reach the server.
class ConnectionFailure : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Our database server ended during its start. Its exit status tells why; what it printed is in the log.
class ServerExitError : public DatabaseError {
 public:
  enum class Cause {
    DamagedData,  // the database file is damaged; the server left it as it found it
    DiskFull,
    PortTaken,
    DataDirInUse,  // another server holds the data directory
    Other,
  };
  ServerExitError(Cause cause, const std::string& message) : DatabaseError(message), _cause(cause) {}
  Cause cause() const { return _cause; }

 private:
  Cause _cause;
};

// The server's code for a write refused because its disk is full (MongoDB's OutOfDiskSpace).
inline constexpr int kOutOfDiskSpaceCode = 14031;

// Whether the failure is a full disk: a file of ours that could not be written, or the server out of space.
inline bool is_disk_full(const std::exception& error) {
  if (dynamic_cast<const DiskFullError*>(&error)) return true;
  auto* ended = dynamic_cast<const ServerExitError*>(&error);
  if (ended && ended->cause() == ServerExitError::Cause::DiskFull) return true;
  auto* refused = dynamic_cast<const OperationFailure*>(&error);
  return refused && refused->code() == kOutOfDiskSpaceCode;
}

}  // namespace tarnwick
