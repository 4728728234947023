// Processes on Windows. Every child is started suspended, put in one job object of this process that ends its
// members when the last handle to it closes, and only then let run: a program that crashes or is killed takes its
// database server and browser driver (and their browsers) along. A child has no console window. Our database
// server is asked to stop through the event it names after its process id; any other child, and a server that
// does not stop in time, is terminated.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/processes.h"

#include "platform/files.h"
#include "platform/win32_text.h"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The job every child joins; it lives as long as this process.
HANDLE children_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
  }();
  return job;
}

// Our children's process handles by their ids: kept until the child is reaped, so that an id cannot be reused
// meanwhile.
std::mutex g_children_mutex;
std::map<pid_t, HANDLE> g_children;

HANDLE child_handle(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  auto it = g_children.find(pid);
  return it == g_children.end() ? nullptr : it->second;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds blanks or quotes,
// backslashes doubled before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

HANDLE null_device(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The handles one spawn opens, closed unless handed on.
struct Handles {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE out_read = INVALID_HANDLE_VALUE, out_write = INVALID_HANDLE_VALUE;
  HANDLE err_read = INVALID_HANDLE_VALUE, err_write = INVALID_HANDLE_VALUE;
  ~Handles() {
    for (HANDLE h : {input, out_read, out_write, err_read, err_write})
      if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
  }
};

// The child's end of a stream: the null device, or the write end of a pipe whose read end stays here.
void route(ChildOutput how, HANDLE& read_end, HANDLE& write_end) {
  if (how == ChildOutput::Null) {
    write_end = null_device(true);
    return;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw last_error("CreatePipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
}

// The C runtime's descriptor for a pipe's read end, which it then owns.
int descriptor(HANDLE& read_end) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "_open_osfhandle");
  read_end = INVALID_HANDLE_VALUE;
  return fd;
}

// Bytes waiting in the pipe; -1 once its writer has closed it.
long available(int fd) {
  DWORD waiting = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), nullptr, 0, nullptr, &waiting, nullptr)) return -1;
  return static_cast<long>(waiting);
}

// Asks our database server to stop through its event; false when the process names no such event.
bool ask_to_stop(pid_t pid) {
  const std::wstring name = L"Local\\tarnwick-stop-" + std::to_wstring(pid);
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!event) return false;
  SetEvent(event);
  CloseHandle(event);
  return true;
}

HANDLE open_process(pid_t pid, DWORD access) {
  return OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}

bool start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The account a process runs as is this process's account.
bool same_user(DWORD pid) {
  auto user_of = [](HANDLE process, std::vector<char>& buffer) -> PSID {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
  };
  HANDLE other = open_process(static_cast<pid_t>(pid), PROCESS_QUERY_LIMITED_INFORMATION);
  if (!other) return false;  // not ours to look at
  std::vector<char> ours_buffer, theirs_buffer;
  PSID ours = user_of(GetCurrentProcess(), ours_buffer);
  PSID theirs = user_of(other, theirs_buffer);
  CloseHandle(other);
  return ours && theirs && EqualSid(ours, theirs);
}

}  // namespace

namespace {

// Starts the program with these three handles as its standard streams (and no other handle of ours), in our job;
// our child from then on.
pid_t start_process(const std::vector<std::string>& args, HANDLE input, HANDLE out, HANDLE err,
                    const std::string& failure) {
  std::wstring command_line;
  for (const std::string& arg : args) command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(arg));
  const std::wstring program = wide(args.at(0));

  // Only these three handles are inherited, whatever else this process has open.
  HANDLE inherited[] = {input, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) throw last_error(failure);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  const BOOL started =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(list);
  if (!started) throw last_error(failure);
  if (HANDLE job = children_job()) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  const auto pid = static_cast<pid_t>(info.dwProcessId);
  std::lock_guard lock(g_children_mutex);
  g_children[pid] = info.hProcess;
  return pid;
}

}  // namespace

ChildProcess spawn_child(const std::vector<std::string>& args, ChildOutput out, ChildOutput err,
                         const std::string& failure) {
  Handles handles;
  handles.input = null_device(false);
  route(out, handles.out_read, handles.out_write);
  route(err, handles.err_read, handles.err_write);

  ChildProcess child;
  child.pid = start_process(args, handles.input, handles.out_write, handles.err_write, failure);
  if (out != ChildOutput::Null) {
    const int fd = descriptor(handles.out_read);
    if (out == ChildOutput::Drain) child.stdout_drain = drain_pipe(fd);
  }
  if (err != ChildOutput::Null) {
    const int fd = descriptor(handles.err_read);
    if (err == ChildOutput::Drain)
      child.stderr_drain = drain_pipe(fd);
    else
      child.stderr_fd = fd;
  }
  return child;
}

