// The application keeps the archive current while it runs: a scheduled planet is refreshed twice without a click
// (the shortened hour of the tests), each run that brought something notifies once with its counts through the
// desktop's notification service, a due run waits while another harvest holds the profile, and closing the window
// keeps the application in the tray. Real components: the main window on Xvfb, our database server, headless
// chromium, the fake community site and the fake desktop on the test's own session bus.
#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "browser_world.h"
#include "db/repository.h"
#include "harvest/httpclient.h"
#include "refresh/harvest_lock.h"
#include "refresh/schedule.h"
#include "shell/config.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/refresh_tray.h"
#include "ui_support.h"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool until(const std::function<bool()>& condition, int timeout_ms = 300000) {
  return QTest::qWaitFor(condition, timeout_ms);
}

// The fake desktop on the session bus, for the life of the object; what it was sent, line by line.
class FakeDesktop {
 public:
  FakeDesktop() : _file(testing::make_temp_dir("desktop") / "desktop.log") {
    std::string program = (testing::build_dir() / "tests" / "fake_desktop").string(), file = _file.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    if (posix_spawn(&_pid, argv[0], nullptr, nullptr, argv, environ) != 0) _pid = -1;
  }
  ~FakeDesktop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
  std::vector<std::string> lines(const std::string& kind) const {
    std::vector<std::string> found;
    std::ifstream in(_file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kind, 0) == 0) found.push_back(line);
    return found;
  }
  bool ready() const { return !lines("ready").empty(); }

 private:
  fs::path _file;
  pid_t _pid = -1;
};

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus of its own (dbus-run-session)";
    // An hour of the schedules lasts two seconds: a 6-hour schedule comes round every 12.
    setenv("TARNWICK_SCHEDULE_HOUR_SECONDS", "2", 1);
    desktop = std::make_unique<FakeDesktop>();
    ASSERT_TRUE(testing::eventually([&] { return desktop->ready(); }, std::chrono::seconds(60)));
    world = std::make_unique<testing::BrowserWorld>(std::vector<std::string>{"--plain", "--recent"});
    testing::BrowserWorld::shorten_waits();
    config().setting.time_login_wait = 30;  // bounds the first topic reply of a run
    db = std::make_unique<testing::TestDatabase>();
    fs::create_directories(config().setting_dir);
    PlanetLink link("测试星球", world->site->planet_link("1001"));
    link.schedule = Schedule::Every6Hours;
    add_planet_link(link);
  }
  void TearDown() override {
    unsetenv("TARNWICK_SCHEDULE_HOUR_SECONDS");
    db.reset();
    world.reset();
    desktop.reset();
  }

  // Each notification's title and text (the program's name before them is the process's).
  std::vector<std::string> notifications() const {
    std::vector<std::string> found;
    for (const auto& line : desktop->lines("notify")) {
      auto title = line.find('\t', std::string("notify\t").size());
      found.push_back(title == std::string::npos ? line : line.substr(title + 1));
    }
    return found;
  }
  std::optional<PlanetRun> last_run() {
    for (const auto& link : list_planet_links())
      if (link.name == "测试星球") return link.last_run;
    return std::nullopt;
  }

  std::unique_ptr<FakeDesktop> desktop;
  std::unique_ptr<testing::BrowserWorld> world;
  std::unique_ptr<testing::TestDatabase> db;
};

