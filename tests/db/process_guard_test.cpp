#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/fixtures.h"
#include "testsupport/process_guard.h"

namespace tarnwick {
namespace {

// A test program that fails (by a failed check, or by dying of SIGABRT) while its database server, driver and
// browser run leaves none of them behind: the guard of the test main ends them.
TEST(ProcessGuard, FailingTestProgramLeavesNothingRunning) {
  for (std::string mode : {"assert", "abort"}) {
    SCOPED_TRACE(mode);
    std::filesystem::path pid_file = testing::make_temp_dir("leaky") / "pids";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TARNWICK_LEAKY_MODE", mode.c_str(), 1);
      setenv("TARNWICK_LEAKY_PIDS", pid_file.c_str(), 1);
      // A program that dies of a signal cannot remove its temporary folders; they go with ours.
      setenv("TMPDIR", pid_file.parent_path().c_str(), 1);
      // It leaves its server fixture allocated on purpose; under the leak checker that would change how it ends.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
      std::string program = (testing::build_dir() / "tests/leaky_program").string();
      execl(program.c_str(), program.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (mode == "abort")
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    std::vector<pid_t> started;
    std::ifstream in(pid_file);
    for (pid_t p; in >> p;) started.push_back(p);
    // The server, the driver, the browser and at least one helper of the browser were running.
    EXPECT_GE(started.size(), 4u);
    for (pid_t p : started) {
      std::ifstream cmdline("/proc/" + std::to_string(p) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      EXPECT_TRUE(text.empty()) << "still running: " << p << " " << text;
    }
    // This program reaps orphans too: anything left would have come to it.
    EXPECT_TRUE(testing::living_descendants().empty());
  }
}

}  // namespace
}  // namespace tarnwick
