/*
 * Turns the command line into options and runs the server from start-up checks to orderly
 * shutdown. The main thread accepts sockets and gives each a thread, which loops in Server::serve:
 * receive a message, parse it, run the command, send the reply. Those threads share one storage,
 * one cursor table and one reply counter, while session and receive buffer belong to a single
 * connection. A thread reports its end through a flag, and the main thread then joins it and
 * closes the socket. Start-up takes the directory lock before it touches the log or the data, and
 * shutdown releases it last.
 */
#include "server.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "commands/commands.h"
#include "cursors.h"
#include "errors.h"
#include "log.h"
#include "storage.h"
#include "system.h"
#include "wire.h"

namespace tarnwick::dbserver {

namespace {

constexpr const char* kVersion = "1.0.0";

// Connection threads draw from this together, hence atomic.
std::atomic<int32_t> g_next_reply_id{1};

// The receive buffer of a connection. Large messages get memory in huge pages where the kernel allows
// it: faulting in 40 MB page by page costs more than parsing it.
class MessageBuffer {
 public:
  ~MessageBuffer() { release(); }
  // Growing discards the old contents and invalidates earlier pointers, so serve() copies the
  // header in only afterwards. A request that fits reuses the buffer as it is.
  uint8_t* reserve(size_t n) {
    if (n <= _size) return _p;
    release();
    if (n <= kSmall) {
      _p = static_cast<uint8_t*>(std::malloc(kSmall));
      _size = kSmall;
      _mapped = false;
    } else {
      // Rounds up to whole 2 MiB units: 3,000,000 bytes become 4,194,304.
      size_t len = (n + kHuge - 1) / kHuge * kHuge;
      _p = static_cast<uint8_t*>(sys::reserve_large(len));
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
  // _mapped selects the release call that matches the allocation. Clearing pointer and size makes
  // a second call harmless and forces the next reserve() to allocate.
  void release() {
    if (!_p) return;
    if (_mapped) {
      sys::release_large(_p, _size);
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

// Owned by the main thread and used by its own thread through a raw pointer, so it must stay at
// one address until that thread is joined.
struct Connection {
  sys::Socket fd = -1;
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
    // An exception that left the thread function would end the whole process; caught here, it
    // costs only this connection.
    try {
      while (true) {
        uint8_t header[16];
        if (!sys::receive_full(c.fd, header, 16)) break;
        // The length includes the 16 header bytes already read, so it must be at least 16 for the
        // subtraction below.
        auto len = static_cast<size_t>(message_length(header));
        uint8_t* data = buf.reserve(len);
        std::memcpy(data, header, 16);
        if (!sys::receive_full(c.fd, data + 16, len - 16)) break;
        Request r = parse_request(data, len);
        std::string reply = handle(c.session, r);
        // handle() pointed the session at this request's sequences, and the request dies with this
        // iteration.
        c.session.sequences = nullptr;
        // An empty reply means the client asked for none, so nothing is sent and the loop goes on.
        if (!reply.empty() && !sys::send_full(c.fd, reply)) break;
        // A 1 MiB message keeps its 2 MiB mapping for the next one, while a 5 MiB message gives
        // its memory back. The request is cleared before the buffer goes, so that it cannot
        // outlive bytes it may refer to.
        if (len > 4 * 1024 * 1024) {
          // Give the memory of a large batch back instead of keeping it for the life of the connection.
          r = Request{};
          std::string().swap(reply);
          buf.shrink();
          sys::return_free_memory();
        }
      }
    } catch (const ProtocolError& e) {
      log.warn("closing connection " + std::to_string(c.session.connection_id) + " from " + c.session.peer + ": " +
               e.what());
    } catch (const std::exception& e) {
      log.error("connection " + std::to_string(c.session.connection_id) + " failed: " + e.what());
    }
    // The peer sees the close at once; the descriptor itself is closed after the thread is joined.
    sys::shut_down(c.fd, false);
    log.info("connection " + std::to_string(c.session.connection_id) + " ended");
    // Set last, because the main thread joins once it sees this and would otherwise be held up by
    // work still to do here.
    c.finished = true;
  }

  CursorTable& cursors() { return _cursors; }

 private:
  std::string handle(Session& s, const Request& r) {
    Doc cmd = r.command;
    s.sequences = &r.sequences;
    int32_t reply_id = g_next_reply_id.fetch_add(1);
    if (r.opcode == kOpQuery) {
      // The name splits at the first dot: "admin.$cmd" runs on "admin", while "test.users" and
      // "test.a.$cmd" get the error reply.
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
    // The command has already run at this point; only its reply is dropped.
    if (r.more_to_come()) return {};
    return op_msg_reply(reply_id, r.request_id, Doc(reply));
  }

  // Must stay above _commands, whose constructor receives it: members are built in declaration
  // order.
  CursorTable _cursors;
  Commands _commands;
};

}  // namespace

// Accepts both "--name value" and "--name=value"; when an option is repeated, the last one wins.
// Help and version only set flags, which run_server does not look at, so the caller has to act on
// them first.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool has_value = false;
    size_t eq = a.find('=');
    // Only the first '=' splits, so "--dbpath=/a=b" gives the value "/a=b".
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    // Called only by options that need a value. Advancing i consumes the next argument, so the
    // loop does not read it as an option.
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
      // The end pointer rejects trailing text such as "80x". A number too large for long is
      // clamped by strtol and then fails the range check.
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
      // Zero and negative numbers are refused before the cast to size_t, which would turn -1 into
      // a huge count.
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
      // Quotes the argument as typed, including any "=value" already cut from a.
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
  if (!sys::catch_stop_requests()) return fail("cannot catch stop requests", kExitFailure);
  if (o.dbpath.empty()) return fail("--dbpath is required", kExitBadOptions);
  if (!sys::is_directory(o.dbpath)) {
    return fail("data directory " + o.dbpath + " not found", kExitDataDirUnusable);
  }
  // Declared before the storage so that on an early return it is destroyed after it, and the
  // directory stays locked while data files are open.
  std::unique_ptr<sys::DataDirLock> lock;
  try {
    lock = std::make_unique<sys::DataDirLock>(o.dbpath);
  } catch (const sys::DataDirInUse& e) {
    return fail(e.what(), kExitDataDirUnusable, kCauseDataDirInUse);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitDataDirUnusable);
  }
  try {
    // Opened only under the lock: a second server on the same directory fails before it can
    // truncate the log in use.
    server_log().open(o.logpath, o.logappend);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitFailure);
  }
  Log& log = server_log();
  log.info("starting: dbpath " + o.dbpath + ", bind_ip " + o.bind_ip + ", port " + std::to_string(o.port) +
           (o.auth ? ", authentication required" : ", no authentication"));

  std::vector<sys::Socket> listeners;
  try {
    // Binding comes before the storage is opened, so a taken port is found without touching the
    // data. If it throws, listeners is still empty and there is nothing to close.
    listeners = sys::bind_to(o.bind_ip, o.port);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitPortInUse, kCausePortInUse);
  }
  auto close_listeners = [&] {
    for (sys::Socket f : listeners) sys::close_socket(f);
  };
  // A damaged file is left as it was found: the storage checks it before writing anything (storage.h).
  std::unique_ptr<Storage> storage;
  // The first matching handler wins, so the causes with their own exit status come before the
  // general one.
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
    // Clients can connect only from here on, when the storage is ready to answer them.
    sys::start_listening(listeners, o.port);
  } catch (const std::exception& e) {
    close_listeners();
    storage.reset();
    return fail(e.what(), kExitPortInUse, kCausePortInUse);
  }

