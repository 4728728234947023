/*
 * Carries out the server's system calls on Linux: process and memory figures, large buffers, file
 * reads and flushes, the directory lock, and sockets. A stop signal travels through a pipe: the
 * handler writes a byte, and the poll that waits for connections watches the other end. So
 * catch_stop_requests() has to run before wait_for_connections() for a stop to be seen. Listeners
 * are bound first and start listening in a second step. Reads and sends loop over partial
 * transfers and interrupted calls until all bytes are through.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

#include "system.h"

namespace tarnwick::dbserver::sys {

namespace {

// Read end first, write end second. Nothing here empties the pipe, so once a stop has been asked
// for, later waits report it too.
int g_stop_pipe[2] = {-1, -1};

// A handler may call few functions, and write is one of them. The pipe does not block; if it is
// full, a byte is already waiting and the lost one does not matter.
void on_stop_signal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

int fd_of(Socket s) {
  return static_cast<int>(s);
}

// An IPv6 address gets no brackets, so the port is what follows the last colon. Other address
// families give "?:0".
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
  return err == EADDRINUSE ? "address already in use" : std::strerror(err);
}

}  // namespace

// Needs argc of at least 1, as the program's name is skipped without a test.
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

int64_t process_id() {
  return static_cast<int64_t>(::getpid());
}

std::string host_name() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, because a name cut short may come without its
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

MemoryUse memory_use() {
  // The first two numbers are the total and the resident size in pages: 2560 resident pages of
  // 4096 bytes make 10 MB. If the file cannot be read, both stay 0.
  std::ifstream f("/proc/self/statm");
  int64_t pages_virtual = 0, pages_resident = 0;
  f >> pages_virtual >> pages_resident;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  return {pages_resident * page / (1024 * 1024), pages_virtual * page / (1024 * 1024)};
}

MachineInfo machine_info() {
  utsname u{};
  ::uname(&u);
  const int64_t pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return {pages * page / (1024 * 1024), u.machine, "Linux", u.sysname, u.release};
}

// The mapping starts zero-filled and must go back through release_large() with the same size. Zero
// bytes is refused by mmap and so ends in bad_alloc.
void* reserve_large(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Faulting in 40 MB page by page costs more than parsing it: huge pages where the kernel allows them.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void release_large(void* p, size_t bytes) {
  ::munmap(p, bytes);
}

void return_free_memory() {
  ::malloc_trim(0);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file leaves the descriptor at -1, which equals kNone, so exists() is false and size()
// 0. The size is taken once, on opening, and does not follow a file that grows.
ReadOnlyFile::ReadOnlyFile(const std::string& path) : _path(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) _size = st.st_size;
  _handle = fd;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (_handle != kNone) ::close(static_cast<int>(_handle));
}

// pread leaves the file position alone, so threads can share the object. If 4096 bytes are wanted
// and 1000 arrive, the next turn asks for 3096 at offset + 1000. On false, the buffer may be
// partly filled.
bool ReadOnlyFile::read(int64_t offset, uint8_t* buf, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(static_cast<int>(_handle), buf + done, n - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("cannot read " + _path + ": " + std::strerror(errno));
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void flush_file(const std::string& path) {
  // Read access is enough: fsync acts on the file, so data written through other descriptors is
  // flushed too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The lock belongs to the open descriptor and not to the file's existence. The kernel drops it
// when the process dies, so a lock file left behind does not block the next start.
DataDirLock::DataDirLock(const std::string& dir) : _path(dir + "/mongod.lock") {
  const int fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create lock file " + _path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw DataDirInUse("the data directory " + dir + " is in use by another database server (lock file " + _path + ")");
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first: writing "678\n" over "12345\n" would leave "5\n" at the end. A failure here is
  // passed over, because the lock and not the text keeps others out.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  _handle = fd;
}

DataDirLock::~DataDirLock() {
  if (_handle < 0) return;
  // Emptied while the lock is still held; after the close, another server might already have
  // written its own id.
  [[maybe_unused]] int r = ::ftruncate(static_cast<int>(_handle), 0);
  ::close(static_cast<int>(_handle));
}

bool catch_stop_requests() {
  // The pipe must exist before the handlers are installed, since a signal can arrive right after.
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string stop_event_name(int64_t pid) {
  return "tarnwick-stop-" + std::to_string(pid);
}

// Makes one socket for each name in the list; "a,,b" gives two, as empty parts are skipped. If one
// fails to bind, the sockets made so far are closed before the throw.
std::vector<Socket> bind_to(const std::string& addresses, int port) {
  std::vector<Socket> fds;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t comma = addresses.find(',', start);
    std::string host = addresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? addresses.size() + 1 : comma + 1;
    if (host.empty()) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw std::runtime_error("cannot resolve bind address " + host + ": " + gai_strerror(rc));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      // A family the system does not support is passed over and the next address of the same name
      // is tried.
      if (fd < 0) continue;
      int one = 1;
      // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Keeps an IPv6 wildcard from taking the IPv4 port as well, so both can be listed side by
      // side.
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // Saved before the clean-up calls, which may overwrite errno.
        int err = errno;
        ::close(fd);
        freeaddrinfo(res);
        for (Socket f : fds) ::close(fd_of(f));
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + in_use_or(err));
      }
      fds.push_back(fd);
      break;
    }
    freeaddrinfo(res);
  }
  if (fds.empty()) throw std::runtime_error("no address to listen on");
  return fds;
}

// Linux can let two programs that both set SO_REUSEADDR bind the same port while neither listens,
// so "in use" may turn up only here.
void start_listening(const std::vector<Socket>& listeners, int port) {
  for (Socket s : listeners)
    if (::listen(fd_of(s), 128) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + in_use_or(errno));
}

Wake wait_for_connections(const std::vector<Socket>& listeners, int ms, std::vector<size_t>& ready) {
  ready.clear();
  std::vector<pollfd> pfds;
  for (Socket s : listeners) pfds.push_back(pollfd{fd_of(s), POLLIN, 0});
  // The stop pipe goes last, so the positions before it match the listeners' indexes.
  pfds.push_back(pollfd{g_stop_pipe[0], POLLIN, 0});
  int n = ::poll(pfds.data(), pfds.size(), ms);
  if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
  // An interrupted poll also counts as a timeout, possibly before `ms` is over; the caller has to
  // call again, and then finds the byte of a stop signal.
  if (n <= 0) return Wake::Timeout;
  // A stop wins over waiting connections, and `ready` is then left empty.
  if (pfds.back().revents & POLLIN) return Wake::Stop;
  for (size_t i = 0; i + 1 < pfds.size(); ++i)
    if (pfds[i].revents & POLLIN) ready.push_back(i);
  return Wake::Connections;
}

std::optional<Accepted> accept_connection(Socket listener) {
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Accepted{fd, peer_name(addr)};
}

// On false, some bytes may already have been taken from the stream, so the next message can no
// longer be found in it.
bool receive_full(Socket s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd_of(s), p, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_full(Socket s, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The kernel may take just part of the data. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of SIGPIPE.
    ssize_t w = ::send(fd_of(s), p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Wakes a thread blocked in recv on this socket, yet the descriptor stays valid until
// close_socket(), so its number is not reused under that thread. With reads_only, replies can
// still be sent.
void shut_down(Socket s, bool reads_only) {
  ::shutdown(fd_of(s), reads_only ? SHUT_RD : SHUT_RDWR);
}

void close_socket(Socket s) {
  ::close(fd_of(s));
}

}  // namespace tarnwick::dbserver::sys
