#include "platform/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnwick {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pipes of one spawn, closed unless handed on.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
  }
};

void open_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

void route(posix_spawn_file_actions_t* actions, int target, ChildOutput how, int pipe_fds[2]) {
  if (how == ChildOutput::Null) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  } else {
    open_pipe(pipe_fds);
    posix_spawn_file_actions_adddup2(actions, pipe_fds[1], target);
  }
}

}  // namespace

ChildProcess spawn_child(const std::vector<std::string>& args, ChildOutput out, ChildOutput err,
                         const std::string& failure) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipes pipes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  try {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    route(&actions, STDOUT_FILENO, out, pipes.out);
    route(&actions, STDERR_FILENO, err, pipes.err);
    pid_t pid = -1;
    rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), failure);
    ChildProcess child;
    child.pid = pid;
    for (auto [how, fds] : {std::pair{out, pipes.out}, std::pair{err, pipes.err}}) {
      if (how == ChildOutput::Null) continue;
      close(std::exchange(fds[1], -1));
      int read_end = std::exchange(fds[0], -1);
      if (how == ChildOutput::Drain)
        (fds == pipes.out ? child.stdout_drain : child.stderr_drain) = drain_pipe(read_end);
      else
        child.stderr_fd = read_end;
    }
    return child;
  } catch (...) {
    if (rc == 0) posix_spawn_file_actions_destroy(&actions);
    throw;
  }
}

std::string read_pipe(int fd, double seconds) {
  std::string out;
  auto start = Clock::now();
  char buf[4096];
  while (seconds_since(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::jthread drain_pipe(int fd) {
  return std::jthread([fd](const std::stop_token& stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (read(fd, buf, sizeof buf) <= 0) break;
    }
    close(fd);
  });
}

bool reap_child(pid_t pid, int* exit_code) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  bool ended = r == pid || (r < 0 && errno == ECHILD);
  if (ended && exit_code) *exit_code = r != pid ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

ChildEnd end_child(pid_t pid, double grace_seconds, double kill_seconds, const std::function<void()>& before_kill) {
  if (kill(pid, SIGTERM) != 0 && errno != ESRCH) throw std::system_error(errno, std::generic_category(), "SIGTERM");
  if (wait_child(pid, grace_seconds)) return ChildEnd::Exited;
  if (before_kill) before_kill();
  kill(pid, SIGKILL);
  return wait_child(pid, kill_seconds) ? ChildEnd::Killed : ChildEnd::Running;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool process_running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto paren = text.rfind(')');  // the command name may hold blanks and parentheses
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

std::optional<ProcessStart> process_start(pid_t pid) {
  // Field 4 (the parent) and field 22 (the start time) of /proc/<pid>/stat.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  ProcessStart found;
  try {
    for (int index = 3; rest >> field; ++index) {
      if (index == 4) found.parent = static_cast<pid_t>(std::stol(field));
      if (index == 22) {
        found.start = std::stoull(field);
        return found;
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

fs::path process_executable(pid_t pid) {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  constexpr std::string_view replaced = " (deleted)";
  if (exe.ends_with(replaced)) exe.resize(exe.size() - replaced.size());
  return exe;
}

std::vector<fs::path> process_open_files(pid_t pid) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.is_absolute()) files.push_back(std::move(target));  // not "socket:[…]", "pipe:[…]"
  }
  return files;
}

pid_t own_pid() {
  return ::getpid();
}

fs::path own_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::string host_name() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

bool end_process(pid_t pid, double grace_seconds, double kill_seconds) {
  ::kill(pid, SIGTERM);
  if (wait_process_gone(pid, grace_seconds)) return true;
  ::kill(pid, SIGKILL);
  return wait_process_gone(pid, kill_seconds);
}

PortListener port_listener(int port) {
  // Addresses as the kernel prints them: each 32-bit word of the address in memory, in hexadecimal.
  char loopback[9], mapped[9];
  std::snprintf(loopback, sizeof loopback, "%08X", htonl(INADDR_LOOPBACK));
  std::snprintf(mapped, sizeof mapped, "%08X", htonl(0xFFFF));
  const std::string any4 = "00000000", any6(32, '0');
  const std::string loopback6 = std::string(16, '0') + mapped + loopback;  // ::ffff:127.0.0.1
  bool ours = false, others = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string address = local.substr(0, colon);
      if (address != loopback && address != any4 && address != any6 && address != loopback6) continue;
      (static_cast<uid_t>(uid) == geteuid() ? ours : others) = true;
    }
  }
  return ours ? PortListener::ThisUser : others ? PortListener::OtherUsers : PortListener::None;
}

int pick_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int err = errno;
  close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
  return ntohs(addr.sin_port);
}

bool port_accepts(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool accepted = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      accepted = err == 0;
    }
  }
  close(fd);
  return accepted;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
}

}  // namespace

int termination_requests() {
  if (g_termination_pipe[0] >= 0) return g_termination_pipe[0];
  if (::pipe(g_termination_pipe) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return g_termination_pipe[0];
}

void take_termination_request(int fd) {
  char byte;
  [[maybe_unused]] ssize_t n = ::read(fd, &byte, 1);
}

bool write_past_buffer(std::FILE* stream, const unsigned char* data, std::size_t size) {
  if (std::fflush(stream) != 0) return false;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fileno(stream), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void use_utf8_console() {}

void name_this_thread(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

pid_t spawn_child_to_files(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                           const std::string& failure) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), failure);
  return pid;
}

void ask_child_to_end(pid_t pid) {
  kill(pid, SIGTERM);
}

void kill_child(pid_t pid) {
  kill(pid, SIGKILL);
}

std::vector<pid_t> descendant_processes() {
  // Every process's parent, from /proc; then the tree below this one, grown until no process joins.
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto start = process_start(pid)) parents.emplace_back(pid, start->parent);
  }
  std::vector<pid_t> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      const bool known = std::find(tree.begin(), tree.end(), pid) != tree.end();
      if (!known && std::find(tree.begin(), tree.end(), parent) != tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  std::vector<pid_t> living;
  for (std::size_t i = 1; i < tree.size(); ++i)
    if (process_running(tree[i])) living.push_back(tree[i]);
  return living;
}

bool running_as_root() {
  return geteuid() == 0;
}

void set_environment_variable(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) {
  unsetenv(name.c_str());
}

namespace {

std::intptr_t loopback_socket(int port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok;
  if (listening) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0;
  } else {
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::intptr_t connect_loopback(int port) {
  return loopback_socket(port, false);
}

std::intptr_t listen_loopback(int port) {
  return loopback_socket(port, true);
}

int socket_port(std::intptr_t socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::intptr_t accept_waiting(std::intptr_t listener, int ms) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

bool send_all(std::intptr_t socket, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::send(static_cast<int>(socket), data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long receive_some(std::intptr_t socket, char* data, std::size_t size, int ms) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  const int ready = poll(&p, 1, ms);
  if (ready == 0) return -1;
  if (ready < 0) return 0;
  const ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
  return n < 0 ? 0 : static_cast<long>(n);
}

void close_socket(std::intptr_t socket) {
  close(static_cast<int>(socket));
}

}  // namespace tarnwick
