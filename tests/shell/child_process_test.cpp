#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/processes.h"
#include "testsupport/db_fixture.h"

namespace tarnwick {
namespace {

TEST(ChildProcess, StderrIsReadAndAMissingProgramNamesItself) {
  ChildProcess child = spawn_child({"/bin/sh", "-c", "echo to-stdout; echo failed >&2; exit 3"}, ChildOutput::Drain,
                                   ChildOutput::Pipe, "cannot start sh");
  ASSERT_GT(child.pid, 0);
  ASSERT_GE(child.stderr_fd, 0);
  EXPECT_EQ(read_pipe(child.stderr_fd, 5), "failed\n");
  EXPECT_TRUE(wait_child(child.pid, 5));

  try {
    spawn_child({"/nonexistent/program"}, ChildOutput::Null, ChildOutput::Null, "cannot start it");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot start it", 0), 0u) << e.what();
  }
}

// A child that ends on SIGTERM is not killed; one that ignores it is killed after the grace period, and the
// caller hears of it first.
TEST(ChildProcess, EndingSendsTermThenKill) {
  struct Case {
    const char* script;
    ChildEnd expected;
  };
  // Each child says it is ready on stderr once its signal handling is set up.
  const Case cases[] = {{"echo ready >&2; exec sleep 30", ChildEnd::Exited},
                        {"trap '' TERM; echo ready >&2; while :; do sleep 0.05; done", ChildEnd::Killed}};
  for (const Case& c : cases) {
    // The shell's stdout is drained: a child whose output nobody reads must not stall either.
    ChildProcess child = spawn_child({"/bin/sh", "-c", c.script}, ChildOutput::Drain, ChildOutput::Pipe, "sh");
    std::string ready;
    for (char ch = 0; ready.find('\n') == std::string::npos && ::read(child.stderr_fd, &ch, 1) == 1;) ready += ch;
    ASSERT_EQ(ready, "ready\n") << c.script;
    child.stderr_drain = drain_pipe(child.stderr_fd);
    int warned = 0;
    EXPECT_EQ(end_child(child.pid, 0.5, 5, [&] { ++warned; }), c.expected) << c.script;
    EXPECT_EQ(warned, c.expected == ChildEnd::Killed ? 1 : 0) << c.script;
    EXPECT_TRUE(reap_child(child.pid));
  }
}

// Who holds a port, as /proc tells: a listener of this user, or only other users' on the loopback address or on
// every address (IPv4, or both families); one on ::1 alone does not take 127.0.0.1.
TEST(ChildProcess, PortListenerTellsThisUserFromOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  int port = testing::free_port();
  EXPECT_EQ(port_listener(port), PortListener::None);
  int mine = testing::listen_on(port);
  ASSERT_GE(mine, 0);
  EXPECT_EQ(port_listener(port), PortListener::ThisUser);
  close(mine);
  struct Case {
    const char* address;
    PortListener expected;
  };
  for (Case c : {Case{"127.0.0.1", PortListener::OtherUsers}, Case{"0.0.0.0", PortListener::OtherUsers},
                 Case{"::", PortListener::OtherUsers}, Case{"::1", PortListener::None}}) {
    testing::ForeignListener other(port, c.address);
    ASSERT_TRUE(other.listening()) << c.address << ": " << other.output();
    EXPECT_EQ(port_listener(port), c.expected) << c.address;
  }
}

}  // namespace
}  // namespace tarnwick
