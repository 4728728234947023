// A harvest in a process of its own, for the tests that kill the application half-way.
// Usage: harvest_runner APP_DIR DB_PORT LINK DOWNLOAD_DIR  (HOME: the test's workspace)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>

#include "db/dbms.h"
#include "harvest/spider.h"
#include "shell/config.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 5) {
    std::fprintf(stderr, "usage: harvest_runner APP_DIR DB_PORT LINK DOWNLOAD_DIR\n");
    return 2;
  }
  set_application_dir(argv[1]);
  init_config();
  Config& c = config();
  c.db_port = std::atoi(argv[2]);
  c.general_sleep_second = 1;
  c.idle_sleep_second = 1;
  c.setting.time_login_wait = 1;
  c.setting.time_wait_scratch = 1;
  reconnect();
  Spider spider(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spider.start(argv[3], std::filesystem::path(argv[4]));
  return 0;
}
