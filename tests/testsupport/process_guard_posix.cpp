#include "testsupport/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::testing {

namespace {

// Everything below runs inside signal handlers too: system calls and fixed buffers only, no allocation.

constexpr int kMaxProcesses = 32768;

struct ProcessTable {
  pid_t pid[kMaxProcesses];
  pid_t ppid[kMaxProcesses];
  bool zombie[kMaxProcesses];
  bool mine[kMaxProcesses];
  int count;
};

ProcessTable g_table;
volatile sig_atomic_t g_ending = 0;
bool g_installed = false;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];

bool parse_int(const char* s, long* out) {
  long v = 0;
  if (*s < '0' || *s > '9') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
  }
  *out = v;
  return true;
}

// Reads parent and state from /proc/<pid>/stat: "pid (comm) S ppid ...", comm may hold blanks and parentheses.
bool read_stat(long pid, pid_t* ppid, bool* zombie) {
  char path[64] = "/proc/";
  char digits[24];
  int n = 0;
  for (long v = pid; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t len = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (len <= 0) return false;
  buf[len] = 0;
  char* close_paren = nullptr;
  for (char* p = buf; *p; ++p)
    if (*p == ')') close_paren = p;
  if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return false;
  *zombie = close_paren[2] == 'Z' || close_paren[2] == 'X';
  long parent = 0;
  for (char* p = close_paren + 4; *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
  *ppid = static_cast<pid_t>(parent);
  return true;
}

void scan() {
  g_table.count = 0;
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  while (true) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* e = reinterpret_cast<Entry*>(buf + off);
      off += e->reclen;
      long pid = 0;
      if (!parse_int(e->name, &pid) || g_table.count >= kMaxProcesses) continue;
      pid_t ppid = 0;
      bool zombie = false;
      if (!read_stat(pid, &ppid, &zombie)) continue;
      int i = g_table.count++;
      g_table.pid[i] = static_cast<pid_t>(pid);
      g_table.ppid[i] = ppid;
      g_table.zombie[i] = zombie;
      g_table.mine[i] = false;
    }
  }
  close(dir);
  // Mark the tree below this process: repeat until no process joins.
  pid_t self = getpid();
  bool grew = true;
  while (grew) {
    grew = false;
    for (int i = 0; i < g_table.count; ++i) {
      if (g_table.mine[i]) continue;
      bool parent_mine = g_table.ppid[i] == self;
      for (int j = 0; !parent_mine && j < g_table.count; ++j)
        parent_mine = g_table.mine[j] && g_table.pid[j] == g_table.ppid[i];
      if (parent_mine) g_table.mine[i] = grew = true;
    }
  }
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void reap_zombies() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

void on_exit_handler() {
  end_descendants();
}

void on_fatal_signal(int sig) {
  end_descendants();
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  // A fault repeats when the handler returns and reaches the previous handler (a sanitizer's report);
  // a signal sent from outside is raised again.
  if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) raise(sig);
}

}  // namespace

void end_descendants() {
  if (g_ending) return;
  g_ending = 1;
  double start = now_seconds();
  while (true) {
    reap_zombies();
    scan();
    bool any = false;
    // Two seconds to end in order (a server flushes and closes its files), then no more waiting.
    int sig = now_seconds() - start < 2.0 ? SIGTERM : SIGKILL;
    for (int i = 0; i < g_table.count; ++i) {
      if (!g_table.mine[i] || g_table.zombie[i]) continue;
      any = true;
      kill(g_table.pid[i], sig);
    }
    if (!any || now_seconds() - start > 6.0) break;
    timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  reap_zombies();
  g_ending = 0;
}

std::vector<pid_t> living_descendants() {
  scan();
  std::vector<pid_t> out;
  for (int i = 0; i < g_table.count; ++i)
    if (g_table.mine[i] && !g_table.zombie[i]) out.push_back(g_table.pid[i]);
  return out;
}

void install_process_guard() {
  if (g_installed) return;
  g_installed = true;
  // Orphans of our children (a browser whose driver died, a server whose starter crashed) come to us.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atexit(on_exit_handler);
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
}

}  // namespace tarnwick::testing
