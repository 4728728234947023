// The server on Windows: Winsock for the sockets, a named event and the console's control events for the stop
// request, a byte-range lock on mongod.lock, and UTF-16 file names made from the server's UTF-8 ones.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <malloc.h>
#include <psapi.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "system.h"

namespace tarnwick::dbserver::sys {

namespace {

// Converts in two calls: the first measures, the second fills. The length is passed explicitly, so
// no terminator is counted. The empty string returns early because MultiByteToWideChar treats a
// zero length as an error.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The length -1 makes the count include the terminator: "abc" gives n = 4 and a string of 3, with
// the final zero landing on the string's own terminator. An n of 0 is a failure and 1 is empty
// text; both give an empty string.
std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for an error code, in English where the system has it.
std::string message(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
  // and the text must be released with LocalFree. IGNORE_INSERTS leaves placeholders such as %1
  // alone, since no values are supplied for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return "error " + std::to_string(code);
  std::string out = narrow(text);
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  // The trailing full stop and line break are gone, so callers can put the text inside a longer
  // message.
  return out;
}

HANDLE handle_of(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

SOCKET socket_of(Socket s) {
  return static_cast<SOCKET>(s);
}

// Signalled by a stop request: the named event a program sets, or the console's close and break.
HANDLE g_stop = nullptr;

// Windows runs this on a thread of its own, so it does no more than set the event. Returning TRUE
// keeps the default handler from ending the process at once on Ctrl+C or Ctrl+Break.
BOOL WINAPI on_console_event(DWORD) {
  if (g_stop) SetEvent(g_stop);
  return TRUE;
}

// The static makes WSAStartup run once, even with several threads calling, and remembers a failure
// as well. Both catch_stop_requests and bind_to call this, so either may come first.
bool start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// An address family other than IPv4 and IPv6 gives "?:0". Ports are stored in network byte order,
// hence ntohs.
std::string peer_name(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string in_use_or(int err) {
  return err == WSAEADDRINUSE ? "address already in use" : message(static_cast<DWORD>(err));
}

// The lock covers one byte far past the end of mongod.lock, so that the process id in it can still be read.
constexpr DWORD kLockOffsetHigh = 1;

}  // namespace

// The parameters are ignored: the command line is read again as UTF-16, so that characters outside
// the ANSI code page survive into UTF-8. Index 0, the program's name, is left out.
std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(args[i]));
  // CommandLineToArgvW returns the pointers and the strings in one block, so a single LocalFree
  // releases them all.
  LocalFree(args);
  return out;
}

// Microsoft's gmtime_s takes the result first and the time second, the reverse of the C standard's
// order.
std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

int64_t process_id() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

std::string host_name() {
  wchar_t name[256] = {};
  // One less than the zeroed buffer holds, so a terminator remains whatever is written.
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "localhost";
  return narrow(name);
}

MemoryUse memory_use() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The larger EX structure carries PrivateUsage; its size tells the call to fill that field too.
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters))
    return {};
  return {static_cast<int64_t>(counters.WorkingSetSize / (1024 * 1024)),
          static_cast<int64_t>(counters.PrivateUsage / (1024 * 1024))};
}

MachineInfo machine_info() {
  MachineInfo info;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) info.memory_mb = static_cast<int64_t>(memory.ullTotalPhys / (1024 * 1024));
  SYSTEM_INFO system{};
  // Unlike GetSystemInfo, this reports the machine's real processor even to a 32-bit program
  // running on 64-bit Windows.
  GetNativeSystemInfo(&system);
  info.cpu_arch = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x86_64"
                  : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "aarch64"
                                                                                  : "x86";
  info.os_type = "Windows";
  info.os_name = "Windows NT";
  // The true version: GetVersionEx answers what the program's manifest asks for.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // ntdll.dll is already loaded in the process, and GetModuleHandleW takes no reference, so
  // nothing is freed afterwards. If the lookup fails, the version reads 0.0.0.
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto get = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))))
      get(&version);
  }
  info.os_version = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
                    std::to_string(version.dwBuildNumber);
  return info;
}

// The pages come zeroed and straight from the system, not from the C heap, so the block must go
// back through release_large.
void* reserve_large(size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  return p;
}

void release_large(void* p, size_t) {
  // MEM_RELEASE demands a size of 0 and the exact address VirtualAlloc returned; it frees the
  // whole region.
  VirtualFree(p, 0, MEM_RELEASE);
}