TEST_F(TrayE2E, AScheduledPlanetIsRefreshedTwiceWithoutAClickAndEachRunNotifiesOnce) {
  App app;
  RefreshScheduler* scheduler = app.scheduler;
  ASSERT_TRUE(scheduler->tray_available());
  EXPECT_TRUE(scheduler->tray()->isVisible());
  ASSERT_TRUE(until([&] { return !desktop->lines("item").empty(); }));  // the icon is in the desktop's tray

  // Never refreshed: due at once after start.
  ASSERT_TRUE(until([&] { return scheduler->runs_finished() >= 1; }));
  // The notification goes over the bus on its own time.
  ASSERT_TRUE(until([&] { return notifications().size() >= 1; })) << (last_run() ? last_run()->reason : "no run");
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0], "Tarnwick\t1 个星球 · 45 条新帖子 · 0 条更新");
  EXPECT_EQ(count_planet_topics(1001), 45);

  // Between the runs three topics arrive, 1, 11, 21... are edited and 6, 16, 26... get a comment.
  http_get(world->site->api_base() + "_add?n=3");
  http_get(world->site->api_base() + "_edition?n=2");
  ASSERT_TRUE(until([&] { return scheduler->runs_finished() >= 2; }));
  ASSERT_TRUE(until([&] { return notifications().size() >= 2; }));
  ASSERT_EQ(notifications().size(), 2u);
  EXPECT_EQ(notifications()[1], "Tarnwick\t1 个星球 · 3 条新帖子 · 9 条更新");
  EXPECT_EQ(count_planet_topics(1001), 48);
  auto commented = find_talk(214411111182181000 + 36 * 7);  // the fake site's ids go up by 7
  ASSERT_TRUE(commented);
  ASSERT_EQ(commented->comments().size(), 1u);
  EXPECT_EQ(commented->comments()[0].text, "新评论 36");

  // The planet list and the tray menu show the run.
  auto* runs = app.download_frame->links_frame->runs_label;
  ASSERT_TRUE(until([&] { return runs->text().contains("新增 3 条 · 更新 9 条 · 下次: "); }))
      << runs->text().toStdString();
  ASSERT_TRUE(until([&] {
    for (QAction* action : scheduler->tray_menu()->actions())
      if (action->text().startsWith("测试星球 · 自动更新: 每6小时 · 上次: ") &&
          action->text().contains("新增 3 条 · 更新 9 条"))
        return true;
    return false;
  }));

  // A run that brings nothing says nothing: a fourth run's notice would come after a third's.
  ASSERT_TRUE(until([&] { return scheduler->runs_finished() >= 3; }));
  http_get(world->site->api_base() + "_add?n=1");
  ASSERT_TRUE(until([&] { return scheduler->runs_finished() >= 4; }));
  ASSERT_TRUE(until([&] { return notifications().size() >= 3; }));
  EXPECT_EQ(notifications()[2], "Tarnwick\t1 个星球 · 1 条新帖子 · 0 条更新");
  app.on_quit();
}

TEST_F(TrayE2E, ADueRunWaitsForTheHarvestThatHoldsTheProfile) {
  // The user's harvest (or `tarnwick --refresh`) holds the profile when the planet falls due.
  auto harvest = std::make_unique<HarvestLock>();
  ASSERT_TRUE(harvest->try_lock());
  App app;
  ASSERT_TRUE(until([&] { return app.scheduler->runs_finished() >= 1; }));  // a look found the profile taken
  EXPECT_FALSE(last_run());
  EXPECT_EQ(count_planet_topics(1001), 0);
  harvest.reset();  // the harvest ends: the run follows at the next look
  ASSERT_TRUE(until([&] { return last_run().has_value(); }));
  EXPECT_EQ(last_run()->status, PlanetRun::Status::Refreshed);
  EXPECT_EQ(last_run()->added, 45);
  app.on_quit();
}

TEST_F(TrayE2E, ClosingTheWindowWithAScheduleAsksOnceAndKeepsTheApplicationInTheTray) {
  App app;
  ASSERT_TRUE(until([&] { return app.scheduler->any_scheduled(); }));
  alerts_testing::reset();
  alerts_testing::queue_answer(std::string(alerts::YES));
  app.close();
  ASSERT_TRUE(testing::settle());
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("关闭窗口后继续在后台更新?", 0), 0u) << shown[0].text;
  EXPECT_FALSE(app.isVisible());
  EXPECT_TRUE(app.scheduler->tray()->isVisible());
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_EQ(config().setting.close_to_tray, true);
  EXPECT_NE(testing::read_text(config().setting_file()).find("\"close_to_tray\": true"), std::string::npos);
  // Remembered: the next close asks nothing.
  alerts_testing::reset();
  app.show();
  app.close();
  ASSERT_TRUE(testing::settle());
  EXPECT_TRUE(alerts_testing::shown().empty());
  EXPECT_FALSE(app.isVisible());
  // "立即更新全部" from the tray runs every planet.
  app.scheduler->refresh_all_action()->trigger();
  ASSERT_TRUE(until([&] { return app.scheduler->runs_finished() >= 1; }));
  app.on_quit();
}

}  // namespace
}  // namespace tarnwick
