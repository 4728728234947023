// Child processes this program starts (the database server, the browser driver): spawned so their output can
// never stall them, and ended the one way, SIGTERM, a grace period, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Child processes this program starts (the database server, the browser driver): how they are spawned with their
// output kept from ever stalling them, and the one way they are ended, SIGTERM, a grace period, then SIGKILL.
namespace tarnwick {

// What becomes of a child's output stream: dropped (/dev/null), drained and dropped by a thread of ours so that a
// full pipe never stalls the child, or handed to the caller as the read end of a pipe.
enum class ChildOutput { Null, Drain, Pipe };

struct ChildProcess {
  pid_t pid = -1;
  int stderr_fd = -1;  // the read end of the child's stderr when it was asked for (ChildOutput::Pipe)
  // The threads draining the streams asked for as ChildOutput::Drain; the owner keeps them while the child runs.
  std::jthread stdout_drain;
  std::jthread stderr_drain;
};

// Starts args[0] with these arguments and this environment's variables; stdin reads /dev/null. A program that
// cannot be started is a std::system_error whose text begins with `failure`.
ChildProcess spawn_child(const std::vector<std::string>& args, ChildOutput out, ChildOutput err,
                         const std::string& failure);

// Reads what a pipe holds until its writer closes it or `seconds` pass.
std::string read_pipe(int fd, double seconds);
// A thread that reads the pipe to its end, or until it is asked to stop, and closes it. Destroying the handle
// stops and joins it within a tenth of a second, so the owner never waits on a child that keeps its end open.
[[nodiscard]] std::jthread drain_pipe(int fd);

// Whether our child has ended, reaping it (also true when it is no child of ours any more). `exit_code`, when
// given, gets its exit status, 128 + the signal that ended it, or -1 when it was no child of ours.
bool reap_child(pid_t pid, int* exit_code = nullptr);
// Waits up to `seconds` for our child to end, reaping it.
bool wait_child(pid_t pid, double seconds);

enum class ChildEnd { Exited, Killed, Running };
// Ends our child: SIGTERM, up to grace_seconds for it to exit, then (after before_kill, which may log why) SIGKILL
// and up to kill_seconds more. A SIGTERM that cannot be sent to a child still there is a std::system_error.
ChildEnd end_child(pid_t pid, double grace_seconds, double kill_seconds, const std::function<void()>& before_kill = {});

// Processes that are not our children (a server or a browser left by a crashed run), read from /proc.
// The program's arguments, empty when the process is gone.
std::vector<std::string> process_arguments(pid_t pid);
// Alive and not a zombie: a process adopted by a parent that has not reaped it yet is gone.
bool process_running(pid_t pid);
// Its parent and when it started (clock ticks since boot, which with the pid names one process for good); nothing
// when it is gone.
struct ProcessStart {
  pid_t parent = 0;
  unsigned long long start = 0;
};
std::optional<ProcessStart> process_start(pid_t pid);
// The program it runs, as the system knows it (never what the process says of itself); empty when it is gone or
// not ours to look at. A program replaced on disk since it started keeps the path it had.
std::filesystem::path process_executable(pid_t pid);
// The files it holds open, by their full paths.
std::vector<std::filesystem::path> process_open_files(pid_t pid);
// This process's id, and this machine's name.
pid_t own_pid();
// The program this process runs, as the system knows it; empty when it cannot tell.
std::filesystem::path own_program();
std::string host_name();
// Waits up to `seconds` for such a process to end.
bool wait_process_gone(pid_t pid, double seconds);
// Ends such a process: SIGTERM, up to grace_seconds for it to go, then SIGKILL and up to kill_seconds more.
// Whether it is gone.
bool end_process(pid_t pid, double grace_seconds, double kill_seconds);

// The bytes an ordinary program may still write on the file system that holds `path`; nothing when it cannot be
// told (the path is gone).
std::optional<std::uintmax_t> free_space(const std::filesystem::path& path);
// Listening TCP sockets, as /proc/net/tcp and tcp6 list them with their owners.
enum class PortListener { None, ThisUser, OtherUsers };
// Who listens on this port of 127.0.0.1 (or of every address): no one (or /proc cannot tell), a process of this
// user (also when others listen too), or only other users' processes.
PortListener port_listener(int port);
// A TCP port of 127.0.0.1 on which nothing listens now, as the system hands one out.
int pick_loopback_port();
// Whether something accepts a TCP connection on this IPv4 address and port within a second.
bool port_accepts(const std::string& host, int port);

// Whether a process with this id exists (a zombie, or another user's, included).
bool process_exists(pid_t pid);

// Requests to end this program from outside (SIGTERM, SIGINT): from now on they are not fatal, and the returned
// descriptor becomes readable when one came; take_termination_request then takes it. -1 where the system sends
// none this way (Windows asks a program's windows to close instead).
int termination_requests();
void take_termination_request(int fd);

// Starts args[0] as spawn_child does, its output and its errors written to these files (created, or emptied).
pid_t spawn_child_to_files(const std::vector<std::string>& args, const std::filesystem::path& out,
                           const std::filesystem::path& err, const std::string& failure);
// Asks our child to end as end_child does first (SIGTERM; on Windows our server's stop event, any other child is
// terminated), without waiting for it.
void ask_child_to_end(pid_t pid);
// Ends our child at once (SIGKILL; on Windows terminated), without waiting for it.
void kill_child(pid_t pid);
// The living processes this program started, and those they started in turn, down the whole tree.
std::vector<pid_t> descendant_processes();

// Whether this process runs as root, who may act as any user (never on Windows, which has no such user).
bool running_as_root();

// Sets a variable of this process's environment, which the children it starts inherit.
void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);

// A TCP socket of this process on 127.0.0.1, as the system's handle: a connection to the port, or listening on it
// (the port taken even when an earlier listener's connections still linger); -1 when it cannot be had.
std::intptr_t connect_loopback(int port);
std::intptr_t listen_loopback(int port);
// The port a socket is bound to (a listener on port 0 gets one from the system).
int socket_port(std::intptr_t socket);
// A connection waiting on the listener, taken within `ms`; -1 when none came.
std::intptr_t accept_waiting(std::intptr_t listener, int ms);
// Sends all of the bytes; false when the connection failed or the peer has closed it.
bool send_all(std::intptr_t socket, const char* data, std::size_t size);
// Waits up to `ms` for bytes, then reads what came, up to `size`: their count; 0 when the peer closed the
// connection or it failed; -1 when nothing came in time.
long receive_some(std::intptr_t socket, char* data, std::size_t size, int ms);
void close_socket(std::intptr_t socket);

// Writes all of the bytes to the stream's file directly, past its buffer (flushed first); false with errno set.
bool write_past_buffer(std::FILE* stream, const unsigned char* data, std::size_t size);

// What this program prints to a console is UTF-8, as it spells text (Windows consoles otherwise read the local
// code page).
void use_utf8_console();

// Names the calling thread as debuggers and the system's tools show it (Linux keeps 15 bytes of it).
void name_this_thread(const std::string& name);

}  // namespace tarnwick