void return_free_memory() {
  // Hands unused C heap memory back to the system. Blocks from reserve_large are not affected, as
  // they return on release.
  _heapmin();
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all its bits set, so without the first test a missing path would
  // pass as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A missing file or folder is not an error: the object is left without a handle. Other failures to
// open throw.
ReadOnlyFile::ReadOnlyFile(const std::string& path) : _path(path) {
  // SQLite keeps the files open for writing meanwhile; they are shared as it shares them.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any string is built, because later system calls may overwrite the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw std::runtime_error("cannot read " + path + ": " + message(error));
  }
  LARGE_INTEGER size{};
  // The size is taken once, at opening; later growth of the file does not show in it.
  if (GetFileSizeEx(h, &size)) _size = size.QuadPart;
  _handle = reinterpret_cast<intptr_t>(h);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (_handle != kNone) CloseHandle(handle_of(_handle));
}

// Returns true once all n bytes are read, and false if the file ends first, in which case buf may
// be partly filled. Each request carries its own offset and so does not depend on the handle's
// file pointer.
bool ReadOnlyFile::read(int64_t offset, uint8_t* buf, size_t n) const {
  size_t done = 0;
  while (done < n) {
    // The 64-bit position is split into two 32-bit halves: 5368709120 (5 GiB) becomes OffsetHigh 1
    // and Offset 1073741824.
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // ReadFile takes a 32-bit count. Without the cap, a request of exactly 4 GiB would be cut to 0
    // and look like the end of the file.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle_of(_handle), buf + done, want, &got, &where)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) return false;
      throw std::runtime_error("cannot read " + _path + ": " + message(error));
    }
    if (got == 0) return false;
    done += got;
  }
  return true;
}

void flush_file(const std::string& path) {
  // FlushFileBuffers needs write access, though nothing is written here. A file that cannot be
  // opened is passed over without an error.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(h);
  CloseHandle(h);
}

// The byte lock decides who owns the directory, not the file's existence, so a file left by a
// crashed server is no obstacle: Windows drops the lock with its process. The lock is taken before
// the process id is written, so a server that loses does not overwrite the owner's id.
DataDirLock::DataDirLock(const std::string& dir) : _path(dir + "\\mongod.lock") {
  HANDLE h = CreateFileW(wide(_path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot create lock file " + _path + ": " + message(GetLastError()));
  // OffsetHigh 1 with Offset 0 means byte 4294967296; Windows allows locks beyond the end of a
  // file.
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    CloseHandle(h);
    throw DataDirInUse("the data directory " + dir + " is in use by another database server (lock file " + _path + ")");
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  // The file is emptied first, or a short id would leave digits of a longer one behind it. A
  // failed write does not undo the lock.
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h))
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  _handle = reinterpret_cast<intptr_t>(h);
}

DataDirLock::~DataDirLock() {
  if (_handle < 0) return;
  HANDLE h = handle_of(_handle);
  // Emptied while the lock is still held; after closing, the file could already contain the next
  // server's id.
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0) SetEndOfFile(h);
  CloseHandle(h);  // closing lets the lock go
}

// A program that wants to stop process 4242 sets Local\tarnwick-stop-4242. The Local prefix limits
// the name to one logon session.
std::string stop_event_name(int64_t pid) {
  return "Local\\tarnwick-stop-" + std::to_string(pid);
}

bool catch_stop_requests() {
  if (!start_winsock()) return false;
  // Manual reset (TRUE) keeps the event signalled after a wait has seen it, so a stop request is
  // not used up. This must run before wait_for_connections, which waits on g_stop.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, wide(stop_event_name(process_id())).c_str());
  if (!g_stop) return false;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

// Makes one bound socket per address in the comma-separated list, in its order, skipping empty
// items. The sockets do not accept connections until start_listening.
std::vector<Socket> bind_to(const std::string& addresses, int port) {
  if (!start_winsock()) throw std::runtime_error("cannot start Windows sockets");
  std::vector<Socket> sockets;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t comma = addresses.find(',', start);
    std::string host = addresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For "a,b" start goes 0, 2, 4; 4 is past the size of 3 and ends the loop.
    start = comma == std::string::npos ? addresses.size() + 1 : comma + 1;
    if (host.empty()) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw std::runtime_error("cannot resolve bind address " + host + ": " + message(rc));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Child processes do not inherit the socket, so they cannot keep the port occupied. If the
      // system lacks this address family, the next result is tried.
      SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
      if (s == INVALID_SOCKET) continue;
      // Windows lets a second program bind a port in use unless the first holds it exclusively.
      BOOL one = TRUE;
      setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
      if (ai->ai_family == AF_INET6)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
      if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        // Saved before closesocket, which can replace the error.
        int err = WSAGetLastError();
        closesocket(s);
        freeaddrinfo(res);
        for (Socket f : sockets) closesocket(socket_of(f));
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + in_use_or(err));
      }
      sockets.push_back(static_cast<Socket>(s));
      // One socket per name is enough, even when it resolves to several addresses.
      break;
    }
    freeaddrinfo(res);
  }
  if (sockets.empty()) throw std::runtime_error("no address to listen on");
  return sockets;
}

