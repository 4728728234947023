// The whole run of the application: configuration, logging, the database server, the windows, and the server
// stopped on every way out.
#pragma once

#include <filesystem>
#include <functional>

namespace tarnwick {

class MongoManager;

// What a test may adjust before the database server starts (shorter waits, another program).
struct StartupHooks {
  std::function<void(MongoManager&)> before_database_start;
  // --tray (the autostart entry): the window starts hidden, the application in the tray.
  bool start_in_tray = false;
};

// The whole run of the application on an existing QApplication: configuration, logging, database server,
// main window, event loop, and the server stopped on every way out. Returns the process exit status.
int run_application(const StartupHooks& hooks = {});

// The application lock in the workspace: held by the running Tarnwick of that workspace.
std::filesystem::path application_lock_file();
// After the workspace moved: releases the lock and takes it in the new workspace. False when another run
// holds the new workspace's lock.
bool relock_workspace();

// SIGTERM and SIGINT close the application as the window's close button would.
void install_termination_handlers();

}  // namespace tarnwick
