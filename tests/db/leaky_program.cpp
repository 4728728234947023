// A test program that fails on purpose while a database server, a driver and a browser run, and cleans none of
// them up: process_guard_test runs it and checks that nothing it started outlives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "testsupport/process_guard.h"

namespace tarnwick {
namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(LeftRunning, FailsWhileServerDriverAndBrowserRun) {
  const char* mode = std::getenv("TARNWICK_LEAKY_MODE");
  const char* pid_file = std::getenv("TARNWICK_LEAKY_PIDS");
  ASSERT_TRUE(mode && pid_file);
  auto* db = new testing::TestDatabase;  // never stopped, as a test that dies half-way leaves it
  pid_t driver =
      spawn({(testing::build_dir() / "bin/chromedriver").string(), "--port=" + std::to_string(testing::free_port())});
  std::filesystem::path profile = testing::make_temp_dir("profile");
  pid_t browser = spawn({"/usr/lib/chromium/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--user-data-dir=" + profile.string(), "--remote-debugging-port=0", "about:blank"});
  ASSERT_GT(driver, 0);
  ASSERT_GT(browser, 0);
  // Wait until the browser has started helpers of its own, so that grandchildren are part of what is left.
  auto start = std::chrono::steady_clock::now();
  while (testing::living_descendants().size() < 4 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream out(pid_file);
  for (pid_t pid : testing::living_descendants()) out << pid << "\n";
  out.close();
  (void)db;
  if (std::string(mode) == "abort") std::abort();
  FAIL() << "fails on purpose with its processes still running";
}

}  // namespace
}  // namespace tarnwick