// Windows can delay an address conflict from bind until listen, so that error is worded here too.
void start_listening(const std::vector<Socket>& listeners, int port) {
  for (Socket s : listeners)
    if (::listen(socket_of(s), 128) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + in_use_or(WSAGetLastError()));
}

// Fills ready with indexes into listeners, not sockets. An ms of -1 converts to INFINITE. One wait
// takes at most 64 handles, the stop event included, which leaves room for 63 listeners.
Wake wait_for_connections(const std::vector<Socket>& listeners, int ms, std::vector<size_t>& ready) {
  ready.clear();
  // Each listener's readiness and the stop request are events, waited for together.
  std::vector<WSAEVENT> events;
  for (Socket s : listeners) {
    WSAEVENT e = WSACreateEvent();
    // This also makes the socket non-blocking. A connection that is already waiting sets the event
    // at once, so none is missed between two calls.
    WSAEventSelect(socket_of(s), e, FD_ACCEPT);
    events.push_back(e);
  }
  std::vector<HANDLE> handles(events.begin(), events.end());
  handles.push_back(g_stop);
  const DWORD woke =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, static_cast<DWORD>(ms));
  Wake wake = Wake::Timeout;
  if (woke == WAIT_FAILED) {
    const DWORD error = GetLastError();
    for (WSAEVENT e : events) WSACloseEvent(e);
    throw std::runtime_error("waiting for connections failed: " + message(error));
  }
  // Asked separately because the wait reports the lowest signalled index and g_stop is last; a
  // busy listener would otherwise hide the stop request.
  if (WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0) {
    wake = Wake::Stop;
  } else if (woke != WAIT_TIMEOUT) {
    // The wait names a single handle, so each listener is queried and several can be reported
    // together.
    for (size_t i = 0; i < listeners.size(); ++i) {
      WSANETWORKEVENTS happened{};
      if (WSAEnumNetworkEvents(socket_of(listeners[i]), events[i], &happened) == 0 &&
          (happened.lNetworkEvents & FD_ACCEPT))
        ready.push_back(i);
    }
    wake = ready.empty() ? Wake::Timeout : Wake::Connections;
  }
  // The listeners go back to blocking sockets, so that what they accept blocks too.
  for (size_t i = 0; i < listeners.size(); ++i) {
    // The event link must go first: ioctlsocket refuses to restore blocking mode while
    // WSAEventSelect is in force.
    WSAEventSelect(socket_of(listeners[i]), events[i], 0);
    u_long blocking = 0;
    ioctlsocket(socket_of(listeners[i]), FIONBIO, &blocking);
    WSACloseEvent(events[i]);
  }
  return wake;
}

// The listener blocks, so call this for one that wait_for_connections reported, or it waits for a
// client. A failed accept gives nullopt instead of throwing.
std::optional<Accepted> accept_connection(Socket listener) {
  sockaddr_storage addr{};
  int alen = sizeof addr;
  SOCKET s = ::accept(socket_of(listener), reinterpret_cast<sockaddr*>(&addr), &alen);
  if (s == INVALID_SOCKET) return std::nullopt;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  // Small replies go out at once instead of being held back to be merged with later data.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Accepted{static_cast<Socket>(s), peer_name(addr)};
}

// Loops because recv may deliver fewer bytes than asked. False means the peer closed or an error
// came, possibly after part of the buffer was filled.
bool receive_full(Socket s, uint8_t* p, size_t n) {
  while (n > 0) {
    const int want = static_cast<int>(std::min<size_t>(n, 1u << 30));
    const int r = ::recv(socket_of(s), reinterpret_cast<char*>(p), want, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// After false, part of the data may already be sent, so the stream can no longer carry a further
// message intact.
bool send_full(Socket s, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    const int want = static_cast<int>(std::min<size_t>(n, 1u << 30));
    const int w = ::send(socket_of(s), p, want, 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// With reads_only set, sending is still allowed. Neither form frees the socket; close_socket does
// that.
void shut_down(Socket s, bool reads_only) {
  ::shutdown(socket_of(s), reads_only ? SD_RECEIVE : SD_BOTH);
  // A thread blocked in recv on this socket returns now, as it does on a socket shut for reading elsewhere.
  if (reads_only) CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void close_socket(Socket s) {
  closesocket(socket_of(s));
}

}  // namespace tarnwick::dbserver::sys