  // Connection threads hold this by reference, so all of them must be joined before the function
  // returns.
  Server server(*storage, o.auth);
  std::list<std::unique_ptr<Connection>> conns;
  int32_t next_connection = 1;
  log.info("waiting for connections on port " + std::to_string(o.port));

  std::vector<size_t> ready;
  auto last_reap = std::chrono::steady_clock::now();
  while (true) {
    sys::Wake wake = sys::Wake::Timeout;
    try {
      // The wait ends after a second even without a new connection, so finished threads and old
      // cursors still get their turn.
      wake = sys::wait_for_connections(listeners, 1000, ready);
    } catch (const std::exception& e) {
      log.error(e.what());
      break;
    }
    if (wake == sys::Wake::Stop) break;
    for (size_t i : ready) {
      std::optional<sys::Accepted> accepted = sys::accept_connection(listeners[i]);
      if (!accepted) continue;
      auto c = std::make_unique<Connection>();
      c->fd = accepted->socket;
      c->session.connection_id = next_connection++;
      c->session.peer = accepted->peer;
      log.info("connection " + std::to_string(c->session.connection_id) + " accepted from " + c->session.peer);
      Connection* raw = c.get();
      c->thread = std::thread([&server, raw] { server.serve(*raw); });
      conns.push_back(std::move(c));
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        // Closing after the join keeps the descriptor number from being reused for a new
        // connection while the old thread could still use it.
        sys::close_socket((*it)->fd);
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
  close_listeners();
  // All connections are told to stop before the first join, so they wind down side by side. A
  // thread waiting for its client's next message would otherwise hold up the join.
  for (auto& c : conns) {
    if (!c->finished) sys::shut_down(c->fd, true);
  }
  for (auto& c : conns) {
    c->thread.join();
    sys::close_socket(c->fd);
  }
  conns.clear();
  // With every connection thread joined, no command can still be using the storage.
  storage->close();
  storage.reset();
  log.info("shutdown complete");
  log.close();
  // Released after the data files are closed, so that another server cannot open them too early.
  lock.reset();
  return 0;
}

}  // namespace tarnwick::dbserver
