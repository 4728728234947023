// The application's real code in a process of its own, for the tests that kill it with SIGKILL half-way.
// HOME is the test's; the database server is ours, on the given port.
//   kill_runner APP_DIR PORT start                  the whole application: window, server, event loop
//   kill_runner APP_DIR PORT export OUT             the search page's bulk export of every talk into OUT
//   kill_runner APP_DIR PORT move DEST STOP NOTES   a workspace move to DEST; each line it shows goes to NOTES, and
//                                                   at the first that starts with STOP it writes "已停在: " and waits
//                                                   there for the kill
#include <QApplication>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "db/dbms.h"
#include "db/repository.h"
#include "db/workspace_move.h"
#include "export/export_jobs.h"
#include "shell/config.h"
#include "shell/log.h"
#include "ui/entry.h"

namespace {

using namespace tarnwick;

void use_port(int port) {
  config().db_port = port;
  reset_dbm();
  reconnect();
}

// The configuration, the log and the server, as the application's start makes them.
void start_like_the_application(int port) {
  init_config();
  use_port(port);
  setup_logging();
  dbm().start();
}

int bulk_export(const fs::path& out) {
  auto queue = std::make_shared<ProgressQueue>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  ExportRequest request;
  request.topic_count = count_talk("");
  ExportJob job(request, queue, running);
  job._export_search_result(out, QueryParams{}, false);
  return job.failure() == 0 ? 0 : 1;
}

int move(const fs::path& destination, const std::string& stop, const fs::path& notes) {
  std::ofstream out(notes, std::ios::app);
  WorkspaceMoveOptions options;
  options.pause = std::chrono::milliseconds(0);
  migrate_workspace(
      destination,
      [&](const std::string& text) {
        out << text << std::endl;
        if (text.rfind(stop, 0) != 0) return;
        out << "已停在: " << text << std::endl;
        for (;;) ::pause();
      },
      options);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kill_runner APP_DIR PORT start|export OUT|move DEST STOP NOTES\n");
    return 2;
  }
  set_application_dir(argv[1]);
  const int port = std::atoi(argv[2]);
  const std::string mode = argv[3];
  QApplication app(argc, argv);
  if (mode == "start") {
    install_termination_handlers();
    StartupHooks hooks;
    hooks.before_database_start = [port](MongoManager&) { use_port(port); };
    return run_application(hooks);
  }
  start_like_the_application(port);
  if (mode == "export" && argc == 5) return bulk_export(argv[4]);
  if (mode == "move" && argc == 7) return move(argv[4], argv[5], argv[6]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
