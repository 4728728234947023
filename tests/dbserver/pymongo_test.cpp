// pymongo (Debian's python3-pymongo) against the server: handshake, authentication, insert, find, count
// and aggregate, through the script next to this test.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

TEST(Pymongo, ApplicationOperationsWork) {
  if (this_system() == OperatingSystem::Windows)
    GTEST_SKIP() << "Wine starts a Linux program (Debian's python3) detached, with no process to wait for";
  ServerRunner server;
  ASSERT_TRUE(server.start());
  {
    Client c = connect(server.uri());
    ASSERT_EQ(command_code(c.get(), "zsxq", R"({"createUser": "zsxq", "pwd": "py-pass", "roles": ["readWrite"]})"), 0);
  }
  ASSERT_EQ(server.stop(), 0);
  ASSERT_TRUE(server.start(true));
  ProcessResult r = run_process({"/usr/bin/python3", std::string(DBSERVER_TEST_DIR) + "/pymongo_check.py",
                                 std::to_string(server.port()), "zsxq", "py-pass"},
                                std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
