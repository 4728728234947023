#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "db/dbms.h"
#include "db/errors.h"
#include "db/repository.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path script(const std::string& name, const std::string& body) {
  fs::path p = testing::make_temp_dir("scripts") / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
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
  std::string log = slurp(config().log_file());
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
  std::string log = slurp(config().log_file());
  EXPECT_NE(log.find("ERROR  - 数据库端口已被其他程序占用，无法启动服务器"), std::string::npos);
  EXPECT_NE(log.find("WARNING - 数据库未在运行"), std::string::npos);
}

TEST_F(DbmsTest, ServerThatExitsAtOnceTimesOutWithItsErrorOutput) {
  MongoManager m = make();
  m.set_mongod_path(script("mongod", "echo 'data directory is locked' >&2\nexit 100\n"));
  m.set_waits(5, 1);
  fs::create_directories(config().db_dir());
  std::ofstream(config().db_dir() / "existing.wt") << "x";  // holds data: no provisioning
  auto start = Clock::now();
  try {
    m.start();
    FAIL() << "start succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "数据库启动超时: data directory is locked");
  }
  // The early-exit wait ends as soon as the child has ended.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);
  m.stop();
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
  EXPECT_NE(slurp(config().log_file()).find("WARNING - 数据库未能正常终止，正在强制关闭"), std::string::npos);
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
  }
  m.stop();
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