pid_t spawn_child_to_files(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                           const std::string& failure) {
  auto create = [&](const fs::path& file) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw last_error(failure + ": " + utf8_text(file));
    return h;
  };
  Handles handles;
  handles.input = null_device(false);
  handles.out_write = create(out);
  handles.err_write = create(err);
  return start_process(args, handles.input, handles.out_write, handles.err_write, failure);
}

std::string read_pipe(int fd, double seconds) {
  std::string out;
  auto start = Clock::now();
  char buf[4096];
  while (seconds_since(start) < seconds) {
    const long waiting = available(fd);
    if (waiting < 0) break;
    if (waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const int n = _read(fd, buf, static_cast<unsigned>(std::min<long>(waiting, sizeof buf)));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::jthread drain_pipe(int fd) {
  return std::jthread([fd](const std::stop_token& stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
      const long waiting = available(fd);
      if (waiting < 0) break;
      if (waiting == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (_read(fd, buf, static_cast<unsigned>(std::min<long>(waiting, sizeof buf))) <= 0) break;
    }
    _close(fd);
  });
}

bool reap_child(pid_t pid, int* exit_code) {
  HANDLE h = child_handle(pid);
  if (!h) {
    if (exit_code) *exit_code = -1;
    return true;
  }
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  if (exit_code) *exit_code = static_cast<int>(code);
  {
    std::lock_guard lock(g_children_mutex);
    g_children.erase(pid);
  }
  CloseHandle(h);
  return true;
}

ChildEnd end_child(pid_t pid, double grace_seconds, double kill_seconds, const std::function<void()>& before_kill) {
  HANDLE h = child_handle(pid);
  if (!h) return ChildEnd::Exited;
  if (ask_to_stop(pid) && wait_child(pid, grace_seconds)) return ChildEnd::Exited;
  if (reap_child(pid)) return ChildEnd::Exited;
  if (before_kill) before_kill();
  TerminateProcess(h, 1);
  return wait_child(pid, kill_seconds) ? ChildEnd::Killed : ChildEnd::Running;
}

std::vector<std::string> process_arguments(pid_t pid) {
  // The command line another process was started with, as the system keeps it (Windows 8.1 and later).
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kCommandLineInformation = 60;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query =
      ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
            : nullptr;
  HANDLE process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  std::vector<std::string> args;
  if (!process || !query) {
    if (process) CloseHandle(process);
    return args;
  }
  ULONG size = 0;
  query(process, kCommandLineInformation, nullptr, 0, &size);
  std::vector<char> buffer(size + sizeof(UNICODE_STRING));
  if (size > 0 &&
      query(process, kCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &size) >= 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    std::wstring line(text->Buffer, text->Length / sizeof(wchar_t));
    int count = 0;
    if (wchar_t** parts = CommandLineToArgvW(line.c_str(), &count)) {
      for (int i = 0; i < count; ++i) args.push_back(narrow(parts[i]));
      LocalFree(parts);
    }
  }
  CloseHandle(process);
  return args;
}

bool process_running(pid_t pid) {
  HANDLE process = open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::optional<ProcessStart> process_start(pid_t pid) {
  HANDLE process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!timed) return std::nullopt;
  ProcessStart found;
  found.start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool seen = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
      found.parent = static_cast<pid_t>(entry.th32ParentProcessID);
      seen = true;
      break;
    }
  }
  CloseHandle(snapshot);
  if (!seen) return std::nullopt;
  return found;
}

fs::path process_executable(pid_t pid) {
  HANDLE process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return {};
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  const bool known = QueryFullProcessImageNameW(process, 0, name.data(), &size);
  CloseHandle(process);
  if (!known) return {};
  name.resize(size);
  return fs::path(name);
}

std::vector<fs::path> process_open_files(pid_t) {
  // Windows tells no program which files another one holds open: a process found by its lock is never taken for
  // its holder on this evidence. The job object ends our children with us, which leaves few to find.
  return {};
}

pid_t own_pid() {
  return static_cast<pid_t>(GetCurrentProcessId());
}

fs::path own_program() {
  std::wstring name(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (size == 0 || size >= name.size()) return {};
  name.resize(size);
  return fs::path(name);
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return narrow(name);
}

bool end_process(pid_t pid, double grace_seconds, double kill_seconds) {
  if (ask_to_stop(pid) && wait_process_gone(pid, grace_seconds)) return true;
  if (HANDLE process = open_process(pid, PROCESS_TERMINATE)) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
  return wait_process_gone(pid, kill_seconds);
}

PortListener port_listener(int port) {
  bool ours = false, others = false;
  auto look = [&](ULONG family) {
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<char> buffer(size);
    if (size == 0 ||
        GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
      return;
    auto consider = [&](DWORD owner) { (same_user(owner) ? ours : others) = true; };
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        const DWORD address = ntohl(row.dwLocalAddr);
        if (address == INADDR_LOOPBACK || address == INADDR_ANY) consider(row.dwOwningPid);
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
      static const UCHAR any[16] = {};
      UCHAR mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (std::memcmp(row.ucLocalAddr, any, 16) == 0 || std::memcmp(row.ucLocalAddr, mapped_loopback, 16) == 0)
          consider(row.dwOwningPid);
      }
    }
  };
  look(AF_INET);
  look(AF_INET6);
  return ours ? PortListener::ThisUser : others ? PortListener::OtherUsers : PortListener::None;
}

int pick_loopback_port() {
  if (!start_winsock()) throw std::system_error(WSAGetLastError(), std::system_category(), "WSAStartup");
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int err = WSAGetLastError();
  closesocket(s);
  if (rc != 0) throw std::system_error(err, std::system_category(), "bind 127.0.0.1:0");
  return ntohs(addr.sin_port);
}

bool port_accepts(const std::string& host, int port) {
  if (!start_winsock()) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool accepted = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!accepted && WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD p{s, POLLWRNORM, 0};
    if (WSAPoll(&p, 1, 1000) == 1 && !(p.revents & (POLLERR | POLLHUP))) {
      int err = 0;
      int len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      accepted = err == 0;
    }
  }
  closesocket(s);
  return accepted;
}

