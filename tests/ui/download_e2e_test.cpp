// The download page the way a user drives it: the main window over our database server, chromium with
// chromedriver, and the fake community site, on a real display.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "browser_world.h"
#include "db/dbms.h"
#include "db/repository.h"
#include "harvest/coverage.h"
#include "harvest/webdriver.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fake_site/fake_site.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/entry.h"
#include "ui/frame/download_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool until(const std::function<bool()>& condition, int timeout_ms = 240000) {
  return QTest::qWaitFor(condition, timeout_ms);
}

int driver_port(DownloadFrame* page) {
  auto driver = std::dynamic_pointer_cast<WebDriver>(page->spider().browser());
  return driver ? driver->port() : 0;
}

class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    world = std::make_unique<testing::BrowserWorld>();
    site = world->site.get();
    home = world->home.get();
    profile = world->profile;
  }
  void TearDown() override { world.reset(); }

  static void shorten_waits() { testing::BrowserWorld::shorten_waits(); }

  std::unique_ptr<testing::BrowserWorld> world;
  testing::FakeSite* site = nullptr;
  testing::TempHome* home = nullptr;
  fs::path profile;
};

TEST_F(DownloadE2E, RegisterOpenPauseResumeAndStopThroughThePage) {
  testing::TestDatabase db;
  shorten_waits();
  App app;
  DownloadFrame* page = app.download_frame;
  auto log_text = [&] { return page->log_box->toPlainText(); };

  // Register the planet in the add window, with blanks the user typed around the name.
  testing::click(page->links_frame->add_button);
  AddLinkWindow* window = page->links_frame->add_window();
  ASSERT_TRUE(window);
  window->name_entry->setText(" 测试星球 ");
  window->link_entry->setText(QString::fromStdString(site->planet_link("1001")));
  testing::click(window->add_button);
  ASSERT_TRUE(until([&] { return !page->links_frame->add_window(); }));
  ASSERT_TRUE(testing::settle());  // the chooser reads the links again
  EXPECT_EQ(page->links_frame->selected_text(), "测试星球");

  // Two quick presses: one harvest, one browser, and the second press only tells the user.
  alerts_testing::queue_answer(std::string("Ok"));
  testing::click(page->open_button);
  testing::click(page->open_button);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "浏览器已打开, 无需重复点击");

  ASSERT_TRUE(until([&] { return log_text().contains("开启新一轮数据下载"); })) << log_text().toStdString();
  EXPECT_EQ(testing::browsers_on(profile), 1);
  EXPECT_TRUE(log_text().contains(" - INFO  - 开始启动浏览器\n"));
  EXPECT_TRUE(log_text().contains(QString::fromStdString(" - INFO  - 打开链接: " + site->planet_link("1001"))));
  EXPECT_TRUE(log_text().contains(" - INFO  - 等待1秒进行登陆认证\n"));
  EXPECT_EQ(log_text().count("开始启动浏览器"), 1);
  ASSERT_TRUE(until([&] { return count_talk("", 1001) + count_qa("", 1001) == 45; }));
  EXPECT_TRUE(fs::is_directory(config().download_dir() / "1001"));

  testing::click(page->pause_button);
  EXPECT_TRUE(page->spider().suspended());
  testing::click(page->start_button);
  EXPECT_FALSE(page->spider().suspended());
  ASSERT_TRUE(until([&] { return log_text().contains("恢复浏览器"); }));
  EXPECT_TRUE(log_text().contains("暂停, 等待滞留任务处理完毕, 请耐心等待"));
  // The loop goes on after the resume.
  ASSERT_TRUE(until([&] {
    QString text = log_text();
    return text.indexOf("没有更多内容需要下载", text.indexOf("恢复浏览器")) >= 0;
  }));

  int port = driver_port(page);
  ASSERT_GT(port, 0);
  testing::click(page->stop_button);
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  ASSERT_TRUE(until([&] { return log_text().contains(" - INFO  - 退出浏览器\n"); }));
  EXPECT_FALSE(testing::port_accepts(port));
  EXPECT_EQ(testing::browsers_on(profile), 0);
  EXPECT_TRUE(alerts_testing::shown().size() == 1u);  // no other box came up
}

