// The guard on Windows: every child this program starts is in its job, which ends them with it however it ends
// (the platform room's spawn); what is still running when the program exits is ended here first, so that a
// server flushes its files. No fatal signals to catch.
#include <cstdlib>

#include "platform/processes.h"
#include "testsupport/process_guard.h"

namespace tarnwick::testing {

namespace {

bool g_installed = false;
bool g_ending = false;

void on_exit_handler() {
  end_descendants();
}

}  // namespace

void end_descendants() {
  if (g_ending) return;
  g_ending = true;
  for (pid_t pid : descendant_processes()) end_process(pid, 2, 4);
  g_ending = false;
}

std::vector<pid_t> living_descendants() {
  return descendant_processes();
}

void install_process_guard() {
  if (g_installed) return;
  g_installed = true;
  std::atexit(on_exit_handler);
}

}  // namespace tarnwick::testing
