#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "db/dbms.h"
#include "db/errors.h"
#include "db/repository.h"
#include "platform/processes.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

fs::path script(const std::string& name, const std::string& body) {
  fs::path p = testing::make_temp_dir("scripts") / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A server started behind the manager's back, as a run that crashed leaves it: not a child of any manager.
pid_t spawn_server(const fs::path& dbpath, int port) {
  fs::create_directories(dbpath);
  std::vector<std::string> args = {(testing::build_dir() / "bin/mongod").string(),
                                   "--dbpath",
                                   dbpath.string(),
                                   "--logpath",
                                   (dbpath.parent_path() / "orphan.log").string(),
                                   "--bind_ip",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--auth",
                                   "--logappend"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  auto start = Clock::now();
  while (!testing::port_accepts(port) && Clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

// Running and not a zombie.
bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  return text.find(") Z ") == std::string::npos;
}

struct DbmsTest : ::testing::Test {
  testing::TempHome home;
  void SetUp() override {
    config().db_port = testing::free_port();
    setup_logging();
    reconnect();
  }
  void TearDown() override { close_logging(); }
  MongoManager make() {
    return MongoManager(config().db_dir(), config().db_log_file(), config().db_host, config().db_port, "mongod");
  }
};

TEST_F(DbmsTest, FirstStartProvisionsThenRestartKeepsData) {
  {
    MongoManager m = make();
    m.start();
    EXPECT_TRUE(is_server_alive());
    save_setting("k", Json("v"));
    m.stop();
    m.stop();  // the second stop only warns
  }
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("INFO   - 正在启动数据库"), std::string::npos);
  EXPECT_NE(log.find("INFO   - 数据库已停止"), std::string::npos);
  EXPECT_NE(log.find("WARNING - 数据库未在运行"), std::string::npos);
  EXPECT_TRUE(fs::exists(config().db_log_file()));

  MongoManager again = make();
  again.start();
  auto entry = find_setting("k");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->value, "v");
  again.stop();
}

TEST_F(DbmsTest, PortAlreadyTakenStartsNothing) {
  int fd = testing::listen_on(config().db_port);
  ASSERT_GE(fd, 0);
  MongoManager m = make();
  try {
    m.start();
    FAIL() << "start succeeded on a taken port";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "数据库端口已被占用");
  }
  EXPECT_FALSE(m.running());
  m.stop();
  close(fd);
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("ERROR  - 数据库端口已被其他程序占用，无法启动服务器"), std::string::npos);
  EXPECT_NE(log.find("WARNING - 数据库未在运行"), std::string::npos);
}

// A server that ends while it starts, at once or during the readiness wait, ends the wait with what its exit
// status and its "cause:" line tell; its words go to the log. Only a server that never answers times out.
TEST_F(DbmsTest, ServerEndingDuringItsStartTellsWhy) {
  using Cause = ServerExitError::Cause;
  struct Case {
    const char* name;
    const char* script;
    double early_exit_wait;
    std::optional<Cause> cause;  // absent: not an exit
    const char* message;
  };
  const char* damaged =
      "echo 'mongod: cannot open the data files, they are damaged: page 7 of d/tarnwick-data.sqlite: cells "
      "overlap' >&2\necho 'cause: damaged-data-files' >&2\nexit 3\n";
  const Case cases[] = {
      {"damaged file", damaged, 5, Cause::DamagedData,
       "数据库文件已损坏: mongod: cannot open the data files, they are damaged: page 7 of d/tarnwick-data.sqlite: "
       "cells overlap"},
      {"damaged file, found after the early-exit wait", damaged, 0.05, Cause::DamagedData,
       "数据库文件已损坏: mongod: cannot open the data files, they are damaged: page 7 of d/tarnwick-data.sqlite: "
       "cells overlap"},
      {"full disk", "echo 'mongod: no space' >&2\necho 'cause: disk-full' >&2\nexit 4\n", 5, Cause::DiskFull,
       "磁盘空间不足，请清理磁盘后再试"},
      {"port taken meanwhile", "echo 'mongod: address already in use' >&2\necho 'cause: port-in-use' >&2\nexit 48\n", 5,
       Cause::PortTaken, "数据库端口已被占用"},
      {"data directory locked", "echo 'mongod: in use' >&2\necho 'cause: data-dir-in-use' >&2\nexit 100\n", 5,
       Cause::DataDirInUse, "数据库目录正被另一个数据库程序使用"},
      {"another program's status without our cause line", "echo 'replication error' >&2\nexit 3\n", 5, Cause::Other,
       "数据库程序启动失败 (退出码 3): replication error"},
      {"an exit status of ours with another cause line", "echo 'cause: disk-full' >&2\nexit 3\n", 5, Cause::Other,
       "数据库程序启动失败 (退出码 3): cause: disk-full"},
      {"another program's failure", "echo 'data directory is locked' >&2\nexit 100\n", 5, Cause::Other,
       "数据库程序启动失败 (退出码 100): data directory is locked"},
      {"killed", "kill -9 $$\n", 5, Cause::Other, "数据库程序启动失败 (被信号 9 终止)"},
      {"never answers", "echo 'still opening' >&2\nexec sleep 30\n", 0.05, std::nullopt,
       "数据库启动超时: still opening"},
  };
  fs::create_directories(config().db_dir());
  std::ofstream(config().db_dir() / "existing.wt") << "x";  // holds data: no provisioning
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongoManager m = make();
    // The server that is found damaged late answers only after the readiness wait has begun.
    std::string body = std::string(c.early_exit_wait < 1 && c.cause ? "sleep 0.5\n" : "") + c.script;
    m.set_mongod_path(script("mongod", body));
    m.set_waits(c.early_exit_wait, c.cause ? 15 : 0.5);
    try {
      m.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const ServerExitError& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      ASSERT_TRUE(c.cause.has_value()) << "an exit where none was";
      EXPECT_EQ(e.cause(), *c.cause);
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_FALSE(c.cause.has_value()) << "no exit seen";
    }
    m.stop();
  }
  // The server's own words are in the log, with its exit status.
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("数据库程序在启动时退出 (退出码 4): mongod: no space\ncause: disk-full"), std::string::npos);
}

