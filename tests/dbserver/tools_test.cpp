// The standard MongoDB tools against the server: mongosh and the official Node.js driver (both from npm,
// installed by scripts/setup next to the script) run what a user does in their first ten minutes.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

TEST(Tools, FirstTenMinutesWithMongoshAndTheNodeDriver) {
  const std::string dir = std::string(DBSERVER_TEST_DIR) + "/tools";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/.bin/mongosh"))
      << "mongosh is not installed in " << dir << ": run scripts/setup";
  ServerRunner server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ProcessResult r = run_process({"/usr/bin/env", "node", dir + "/check.js", server.uri()}, std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(server.stop(), 0) << server.log_text();
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
