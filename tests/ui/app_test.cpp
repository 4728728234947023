#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/dbms.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/entry.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool marked(QPushButton* b) {
  return b->property("selected").toBool();
}

TEST(MainWindow, PagesSwitchAndKeepTheirEntryMarked) {
  testing::TempHome home;
  testing::use_application_fonts();
  App app;
  EXPECT_EQ(app.current_frame(), "download");
  EXPECT_TRUE(marked(app.download_btn));
  EXPECT_EQ(app.windowTitle(), "Tarnwick");

  app.setting_btn->click();
  EXPECT_EQ(app.current_frame(), "setting");
  EXPECT_TRUE(marked(app.setting_btn));
  EXPECT_FALSE(marked(app.download_btn));
  EXPECT_TRUE(app.setting_frame->isVisible());
  EXPECT_FALSE(app.download_frame->isVisible());

  app._select_frame_by_name("nowhere");
  EXPECT_EQ(app.current_frame(), "");
  for (auto* b : {app.download_btn, app.search_btn, app.export_btn, app.setting_btn, app.help_btn})
    EXPECT_FALSE(marked(b));

  QWidget* before = app.download_frame;
  app._select_frame_by_name("download");
  EXPECT_EQ(app.download_frame, before);  // pages are built once and kept
}

TEST(MainWindow, WidthIsFixedAndHeightGrowsToTheScreen) {
  testing::TempHome home;
  App app;
  EXPECT_EQ(app.minimumSize(), QSize(800, 600));
  EXPECT_EQ(app.maximumWidth(), 800);
  EXPECT_EQ(app.maximumHeight(), QGuiApplication::primaryScreen()->geometry().height());
  app.resize(1000, 700);
  EXPECT_EQ(app.size(), QSize(800, 700));
  app.resize(300, 300);
  EXPECT_EQ(app.size(), QSize(800, 600));
}

// Start-up failures run the whole entry point in this process, with the error box answered by the test seam.
struct StartupTest : ::testing::Test {
  testing::TempHome home;
  void SetUp() override {
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string("Ok"));
  }
  void TearDown() override {
    close_logging();
    alerts_testing::reset();
  }
};

TEST_F(StartupTest, PortTakenShowsTheErrorBoxOverAHiddenRoot) {
  int fd = testing::listen_on(27018);
  if (fd < 0) GTEST_SKIP() << "port 27018 is in use by another program on this machine";
  int status = run_application();
  close(fd);
  EXPECT_EQ(status, 1);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showerror");
  EXPECT_EQ(shown[0].title, "错误");
  EXPECT_EQ(shown[0].text, "数据库错误: 数据库端口已被占用, 请重启电脑或关闭mongod进程后重试。");
  EXPECT_TRUE(testing::open_windows<App>().empty());
  std::string log = slurp(config().log_file());
  EXPECT_NE(log.find("WARNING - 数据库未在运行"), std::string::npos);
}

TEST_F(StartupTest, ServerThatExitsAtOnceReportsItsErrorOutput) {
  fs::path fake = testing::make_temp_dir("fake") / "mongod";
  std::ofstream(fake) << "#!/bin/sh\necho 'lock file in use' >&2\nexit 48\n";
  fs::permissions(fake, fs::perms::owner_all);
  StartupHooks real;
  real.before_database_start = [&](MongoManager& m) {
    m.set_mongod_path(fake);
    m.set_waits(5, 1);
    fs::create_directories(config().db_dir());
    std::ofstream(config().db_dir() / "existing.wt") << "data";
  };
  EXPECT_EQ(run_application(real), 1);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "数据库错误: 数据库启动超时: lock file in use, 请重启电脑或关闭mongod进程后重试。");
}

TEST_F(StartupTest, MissingServerProgramEndsWithoutABox) {
  StartupHooks hooks;
  hooks.before_database_start = [](MongoManager& m) { m.set_mongod_path(config().setting.workspace / "nothing"); };
  EXPECT_EQ(run_application(hooks), 1);
  EXPECT_TRUE(alerts_testing::shown().empty());
  std::string log = slurp(config().log_file());
  EXPECT_NE(log.find((config().setting.workspace / "nothing").string()), std::string::npos);
  EXPECT_NE(log.find("FileNotFoundError"), std::string::npos);
}

TEST_F(StartupTest, MissingInstallationFileIsShownAndEnds) {
  fs::path app_dir = testing::make_temp_dir("bare-app");
  fs::path previous = application_dir();
  set_application_dir(app_dir);
  EXPECT_EQ(run_application(), 1);
  set_application_dir(previous);
  testing::reload_config();
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find((app_dir / "resource/installation.json").string()), std::string::npos);
}

// The real program in a folder of its own: it starts the database, shows the window, and closes cleanly on SIGTERM.
TEST(Program, TerminationSignalClosesLikeTheCloseButton) {
  testing::TempHome home;
  fs::path app = testing::make_app_dir();
  fs::copy_file(testing::build_dir() / "tarnwick", app / "tarnwick");
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(27018);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(probe);
  if (taken) GTEST_SKIP() << "port 27018 is in use";

  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl((app / "tarnwick").c_str(), "tarnwick", nullptr);
    _exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) return;
      kill(pid, SIGTERM);  // lets the program stop its database server
      for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  fs::path log = home.path() / "tarnwick/log/app.log";
  auto start = std::chrono::steady_clock::now();
  while (slurp(log).find("主界面已就绪") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(slurp(log).find("主界面已就绪"), std::string::npos) << slurp(log);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(slurp(log).find("INFO   - 数据库已停止"), std::string::npos);
  // Nothing listens on the database port any more.
  int again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(again);
}

}  // namespace
}  // namespace tarnwick
