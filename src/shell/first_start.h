// What a user's first start makes beyond the installed files, so an installed application needs no script to
// prepare the user's home.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/config.h"

namespace tarnwick {

// What a user's first start finds or makes beyond the installed files, so that an installed application needs
// no script to prepare the user's home.

// The user's own database password, in the settings folder: made on the first start when the installation
// names none.
fs::path db_password_file(const Config& c);
// The password in the file, made first when there is none (16 letters and digits, readable by the owner
// only). Starts running at the same moment agree on one password. An unreadable or empty file is a
// StartupError naming it.
std::string user_db_password(const fs::path& file);

// The browser the harvester starts: the workspace's own (chrome_binary) when there is one, else the system's.
fs::path browser_program(const Config& c);
// The system's browser: on Linux the program of Debian's chromium itself (/usr/bin/chromium is a wrapper script),
// on Windows an installed Google Chrome, the first of installed_browser_candidates that exists. Tests point it
// elsewhere.
fs::path system_browser();
// Where each system's browser is installed, most likely first; `environment` reads a variable (empty when unset).
std::vector<fs::path> installed_browser_candidates(OperatingSystem system,
                                                   const std::function<std::string(const char*)>& environment);
void set_system_browser(const fs::path& program);

// A file this process may run (not a folder).
bool is_executable(const fs::path& file);

}  // namespace tarnwick