TEST_F(DbmsTest, ServerIgnoringTerminationIsKilled) {
  MongoManager m = make();
  m.set_mongod_path(script("mongod", "trap '' TERM\nwhile true; do sleep 0.1; done\n"));
  m.set_waits(0.2, 0.3);
  fs::create_directories(config().db_dir());
  std::ofstream(config().db_dir() / "existing.wt") << "x";
  EXPECT_THROW(m.start(), DatabaseError);
  pid_t pid = m.pid();
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  m.stop();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 7.5);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_FALSE(m.running());
  EXPECT_NE(testing::read_text(config().log_file()).find("WARNING - 数据库未能正常终止，正在强制关闭"),
            std::string::npos);
}

TEST_F(DbmsTest, WrongPasswordIsAnOperationError) {
  {
    MongoManager m = make();
    m.set_waits(0.5, 15);
    m.start();
    m.stop();
  }
  config().db_password = "SomethingElse123";
  reconnect();
  MongoManager m = make();
  m.set_waits(0.5, 15);
  try {
    m.start();
    FAIL() << "start succeeded with a wrong password";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("数据库操作错误: ", 0), 0u) << e.what();
    log_exception(get_logger("main"), spdlog::level::err, "数据库错误", e);  // as the entry point does
  }
  m.stop();
  // Neither the provisioned password nor the rejected one reaches the log, plain or percent-encoded.
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("正在初始化数据库目录"), std::string::npos);
  for (const char* secret : {testing::kTestDbPassword, "SomethingElse123"})
    EXPECT_EQ(log.find(secret), std::string::npos);
}

// Two users on one computer: another user's server holds our port, so this run takes a free one and the client
// follows it; when the installation fixed the port, the start fails as before.
TEST_F(DbmsTest, PortOfAnotherUsersServerIsLeftToItAndAFreeOneTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  int taken = config().db_port;
  testing::ForeignListener other(taken);
  ASSERT_TRUE(other.listening()) << other.output();
  {
    MongoManager m = make();
    m.set_waits(0.5, 15);
    m.start();
    EXPECT_NE(m.port(), taken);
    EXPECT_EQ(config().db_port, m.port());
    save_setting("second user", Json(2));
    EXPECT_EQ(find_setting("second user")->value, 2);
    EXPECT_EQ(port_listener(taken), PortListener::OtherUsers) << "the other user's server was left alone";
    m.stop();
    EXPECT_NE(testing::read_text(config().log_file())
                  .find("数据库端口 " + std::to_string(taken) + " 已被其他用户的程序占用，本次运行使用端口 " +
                        std::to_string(m.port())),
              std::string::npos);
  }
  struct Unfix {
    ~Unfix() { config().db_port_fixed = false; }
  } unfix;
  config().db_port = taken;
  config().db_port_fixed = true;
  reconnect();
  MongoManager fixed = make();
  try {
    fixed.start();
    FAIL() << "start succeeded on the installation's taken port";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "数据库端口已被占用");
  }
  EXPECT_FALSE(fixed.running());
}

