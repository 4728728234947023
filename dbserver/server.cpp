#include "server.h"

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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/commands.h"
#include "cursors.h"
#include "errors.h"
#include "log.h"
#include "storage.h"
#include "wire.h"

namespace tarnwick::dbserver {

namespace {

constexpr const char* kVersion = "1.0.0";

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

std::atomic<int32_t> g_next_reply_id{1};

bool read_full(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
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

bool write_full(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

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

// The receive buffer of a connection. Large messages get memory in huge pages where the kernel allows
// it: faulting in 40 MB page by page costs more than parsing it.
class MessageBuffer {
 public:
  ~MessageBuffer() { release(); }
  uint8_t* reserve(size_t n) {
    if (n <= _size) return _p;
    release();
    if (n <= kSmall) {
      _p = static_cast<uint8_t*>(std::malloc(kSmall));
      _size = kSmall;
      _mapped = false;
    } else {
      size_t len = (n + kHuge - 1) / kHuge * kHuge;
      void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, len, MADV_HUGEPAGE);
      _p = static_cast<uint8_t*>(p);
      _size = len;
      _mapped = true;
    }
    return _p;
  }
  // Large buffers go back to the system between messages.
  void shrink() {
    if (_mapped) release();
  }

 private:
  void release() {
    if (!_p) return;
    if (_mapped) {
      ::munmap(_p, _size);
    } else {
      std::free(_p);
    }
    _p = nullptr;
    _size = 0;
  }
  static constexpr size_t kSmall = 64 * 1024;
  static constexpr size_t kHuge = 2 * 1024 * 1024;
  uint8_t* _p = nullptr;
  size_t _size = 0;
  bool _mapped = false;
};

struct Connection {
  int fd = -1;
  Session session;
  std::thread thread;
  std::atomic<bool> finished{false};
};

class Server {
 public:
  Server(Storage& storage, bool auth) : _commands(storage, _cursors, auth) {}

  void serve(Connection& c) {
    Log& log = server_log();
    MessageBuffer buf;
    try {
      while (true) {
        uint8_t header[16];
        if (!read_full(c.fd, header, 16)) break;
        auto len = static_cast<size_t>(message_length(header));
        uint8_t* data = buf.reserve(len);
        std::memcpy(data, header, 16);
        if (!read_full(c.fd, data + 16, len - 16)) break;
        Request r = parse_request(data, len);
        std::string reply = handle(c.session, r);
        c.session.sequences = nullptr;
        if (!reply.empty() && !write_full(c.fd, reply)) break;
        if (len > 4 * 1024 * 1024) {
          // Give the memory of a large batch back instead of keeping it for the life of the connection.
          r = Request{};
          std::string().swap(reply);
          buf.shrink();
          malloc_trim(0);
        }
      }
    } catch (const ProtocolError& e) {
      log.warn("closing connection " + std::to_string(c.session.connection_id) + " from " + c.session.peer + ": " +
               e.what());
    } catch (const std::exception& e) {
      log.error("connection " + std::to_string(c.session.connection_id) + " failed: " + e.what());
    }
    // The peer sees the close at once; the descriptor itself is closed after the thread is joined.
    ::shutdown(c.fd, SHUT_RDWR);
    log.info("connection " + std::to_string(c.session.connection_id) + " ended");
    c.finished = true;
  }

  CursorTable& cursors() { return _cursors; }

 private:
  std::string handle(Session& s, const Request& r) {
    Doc cmd = r.command;
    s.sequences = &r.sequences;
    int32_t reply_id = g_next_reply_id.fetch_add(1);
    if (r.opcode == kOpQuery) {
      size_t dot = r.ns.find('.');
      std::string db = r.ns.substr(0, dot);
      if (dot == std::string::npos || r.ns.substr(dot + 1) != "$cmd") {
        Builder b;
        b.append_string("$err", "OP_QUERY is only supported for commands");
        b.append_int32("code", kOpQueryNotCommand);
        std::string err = b.finish();
        return op_reply(reply_id, r.request_id, Doc(err), 2 /* QueryFailure */);
      }
      std::string reply = _commands.run(s, cmd, db);
      return op_reply(reply_id, r.request_id, Doc(reply));
    }
    Element db_el = cmd.get("$db");
    std::string db = db_el.type == BsonType::String ? std::string(db_el.str()) : std::string();
    std::string reply = _commands.run(s, cmd, db);
    if (r.more_to_come()) return {};
    return op_msg_reply(reply_id, r.request_id, Doc(reply));
  }

  CursorTable _cursors;
  Commands _commands;
};

// The sockets bound to each address, not yet listening: a port taken by another program is found before the
// data files are opened, and clients are refused, not kept waiting, until the server can answer them.
std::vector<int> bind_to(const std::string& addresses, int port) {
  std::vector<int> fds;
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
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        int err = errno;
        ::close(fd);
        freeaddrinfo(res);
        for (int f : fds) ::close(f);
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 (err == EADDRINUSE ? "address already in use" : std::strerror(err)));
      }
      fds.push_back(fd);
      break;
    }
    freeaddrinfo(res);
  }
  if (fds.empty()) throw std::runtime_error("no address to listen on");
  return fds;
}

