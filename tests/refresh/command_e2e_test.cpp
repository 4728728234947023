// `tarnwick --refresh` and `tarnwick --list` as cron runs them: the real program, with the application not
// running (a database server of its own) and running (its server), against the fake community site in headless
// chromium; the exit status tells a refreshed planet (0), a login needed (3) and another failure (1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "db/repository.h"
#include "harvest/httpclient.h"
#include "refresh/harvest_lock.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fake_site/fake_site.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class CommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<testing::FakeSite>(std::vector<std::string>{"--plain", "--recent"});
    app = testing::make_app_dir(site->web_base(), site->api_base());
    testing::set_installation_value(app, "db_port", testing::free_port());
    fs::copy_file(testing::build_dir() / "tarnwick", app / "tarnwick");
    set_application_dir(app);
    home = std::make_unique<testing::TempHome>();
    fs::create_directories(config().chrome_dir());
    fs::create_symlink("/usr/lib/chromium/chromium", config().chrome_binary());
    config().setting.time_login_wait = 30;  // the bound on the first topic reply of a loaded machine
    config().setting.time_wait_scratch = 1;
    fs::create_directories(config().setting_dir);
    save_setting();
    // The planet is registered while nothing else runs.
    testing::TestDatabase db;
    PlanetLink link("测试星球", site->planet_link("1001"));
    link.schedule = Schedule::Daily;
    add_planet_link(link);
  }
  void TearDown() override {
    for (pid_t pid : started) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGTERM);
      for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    close_logging();
    home.reset();
    site.reset();
  }

  // The program with these arguments, its output to files; its process id.
  pid_t launch(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home->path().c_str(), 1);
      if (args.empty()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
      } else {
        // The command needs no display: a window would fail for want of one.
        unsetenv("DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
      }
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<std::string> all = {(app / "tarnwick").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    started.push_back(pid);
    return pid;
  }
  Ran finish(pid_t pid, const fs::path& out, const fs::path& err) {
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testing::read_text(out),
            testing::read_text(err)};
  }
  Ran run(const std::vector<std::string>& args) {
    const fs::path dir = testing::make_temp_dir("command");
    return finish(launch(args, dir / "out", dir / "err"), dir / "out", dir / "err");
  }
  std::string log() const { return testing::read_text(home->path() / "tarnwick/log/app.log"); }

  std::unique_ptr<testing::FakeSite> site;
  fs::path app;
  std::unique_ptr<testing::TempHome> home;
  std::vector<pid_t> started;
};

TEST_F(CommandE2E, WithoutTheApplicationTheCommandRunsItsOwnServer) {
  Ran first = run({"--refresh", "测试星球"});
  EXPECT_EQ(first.status, 0) << first.err << log();
  EXPECT_EQ(first.out, "测试星球: 新增 45 条 · 更新 0 条\n");

  Ran listed = run({"--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("测试星球  45 条帖子 · 已完整保存 ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("  自动更新: 每天  上次: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" 新增 45 条 · 更新 0 条 · 下次: "), std::string::npos) << listed.out;

  // Just refreshed: nothing is due.
  Ran due = run({"--refresh"});
  EXPECT_EQ(due.status, 0) << due.err;
  EXPECT_EQ(due.out, "没有到期需要更新的星球\n");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> before;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"logged out",
       {"--refresh", "测试星球"},
       [&] { http_get(site->api_base() + "_login?state=out"); },
       3,
       "测试星球: 需要重新登录: 请打开星球并登录\n",
       ""},
      {"a planet not registered", {"--refresh", "别的星球"}, [] {}, 1, "", "没有名为 别的星球 的星球\n"},
      {"the community is gone", {"--refresh", "测试星球"}, [&] { site.reset(); }, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    Ran ran = run(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    if (!c.out.empty()) {
      EXPECT_EQ(ran.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    }
    if (c.out.empty() && c.err.empty()) {
      EXPECT_EQ(ran.out.rfind("测试星球: 失败: ", 0), 0u) << ran.out;
    }
  }
  // Each run stopped the server it started.
  EXPECT_FALSE(testing::port_accepts(config().db_port));
}

TEST_F(CommandE2E, BesideTheRunningApplicationTheCommandUsesItsServerAndWaitsForItsHarvest) {
  const fs::path dir = testing::make_temp_dir("window");
  pid_t window = launch({}, dir / "out", dir / "err");
  ASSERT_TRUE(testing::eventually([&] { return log().find("主界面已就绪") != std::string::npos; }, 120s)) << log();

  // A harvest holds the profile: the command waits for it, then runs.
  auto harvest = std::make_unique<HarvestLock>();
  ASSERT_TRUE(harvest->try_lock());
  const fs::path out = dir / "refresh.out", err = dir / "refresh.err";
  pid_t command = launch({"--refresh", "测试星球"}, out, err);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_text(err).find("另一个下载正在进行") != std::string::npos; }, 120s));
  EXPECT_EQ(waitpid(command, nullptr, WNOHANG), 0);
  harvest.reset();
  Ran refreshed = finish(command, out, err);
  EXPECT_EQ(refreshed.status, 0) << refreshed.err << log();
  EXPECT_EQ(refreshed.out, "测试星球: 新增 45 条 · 更新 0 条\n");

  // The window's server served it and still does; the window runs on.
  EXPECT_EQ(waitpid(window, nullptr, WNOHANG), 0);
  http_get(site->api_base() + "_add?n=2");
  Ran again = run({"--refresh", "测试星球"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "测试星球: 新增 2 条 · 更新 0 条\n");
  EXPECT_EQ(waitpid(window, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace tarnwick
