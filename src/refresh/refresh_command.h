// `tarnwick --refresh [PLANET_NAME…]` and `tarnwick --list`: the archive kept current from a terminal, cron or a
// systemd timer, without a window.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "harvest/spider.h"

namespace tarnwick {

// The application lock in the workspace: held by the running Tarnwick of that workspace.
std::filesystem::path application_lock_path();

struct RefreshCommand {
  bool list = false;               // --list
  std::vector<std::string> names;  // the planets named after --refresh; none: the due ones
};

// What a test may change: the streams, the browser sessions.
struct RefreshCommandHooks {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  Spider::SessionFactory browsers;
};

// Runs the command on an existing QCoreApplication: the configuration and the log, then the database server of
// the running application when there is one, else a server of its own stopped at the end. --list prints every
// planet with its coverage, its schedule and its runs and exits 0. --refresh prints one line per planet and
// exits 0 when every planet was refreshed, 3 when one needs a login, 1 on another failure (a planet not
// registered, no database, a failed run). Two harvests never run at once: a run waits for the one under way.
int run_refresh_command(const RefreshCommand& command, const RefreshCommandHooks& hooks = {});

}  // namespace tarnwick