void start_listening(const std::vector<int>& fds, int port) {
  for (int fd : fds) {
    if (::listen(fd, 128) != 0) {
      int err = errno;
      throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " +
                               (err == EADDRINUSE ? "address already in use" : std::strerror(err)));
    }
  }
}

struct DataDirInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds an exclusive lock on the data directory for the life of the process.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : _path(dir + "/mongod.lock") {
    _fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_fd < 0) throw std::runtime_error("cannot create lock file " + _path + ": " + std::strerror(errno));
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(_fd);
      _fd = -1;
      throw DataDirInUse("the data directory " + dir + " is in use by another database server (lock file " + _path +
                         ")");
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (::ftruncate(_fd, 0) == 0) {
      [[maybe_unused]] ssize_t n = ::pwrite(_fd, pid.data(), pid.size(), 0);
    }
  }
  ~DirLock() {
    if (_fd >= 0) {
      [[maybe_unused]] int r = ::ftruncate(_fd, 0);
      ::close(_fd);
    }
  }

 private:
  std::string _path;
  int _fd = -1;
};

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool has_value = false;
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw std::invalid_argument("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--dbpath") {
      o.dbpath = take();
    } else if (a == "--logpath") {
      o.logpath = take();
    } else if (a == "--bind_ip") {
      o.bind_ip = take();
    } else if (a == "--port") {
      std::string v = take();
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p < 1 || p > 65535) throw std::invalid_argument("invalid port: " + v);
      o.port = static_cast<int>(p);
    } else if (a == "--auth") {
      o.auth = true;
    } else if (a == "--noauth") {
      o.auth = false;
    } else if (a == "--noNgramIndex") {
      o.ngram_index = false;
    } else if (a == "--ngramFlushPostings") {
      std::string v = take();
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1) throw std::invalid_argument("invalid --ngramFlushPostings: " + v);
      o.ngram_flush_postings = static_cast<size_t>(n);
    } else if (a == "--logappend") {
      o.logappend = true;
    } else if (a == "--bind_ip_all") {
      o.bind_ip = "0.0.0.0";
    } else if (a == "--quiet" || a == "--nounixsocket") {
      // accepted for compatibility; nothing to do
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else {
      throw std::invalid_argument("unrecognised option '" + args[i] + "'");
    }
  }
  return o;
}

std::string usage() {
  return "Usage: mongod --dbpath DIR [--logpath FILE] [--logappend] [--bind_ip ADDR[,ADDR]] [--port N] [--auth]\n"
         "\n"
         "  --dbpath DIR     directory for the data files (must exist)\n"
         "  --logpath FILE   log file (standard output when not given)\n"
         "  --logappend      append to the log file instead of truncating it\n"
         "  --bind_ip ADDR   addresses to listen on, comma-separated (default 127.0.0.1)\n"
         "  --port N         port to listen on (default 27017)\n"
         "  --auth           require authentication (SCRAM-SHA-256, SCRAM-SHA-1)\n"
         "  --noNgramIndex   keep no n-gram index: keyword searches read every record\n"
         "  --ngramFlushPostings N  write the n-gram index to the disk once memory holds N postings\n"
         "  --version        print the version and exit\n"
         "  --help           print this help and exit\n";
}

std::string version_text() {
  return std::string("Tarnwick database server ") + kVersion +
         " (wire protocol versions 0-17, compatible server version 6.0.0, SQLite storage)\n";
}

