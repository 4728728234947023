// What the server asks of the operating system: its sockets, the stop request, the lock on the data directory,
// positioned reads and flushes of the data files, large buffers, and what serverStatus and hostInfo report.
// One implementation per system (system_posix.cpp, system_win32.cpp); nothing else in the server includes a
// system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::dbserver::sys {

// --- the process and the machine ---

// The command line's arguments after the program's name, in UTF-8 (Windows passes them in UTF-16).
std::vector<std::string> arguments(int argc, char** argv);
int64_t process_id();
std::string host_name();
// The calendar time in UTC of a moment, safely from any thread.
std::tm utc_calendar(std::time_t t);

struct MemoryUse {
  int64_t resident_mb = 0;
  int64_t virtual_mb = 0;
};
MemoryUse memory_use();

struct MachineInfo {
  int64_t memory_mb = 0;
  std::string cpu_arch;
  std::string os_type;  // "Linux", "Windows"
  std::string os_name;
  std::string os_version;
};
MachineInfo machine_info();

// Memory for a large message, given back whole by release_large; std::bad_alloc when there is none.
void* reserve_large(size_t bytes);
void release_large(void* p, size_t bytes);
// Gives freed heap memory back to the system after a large batch.
void return_free_memory();

// --- files ---

// Paths are UTF-8 everywhere in the server; these open and test them as the system spells them.
std::FILE* open_file(const std::string& path, const char* mode);
bool is_directory(const std::string& path);

// A file opened for reading at any offset; absent (exists() false) when there is no such file.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);  // std::runtime_error when it is there but cannot be read
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool exists() const { return _handle != kNone; }
  int64_t size() const { return _size; }
  // Reads n bytes at offset; false when the file ends before them.
  bool read(int64_t offset, uint8_t* buf, size_t n) const;

 private:
  static constexpr intptr_t kNone = -1;
  std::string _path;
  intptr_t _handle = kNone;
  int64_t _size = 0;
};

// Makes what was written to the file reach the disk; a missing file is passed over.
void flush_file(const std::string& path);

struct DataDirInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An exclusive lock on the data directory (its mongod.lock, which holds the process id) for the life of the
// object. DataDirInUse when another server holds it, std::runtime_error when it cannot be taken.
class DataDirLock {
 public:
  explicit DataDirLock(const std::string& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  std::string _path;
  intptr_t _handle = -1;
};

// --- the stop request ---

// From now on a stop request (SIGTERM or SIGINT; on Windows a console's close or break, or the stop event
// named by stop_event_name) is kept for wait_for_connections instead of ending the process. Also makes a write
// to a closed connection fail instead of ending the process. False when it cannot be set up.
bool catch_stop_requests();
// The name of the event a program signals to stop the server with this process id (Windows only).
std::string stop_event_name(int64_t pid);

// --- sockets ---

using Socket = intptr_t;

// Sockets bound to each of the comma-separated addresses, not yet listening: a port taken by another program is
// found before the data files are opened. std::runtime_error saying why ("address already in use").
std::vector<Socket> bind_to(const std::string& addresses, int port);
void start_listening(const std::vector<Socket>& listeners, int port);

enum class Wake { Timeout, Connections, Stop };
// Waits up to `ms` for connections on the listeners or a stop request; `ready` gets the listeners' indexes that
// have a connection waiting.
Wake wait_for_connections(const std::vector<Socket>& listeners, int ms, std::vector<size_t>& ready);

struct Accepted {
  Socket socket;
  std::string peer;  // "address:port"
};
// The waiting connection, with no delay on small writes; nothing when it went away meanwhile.
std::optional<Accepted> accept_connection(Socket listener);

// Reads exactly n bytes; false when the peer closed or the connection failed.
bool receive_full(Socket s, uint8_t* p, size_t n);
bool send_full(Socket s, const std::string& data);
// The peer sees the close at once (both) or no more requests are read (reads only).
void shut_down(Socket s, bool reads_only);
void close_socket(Socket s);

}  // namespace tarnwick::dbserver::sys
