// Refresh runs as the application and `tarnwick --refresh` make them: headless chromium with chromedriver on the
// profile, our database server and the fake community site, which gets new topics, edits and late comments between
// two runs, logs the visitor out, or is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "db/repository.h"
#include "harvest/harvest_testing.h"
#include "harvest/httpclient.h"
#include "refresh/harvest_lock.h"
#include "refresh/refresh_run.h"
#include "refresh/schedule.h"
#include "shell/config.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fake_site/fake_site.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kBase = 214411111182181000;  // the fake site's first topic id; ids go up by 7

class RefreshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Topics of the last hours, so that every run reads them all again.
    site = std::make_unique<testing::FakeSite>(std::vector<std::string>{"--plain", "--recent"});
    set_application_dir(testing::make_app_dir(site->web_base(), site->api_base()));
    home = std::make_unique<testing::TempHome>();
    db = std::make_unique<testing::TestDatabase>();
    fs::create_directories(config().chrome_dir());
    fs::create_symlink("/usr/lib/chromium/chromium", config().chrome_binary());
    config().general_sleep_second = 1;
    config().idle_sleep_second = 1;
    config().setting.time_login_wait = 20;  // generous: the first reply of a loaded machine
    config().setting.time_wait_scratch = 1;
    // What the user chose for the window does not hold a run without the user.
    config().setting.allow_automatic_download = false;
    add_planet_link(PlanetLink("测试星球", site->planet_link("1001")));
  }
  void TearDown() override {
    db.reset();
    home.reset();
    site.reset();
  }

  PlanetLink planet() {
    for (auto& link : list_planet_links())
      if (link.name == "测试星球") return link;
    throw std::runtime_error("no planet");
  }

  PlanetOutcome refresh() {
    Refresher refresher(sink);
    return refresher.refresh(planet());
  }

  std::string all_lines() {
    std::string all;
    for (auto& m : sink->messages()) all += "\n" + m;
    return all;
  }

  std::unique_ptr<testing::FakeSite> site;
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<testing::TestDatabase> db;
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
};

TEST_F(RefreshE2E, TwoRunsStoreTheNewTopicsTheEditsAndTheLateCommentsAndRecordTheirOutcome) {
  auto first = refresh();
  ASSERT_EQ(first.run.status, PlanetRun::Status::Refreshed) << first.run.reason << all_lines();
  EXPECT_EQ(first.run.added, 45);
  EXPECT_EQ(first.run.updated, 0);
  EXPECT_EQ(count_planet_topics(1001), 45);
  EXPECT_FALSE(sink->contains("等待")) << "no time is given to log in";
  ASSERT_TRUE(planet().last_run);
  EXPECT_EQ(planet().last_run->added, 45);

  // Between the runs three topics arrive, 1, 11, 21... are edited and 6, 16, 26... get a comment.
  http_get(site->api_base() + "_add?n=3");
  http_get(site->api_base() + "_edition?n=2");
  auto second = refresh();
  ASSERT_EQ(second.run.status, PlanetRun::Status::Refreshed) << second.run.reason << all_lines();
  EXPECT_EQ(second.run.added, 3);
  EXPECT_EQ(second.run.updated, 9);
  EXPECT_EQ(count_planet_topics(1001), 48);
  EXPECT_EQ(outcome_line(second), "测试星球: 新增 3 条 · 更新 9 条");
  // The duplicate stop came (20 in a row) while the topics of the last days were being read again.
  EXPECT_TRUE(sink->contains("重新读取最近7天的帖子")) << all_lines();
  auto commented = find_talk(kBase + 36 * 7);  // on the last page: the last days are read again down to it
  ASSERT_TRUE(commented);
  ASSERT_EQ(commented->comments().size(), 1u);
  EXPECT_EQ(commented->comments()[0].text, "新评论 36");
  EXPECT_EQ(count_talk("已编辑", 1001), 5);
  const PlanetLink stored = planet();
  ASSERT_TRUE(stored.last_run);
  EXPECT_EQ(stored.last_run->status, PlanetRun::Status::Refreshed);
  EXPECT_EQ(stored.last_run->added, 3);
  EXPECT_EQ(stored.last_run->updated, 9);
  // No browser is left on the profile.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(config().browser_cache_dir() / "SingletonLock"); },
                                  std::chrono::seconds(60)));
}

TEST_F(RefreshE2E, ALoggedOutVisitorOrASiteThatIsGoneEndsTheRunWithItsOutcome) {
  http_get(site->api_base() + "_login?state=out");
  auto logged_out = refresh();
  EXPECT_EQ(logged_out.run.status, PlanetRun::Status::NeedsLogin) << all_lines();
  EXPECT_EQ(outcome_line(logged_out), "测试星球: 需要重新登录: 请打开星球并登录");
  EXPECT_EQ(count_planet_topics(1001), 0);
  ASSERT_TRUE(planet().last_run);
  EXPECT_EQ(planet().last_run->status, PlanetRun::Status::NeedsLogin);
  EXPECT_EQ(refresh_exit_status({logged_out}), 3);

  site.reset();  // the community cannot be reached
  auto gone = refresh();
  EXPECT_EQ(gone.run.status, PlanetRun::Status::Failed) << all_lines();
  EXPECT_FALSE(gone.run.reason.empty());
  EXPECT_EQ(planet().last_run->status, PlanetRun::Status::Failed);
  EXPECT_EQ(refresh_exit_status({logged_out, gone}), 1);
}

}  // namespace
}  // namespace tarnwick
