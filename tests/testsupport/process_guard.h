#pragma once

#include <sys/types.h>

#include <vector>

namespace tarnwick::testing {

// Makes this program the reaper of every process it starts, directly or through others (a server, a driver and
// the browser it opens), and ends all of them when the program exits or dies of a fatal signal, so a test that
// fails or ends early leaves nothing running. Safe to call more than once.
void install_process_guard();

// Ends every living descendant of this program: SIGTERM, a short grace, then SIGKILL; reaps what it can.
void end_descendants();

// The living descendants of this program (zombies are not counted).
std::vector<pid_t> living_descendants();

}  // namespace tarnwick::testing