bool process_exists(pid_t pid) {
  HANDLE process = open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool exists = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return exists;
}

int termination_requests() {
  return -1;
}

void take_termination_request(int) {}

bool write_past_buffer(std::FILE* stream, const unsigned char* data, std::size_t size) {
  if (std::fflush(stream) != 0) return false;
  const int fd = _fileno(stream);
  for (std::size_t done = 0; done < size;) {
    const int n = _write(fd, data + done, static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
}

void name_this_thread(const std::string& name) {
  // Windows 10 1607 and later name threads; the compiler's headers do not declare it yet.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), wide(name).c_str());
}

void ask_child_to_end(pid_t pid) {
  if (ask_to_stop(pid)) return;
  if (HANDLE h = child_handle(pid)) TerminateProcess(h, 1);
}

void kill_child(pid_t pid) {
  if (HANDLE h = child_handle(pid)) TerminateProcess(h, 1);
}

std::vector<pid_t> descendant_processes() {
  // The members of our children's job: what this program started, and what those started in turn (they inherit
  // the job). Not the system's processes a program may start on the way (Wine's services).
  HANDLE job = children_job();
  if (!job) return {};
  std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()), nullptr))
    return {};
  std::vector<pid_t> living;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
    if (process_running(static_cast<pid_t>(list->ProcessIdList[i])))
      living.push_back(static_cast<pid_t>(list->ProcessIdList[i]));
  return living;
}

bool running_as_root() {
  return false;
}

void set_environment_variable(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv reads, and the system's, which children get.
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_environment_variable(const std::string& name) {
  _wputenv_s(wide(name).c_str(), L"");  // an empty value removes it
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

namespace {

std::intptr_t loopback_socket(int port, bool listening) {
  if (!start_winsock()) return -1;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Windows' SO_REUSEADDR would share a port another program listens on; its listeners take a port whose earlier
  // connections linger without being told.
  const bool ok = listening ? bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 16) == 0
                            : ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    closesocket(s);
    return -1;
  }
  return static_cast<std::intptr_t>(s);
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
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::intptr_t accept_waiting(std::intptr_t listener, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, ms) <= 0) return -1;
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

bool send_all(std::intptr_t socket, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const int n = ::send(static_cast<SOCKET>(socket), data + done,
                         static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long receive_some(std::intptr_t socket, char* data, std::size_t size, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  const int ready = WSAPoll(&p, 1, ms);
  if (ready == 0) return -1;
  if (ready < 0) return 0;
  const int n = ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n < 0 ? 0 : static_cast<long>(n);
}

void close_socket(std::intptr_t socket) {
  closesocket(static_cast<SOCKET>(socket));
}

}  // namespace tarnwick