// The whole application: the entry point starts the database server, the user opens a planet and closes the
// main window while the harvest runs; afterwards neither the browser nor the database server is left.
TEST_F(DownloadE2E, ClosingTheMainWindowDuringAHarvestLeavesNothingRunning) {
  pid_t server = -1;
  int server_port = 0;
  int port = 0;
  StartupHooks hooks;
  hooks.before_database_start = [&](MongoManager&) {
    // A port of the test's own: 27018 belongs to the real application on this machine.
    config().db_port = testing::free_port();
    server_port = config().db_port;
    shorten_waits();
    reset_dbm();
    reconnect();
  };

  bool acted = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto windows = testing::open_windows<App>();
    if (acted || windows.empty() || !windows[0]->download_frame) return;
    acted = true;
    poll.stop();
    App* app = windows[0];
    DownloadFrame* page = app->download_frame;
    server = dbm().pid();
    [&] {
      add_planet_link(PlanetLink("测试星球", site->planet_link("1001")));
      page->links_frame->refresh_options();
      ASSERT_TRUE(testing::settle());
      testing::click(page->open_button);
      ASSERT_TRUE(until([&] { return page->log_box->toPlainText().contains("开启新一轮数据下载"); }))
          << page->log_box->toPlainText().toStdString();
      port = driver_port(page);
      EXPECT_EQ(testing::browsers_on(profile), 1);
    }();
    testing::close_from_title_bar(app);
  });
  poll.start(50);

  EXPECT_EQ(run_application(hooks), 0);
  close_logging();
  ASSERT_TRUE(acted);
  EXPECT_GT(port, 0);
  EXPECT_FALSE(testing::port_accepts(port));
  EXPECT_EQ(testing::browsers_on(profile), 0);
  ASSERT_GT(server, 0);
  EXPECT_NE(kill(server, 0), 0);  // reaped and gone
  EXPECT_FALSE(testing::port_accepts(server_port));
  std::string log = testing::read_text(home->path() / "tarnwick/log/app.log");
  EXPECT_NE(log.find("INFO   - 退出浏览器"), std::string::npos);
  EXPECT_LT(log.find("INFO   - 退出浏览器"), log.find("INFO   - 数据库已停止"));
}

// The longest the window thread went without handling its timer, sampled every 20 ms while the test waits.
class AnswerProbe {
 public:
  AnswerProbe() {
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      auto now = std::chrono::steady_clock::now();
      _longest = std::max(_longest, now - _last);
      _last = now;
    });
    _timer.start(20);
  }
  std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(_longest); }

 private:
  QTimer _timer;
  std::chrono::steady_clock::time_point _last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration _longest{};
};

// The database server killed with SIGKILL half-way through a harvest of 300 topics: it is started again on
// the same files, the harvest waits for it, and in the end every topic is stored and the planet is complete.
TEST_F(DownloadE2E, ADatabaseServerKilledMidHarvestIsStartedAgainAndNothingIsLost) {
  world.reset();
  world = std::make_unique<testing::BrowserWorld>(std::vector<std::string>{"--plain", "--topics", "300"});
  site = world->site.get();
  profile = world->profile;
  testing::TestDatabase db;
  shorten_waits();
  App app;
  DownloadFrame* page = app.download_frame;
  auto log_text = [&] { return page->log_box->toPlainText(); };
  add_planet_link(PlanetLink("测试星球", site->planet_link("1001")));
  page->links_frame->refresh_options();
  ASSERT_TRUE(testing::settle());
  auto topics = [] { return count_talk("", 1001) + count_qa("", 1001); };

  AnswerProbe probe;
  testing::click(page->open_button);
  ASSERT_TRUE(until([&] { return topics() >= 40; })) << log_text().toStdString();
  const pid_t first = db.manager().pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);

  ASSERT_TRUE(until([&] { return log_text().contains("数据库服务已恢复"); })) << log_text().toStdString();
  EXPECT_TRUE(log_text().contains(" - WARNING - 数据库服务已停止, 正在重新启动…\n"));
  EXPECT_NE(db.manager().pid(), first);
  ASSERT_TRUE(until([&] {
    return log_text().contains("星球 测试星球 已完整下载, 已完整保存 2024-02-22 至 2024-03-05");
  })) << log_text().toStdString();
  EXPECT_EQ(topics(), 300);
  EXPECT_EQ(describe_coverage(spans_from_json(load_coverage(1001)), oldest_topic_time(1001)),
            "已完整保存 2024-02-22 至 2024-03-05");
  // No page was given up, and nothing the page shows is English or a type name.
  EXPECT_FALSE(log_text().contains("处理接口")) << log_text().toStdString();
  EXPECT_FALSE(log_text().contains("tarnwick::")) << log_text().toStdString();
  EXPECT_FALSE(log_text().contains("No suitable servers")) << log_text().toStdString();
  EXPECT_TRUE(alerts_testing::shown().empty());

  testing::click(page->stop_button);
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  // The window answered throughout: nothing on its thread waited for the server while it was gone. The bound
  // is loose for a loaded machine; a wait for the database would be seconds.
  EXPECT_LT(probe.longest(), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tarnwick