int run_server(const Options& o) {
  // What went wrong for the reader, then (for the causes server.h names) the cause for a program.
  auto fail = [](const std::string& msg, int status, const char* cause = nullptr) {
    std::cerr << "mongod: " << msg << "\n";
    if (cause) std::cerr << "cause: " << cause << "\n";
    std::cerr << std::flush;
    server_log().error(msg);
    return status;
  };
  // A stop request during start-up is kept for the main loop rather than killing the process.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe", kExitFailure);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (o.dbpath.empty()) return fail("--dbpath is required", kExitBadOptions);
  struct stat st {};
  if (::stat(o.dbpath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("data directory " + o.dbpath + " not found", kExitDataDirUnusable);
  }
  std::unique_ptr<DirLock> lock;
  try {
    lock = std::make_unique<DirLock>(o.dbpath);
  } catch (const DataDirInUse& e) {
    return fail(e.what(), kExitDataDirUnusable, kCauseDataDirInUse);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitDataDirUnusable);
  }
  try {
    server_log().open(o.logpath, o.logappend);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitFailure);
  }
  Log& log = server_log();
  log.info("starting: dbpath " + o.dbpath + ", bind_ip " + o.bind_ip + ", port " + std::to_string(o.port) +
           (o.auth ? ", authentication required" : ", no authentication"));

  std::vector<int> listeners;
  try {
    listeners = bind_to(o.bind_ip, o.port);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitPortInUse, kCausePortInUse);
  }
  auto close_listeners = [&] {
    for (int f : listeners) ::close(f);
  };
  // A damaged file is left as it was found: the storage checks it before writing anything (storage.h).
  std::unique_ptr<Storage> storage;
  try {
    storage = std::make_unique<Storage>(o.dbpath, o.ngram_index, true, o.ngram_flush_postings);
  } catch (const DamagedDataError& e) {
    close_listeners();
    return fail(std::string("cannot open the data files, they are damaged: ") + e.what(), kExitDataDamaged,
                kCauseDataDamaged);
  } catch (const NoSpaceError& e) {
    close_listeners();
    return fail(std::string("cannot open the data files, the disk is full: ") + e.what(), kExitNoSpace, kCauseNoSpace);
  } catch (const std::exception& e) {
    close_listeners();
    return fail(std::string("cannot open the data files: ") + e.what(), kExitFailure);
  }
  try {
    start_listening(listeners, o.port);
  } catch (const std::exception& e) {
    close_listeners();
    storage.reset();
    return fail(e.what(), kExitPortInUse, kCausePortInUse);
  }

  Server server(*storage, o.auth);
  std::list<std::unique_ptr<Connection>> conns;
  int32_t next_connection = 1;
  log.info("waiting for connections on port " + std::to_string(o.port));

  std::vector<pollfd> pfds;
  for (int f : listeners) pfds.push_back(pollfd{f, POLLIN, 0});
  pfds.push_back(pollfd{g_signal_pipe[0], POLLIN, 0});
  auto last_reap = std::chrono::steady_clock::now();
  bool stop = false;
  while (!stop) {
    int n = ::poll(pfds.data(), pfds.size(), 1000);
    if (n < 0 && errno != EINTR) {
      log.error(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (pfds.back().revents & POLLIN) {
      stop = true;
      break;
    }
    for (size_t i = 0; i + 1 < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      sockaddr_storage addr{};
      socklen_t alen = sizeof addr;
      int fd = ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->session.connection_id = next_connection++;
      c->session.peer = peer_name(addr);
      log.info("connection " + std::to_string(c->session.connection_id) + " accepted from " + c->session.peer);
      Connection* raw = c.get();
      c->thread = std::thread([&server, raw] { server.serve(*raw); });
      conns.push_back(std::move(c));
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (std::chrono::steady_clock::now() - last_reap > std::chrono::seconds(10)) {
      server.cursors().reap();
      last_reap = std::chrono::steady_clock::now();
    }
  }

  // Stop: no new connections, running requests finish (long scans give up), then the storage closes.
  log.info("received a stop request, shutting down");
  g_stopping = true;
  for (int f : listeners) ::close(f);
  for (auto& c : conns) {
    if (!c->finished) ::shutdown(c->fd, SHUT_RD);
  }
  for (auto& c : conns) {
    c->thread.join();
    ::close(c->fd);
  }
  conns.clear();
  storage->close();
  storage.reset();
  log.info("shutdown complete");
  log.close();
  lock.reset();
  return 0;
}

}  // namespace tarnwick::dbserver