// At start, only a server that provably belongs to this data directory is taken for the remains of a crashed
// run and stopped; whatever else holds the port is reported as before and left alone.
TEST_F(DbmsTest, OnlyAServerLeftOnThisDataDirectoryIsStopped) {
  {
    MongoManager first = make();
    first.set_waits(0.5, 15);
    first.start();
    save_setting("before", Json("crash"));
    first.stop();
  }
  enum class Holder { LeftBehind, OtherWorkspace, OtherProgram };
  for (Holder holder : {Holder::LeftBehind, Holder::OtherWorkspace, Holder::OtherProgram}) {
    SCOPED_TRACE(static_cast<int>(holder));
    int port = config().db_port;
    pid_t server = -1;
    int listener = -1;
    if (holder == Holder::LeftBehind) server = spawn_server(config().db_dir(), port);
    if (holder == Holder::OtherWorkspace) server = spawn_server(home.path() / "other" / "mongo", port);
    if (holder == Holder::OtherProgram) listener = testing::listen_on(port);
    ASSERT_TRUE(testing::port_accepts(port));

    MongoManager m = make();
    m.set_waits(0.5, 15);
    if (holder == Holder::LeftBehind) {
      m.start();
      EXPECT_FALSE(alive(server));
      EXPECT_NE(m.pid(), server);
      auto entry = find_setting("before");
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->value, "crash");
      std::string log = testing::read_text(config().log_file());
      EXPECT_NE(log.find("INFO   - 已停止上次运行遗留的数据库进程 (pid " + std::to_string(server) + ")"),
                std::string::npos);
      m.stop();
    } else {
      try {
        m.start();
        FAIL() << "start succeeded on a port held by something else";
      } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "数据库端口已被占用");
      }
      EXPECT_FALSE(m.running());
      if (server > 0) {
        EXPECT_TRUE(alive(server));
      }
    }
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (listener >= 0) close(listener);
  }
}

// An existing deployment: start checks that it answers and creates the indexes; no server is started or stopped.
TEST_F(DbmsTest, ExistingDeploymentIsUsedAndLeftRunning) {
  testing::TestDatabase deployment;  // in a workspace of its own
  fs::path log_file = config().log_file();
  std::size_t log_before = testing::read_text(log_file).size();
  config().setting.workspace = home.path() / "client";
  struct Bundled {
    ~Bundled() { config().external_db_uri.clear(); }
  } bundled_again;
  int port = config().db_port;
  config().external_db_uri = "mongodb://zsxq:" + std::string(testing::kTestDbPassword) +
                             "@127.0.0.1:" + std::to_string(port) + "/zsxq?authSource=zsxq";
  config().db_port = testing::free_port();  // the bundled server's address is not used
  reconnect();
  MongoManager m = make();
  EXPECT_TRUE(m.external());
  m.start();
  EXPECT_FALSE(m.running());
  EXPECT_FALSE(fs::exists(config().db_dir()));
  save_setting("shared", Json(true));
  m.stop();
  m.stop();
  EXPECT_TRUE(is_server_alive());
  EXPECT_EQ(find_setting("shared")->value, true);
  std::string log = testing::read_text(log_file).substr(log_before);
  EXPECT_NE(log.find("正在连接数据库 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(log.find("正在启动数据库"), std::string::npos);
  EXPECT_EQ(log.find("数据库未在运行"), std::string::npos);
}

TEST(DeploymentText, HostsAndSecretsOfAConnectionString) {
  testing::TempHome home;
  config().external_db_uri = "mongodb://reader:p%40ss%3Aword@db1.example.net:27017,db2.example.net/?replicaSet=rs0";
  struct Case {
    std::string uri, hosts;
  };
  for (const Case& c : std::vector<Case>{
           {config().external_db_uri, "db1.example.net:27017,db2.example.net:27017"},
           {"mongodb+srv://reader:secret@cluster0.example.net/zsxq", "cluster0.example.net"},
       })
    EXPECT_EQ(deployment_hosts(c.uri), c.hosts);
  EXPECT_EQ(redact_secrets("auth failed for p@ss:word (p%40ss%3Aword), " + std::string(testing::kTestDbPassword)),
            "auth failed for ****** (******), ******");
  config().external_db_uri.clear();
}

TEST_F(DbmsTest, MissingProgramIsNotADatabaseError) {
  MongoManager m = make();
  m.set_mongod_path(config().setting.workspace / "no-such-mongod");
  EXPECT_THROW(m.start(), FileNotFoundError);
}

TEST_F(DbmsTest, UpdateEnvironmentMovesTheNextStart) {
  MongoManager m = make();
  m.set_waits(0.5, 15);
  fs::path moved = home.path() / "elsewhere";
  m.update_environment(moved / "mongo", moved / "log" / "db.log");
  m.start();
  EXPECT_FALSE(fs::is_empty(moved / "mongo"));
  EXPECT_TRUE(fs::exists(moved / "log" / "db.log"));
  EXPECT_FALSE(fs::exists(config().db_dir()));
  m.stop();
}

TEST_F(DbmsTest, ClientSurvivesAServerRestart) {
  MongoManager m = make();
  m.set_waits(0.5, 15);
  m.start();
  save_setting("a", Json(1));
  m.stop();
  EXPECT_THROW(find_setting("a"), DatabaseError);
  m.start();
  EXPECT_EQ(find_setting("a")->value, 1);
  m.stop();
}

}  // namespace
}  // namespace tarnwick
