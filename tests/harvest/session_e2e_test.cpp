// A whole harvest in chromium against the fake community site, with our database server.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "db/repository.h"
#include "db/schemas.h"
#include "db/storage.h"
#include "harvest/coverage.h"
#include "harvest/httpclient.h"
#include "harvest/spider.h"
#include "harvest_testing.h"
#include "platform/processes.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fake_site/fake_site.h"
#include "testsupport/fixtures.h"
#include "testsupport/small_disk.h"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a user does with the window's close button: the driver's own "close window" command.
void close_browser_window(const WebDriver& driver) {
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(driver.port()) + "/session/" + driver.session_id() + "/window";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  curl_easy_perform(h);
  curl_easy_cleanup(h);
}

bool port_listens(int port) {
  try {
    http_get("http://127.0.0.1:" + std::to_string(port) + "/status");
    return true;
  } catch (const HttpConnectionError&) {
    return false;
  } catch (const HttpRequestException&) {
    return true;
  }
}

class SessionE2E : public ::testing::Test {
 protected:
  virtual std::vector<std::string> site_options() const {
    // The sticky reply comes after the first topic page, and the second page's body seconds after its headers:
    // the orders a loaded machine produces by chance, every time.
    return {"--extra-after-page", "2", "--sticky-delay", "3", "--slow-page", "2", "--slow-body", "3"};
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    site = std::make_unique<testing::FakeSite>(site_options());
    set_application_dir(testing::make_app_dir(site->web_base(), site->api_base()));
    home = std::make_unique<testing::TempHome>();
    db = std::make_unique<testing::TestDatabase>();
    fs::create_directories(config().chrome_dir());
    fs::create_symlink("/usr/lib/chromium/chromium", config().chrome_binary());
    config().general_sleep_second = 1;
    config().idle_sleep_second = 1;
    config().setting.time_login_wait = 1;
    config().setting.time_wait_scratch = 1;
    config().setting.skip_download_images_in_comments = false;
  }
  void TearDown() override {
    db.reset();
    home.reset();
    site.reset();
  }

  std::unique_ptr<testing::FakeSite> site;
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<testing::TestDatabase> db;
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();

  std::int64_t topics(std::int64_t group) { return count_talk("", group) + count_qa("", group); }
  std::string all_lines() {
    std::string all;
    for (auto& m : sink->messages()) all += "\n" + m;
    return all;
  }
};

TEST_F(SessionE2E, HarvestsAPlanetPausesResumesAndStops) {
  Spider spider(sink);
  const fs::path planet_dir = config().download_dir() / "1001";
  std::thread worker([&] { spider.start(site->planet_link("1001"), planet_dir); });

  // Every image in its three sizes, comment images included.
  auto images = [] {
    std::vector<Image> all;
    for (const auto& t : search_talk("", 0, 0, 1001).to_vector()) {
      for (auto& i : t.images()) all.push_back(i);
      for (auto& c : t.comments())
        for (auto& i : c.images) all.push_back(i);
    }
    for (const auto& q : search_qa("", 0, 0, 1001).to_vector())
      for (auto& i : q.images()) all.push_back(i);
    return all;
  };
  auto images_stored = [&] {
    for (const auto& i : images())
      for (const auto& f : {i.thumbnail_file(), i.large_file(), i.original_file()})
        if (!fs::exists(f)) return false;
    return true;
  };
  // Every attachment in the planet's folder under the browser's name (quotes become "_"), the PDF served inline
  // included, complete; the pinned one is left to the user.
  std::set<std::string> expected = {"报告.PDF", "data's _v2_.zip", "notes.txt", "inline.pdf"};
  auto downloaded = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(planet_dir)) names.insert(e.path().filename().string());
    return names;
  };
  auto harvested = [&] {
    return topics(1001) == 45 && topics(3003) == 3 && downloaded() == expected && images_stored() &&
           account_exist(502) && sink->contains("发现置顶帖的附件");
  };
  ASSERT_TRUE(testing::eventually(harvested, 300s)) << [&] {
    std::string all = "topics " + std::to_string(topics(1001)) + ", files " + ::testing::PrintToString(downloaded());
    for (auto& m : sink->messages()) all += "\n" + m;
    return all;
  }();
  EXPECT_EQ(sink->count("等待1秒进行登陆认证"), 1);

  // Every topic of the planet exactly once; the hashtag's topics too; the other planet's none.
  EXPECT_EQ(topics(2002), 0);
  EXPECT_EQ(spider.duplicated_saved_topics(), 0);
  EXPECT_GE(sink->count("监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'"), 1);
  EXPECT_TRUE(find_talk(214411111182181000).has_value());  // ids beyond 2**53 survive
  EXPECT_TRUE(find_qa(214411111182181000 + 44 * 7).has_value());
  EXPECT_GT(images().size(), 40u);
  // The pinned topic's page came before the sticky reply: its attachment is still known as pinned.
  EXPECT_EQ(sink->count("置顶帖附件 置顶资料.pdf 无法自动下载, 请手动下载"), 1);
  EXPECT_EQ(sink->count("发现置顶帖的附件 ['置顶资料.pdf']"), 1);
  EXPECT_FALSE(sink->contains("的响应失败"));
  EXPECT_FALSE(sink->contains("没有下载"));

  // The people of the q&a with avatars; the one without an avatar is not stored.
  for (std::int64_t id : {500, 501, 502, 600}) EXPECT_TRUE(account_exist(id)) << id;
  EXPECT_FALSE(account_exist(503));
  EXPECT_EQ(list_owner_id(), (std::vector<std::int64_t>{600}));

  // The user reloads the page: the first page comes again, all duplicates, and the harvest pauses.
  config().setting.stop_after_duplicate_count = 20;
  spider._refresh_page();
  ASSERT_TRUE(testing::eventually([&] { return spider.suspended(); }, 60s));
  EXPECT_TRUE(sink->contains("达到设定的停止阈值20,若需要继续请点击'开始下载'"));
  EXPECT_EQ(count_talk("", 1001) + count_qa("", 1001), 45);
  // The attachments seen again are found on disk under the browser's names and not fetched twice.
  EXPECT_EQ(sink->count("文件 data's \"v2\".zip 已存在, 跳过下载"), 1);
  EXPECT_EQ(sink->count("文件 报告.PDF 已存在, 跳过下载"), 1);
  EXPECT_EQ(downloaded(), expected);

  auto passes = sink->count("开启新一轮数据下载");
  spider.resume();
  EXPECT_TRUE(testing::eventually([&] { return sink->count("开启新一轮数据下载") > passes; }, 60s));

  auto driver = std::dynamic_pointer_cast<WebDriver>(spider.browser());
  ASSERT_TRUE(driver);
  int port = driver->port();
  driver.reset();
  spider.stop();
  EXPECT_EQ(spider.browser(), nullptr);
  worker.join();
  EXPECT_FALSE(port_listens(port));  // the driver has ended
  EXPECT_EQ(sink->count("退出浏览器"), 1);
}

TEST_F(SessionE2E, ClosingTheWindowEndsTheSession) {
  Spider spider(sink);
  std::thread worker([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
  ASSERT_TRUE(testing::eventually([&] { return sink->contains("开启新一轮数据下载"); }, 120s));
  auto driver = std::dynamic_pointer_cast<WebDriver>(spider.browser());
  ASSERT_TRUE(driver);
  int port = driver->port();
  close_browser_window(*driver);
  driver.reset();

  worker.join();  // the next scroll fails and the session ends by itself
  EXPECT_EQ(spider.browser(), nullptr);
  EXPECT_FALSE(port_listens(port));
  bool logged = false;
  for (auto& [level, text] : sink->records())
    logged |= level == spdlog::level::err && text.rfind("浏览器会话异常结束", 0) == 0;
  EXPECT_TRUE(logged);

  // The profile is free again: a new session starts on it.
  config().setting.time_login_wait = 0;
  std::thread again([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
  EXPECT_TRUE(testing::eventually([&] { return spider.browser() != nullptr; }, 120s));
  spider.stop();
  again.join();
  EXPECT_EQ(spider.browser(), nullptr);
}

TEST_F(SessionE2E, AProfileInUseIsNamed) {
  fs::path profile = fs::absolute(config().browser_cache_dir());
  fs::create_directories(profile);
  SessionOptions options{config().chrome_binary(), config().chrome_driver(), profile, config().download_dir()};
  WebDriver first(options);
  try {
    WebDriver second(options);
    FAIL() << "a second browser started on the same profile";
  } catch (const DriverError& e) {
    EXPECT_NE(std::string(e.what()).find("浏览器配置目录 " + profile.string() + " 正被另一个浏览器使用"),
              std::string::npos)
        << e.what();
  }
  first.quit();
}

// The planet's topic pages 2 to 4 are refused: with code 1059, then HTTP 429, then HTTP 500.
class ThrottledE2E : public SessionE2E {
 protected:
  std::vector<std::string> site_options() const override {
    return {"--plain", "--fail-requests", "2-4", "--fail-mode", "code,429,500"};
  }
};

TEST_F(ThrottledE2E, AHarvestThroughAThrottleWindowStoresEveryTopic) {
  Spider spider(sink);
  SpiderTestPeer::set_backoff_base(spider, 300ms);
  std::thread worker([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
  bool done = testing::eventually([&] { return topics(1001) == 45 && sink->contains("没有更多内容需要下载"); }, 300s);
  spider.stop();
  worker.join();
  ASSERT_TRUE(done) << "topics " << topics(1001) << all_lines();

  const std::string page = site->api_base() + "v2/groups/1001/topics?count=20&end_time=";
  std::vector<std::string> codes;
  // From the first refusal until the refused page is saved, the end of the planet is never announced.
  bool refused = false, ended_while_refused = false;
  for (const auto& [level, text] : sink->records()) {
    if (level == spdlog::level::warn && text.rfind("接口 " + page, 0) == 0) {
      codes.push_back(text.substr(text.find("代码 ")));
      refused = true;
    }
    if (text.rfind("成功保存了", 0) == 0) refused = false;
    ended_while_refused |= refused && text == "没有更多内容需要下载";
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"代码 1059, 可能已被限流, 稍后重新请求",
                                             "代码 HTTP 429, 可能已被限流, 稍后重新请求",
                                             "代码 HTTP 500, 可能已被限流, 稍后重新请求"}))
      << all_lines();
  EXPECT_FALSE(ended_while_refused) << all_lines();
  // Every page came in the end, one after another: the planet is complete.
  EXPECT_EQ(load_coverage(1001).size(), 1u);
  EXPECT_TRUE(load_coverage(1001)[0]["oldest"].is_null());
  EXPECT_EQ(sink->count("星球 1001 已完整下载, 已完整保存 2024-03-03 至 2024-03-05"), 1);
}

// Where the killed application ran. A desktop session names its session bus in the environment, and Chromium
// then rewrites its process title: the browser's command line reads as one string, its last switch the profile's
// path. Without one (a bare X server) the command line keeps its separate arguments.
struct KilledLayout {
  const char* name;
  const char* session_bus;  // DBUS_SESSION_BUS_ADDRESS, or none; "disable:" keeps the browser from using it
  bool one_string_title;
};
void PrintTo(const KilledLayout& layout, std::ostream* out) {
  *out << layout.name;
}

// A planet of 300 topics, harvested by an application that is killed half-way.
class KilledE2E : public SessionE2E, public ::testing::WithParamInterface<KilledLayout> {
 protected:
  std::vector<std::string> site_options() const override { return {"--plain", "--topics", "300"}; }
  void SetUp() override {
    if (const char* bus = std::getenv(kBus)) saved_bus = bus;
    if (GetParam().session_bus)
      setenv(kBus, GetParam().session_bus, 1);
    else
      unsetenv(kBus);
    SessionE2E::SetUp();
  }
  void TearDown() override {
    SessionE2E::TearDown();
    if (saved_bus)
      setenv(kBus, saved_bus->c_str(), 1);
    else
      unsetenv(kBus);
  }
  // The browser that holds the profile, as its lock names it ("<host>-<pid>").
  static pid_t lock_holder(const fs::path& profile) {
    std::string target = fs::read_symlink(profile / "SingletonLock").string();
    return static_cast<pid_t>(std::stol(target.substr(target.rfind('-') + 1)));
  }

  static constexpr const char* kBus = "DBUS_SESSION_BUS_ADDRESS";
  std::optional<std::string> saved_bus;
};

TEST_P(KilledE2E, AHarvestKilledHalfWayIsCompletedByTheNextOne) {
  const fs::path profile = fs::absolute(config().browser_cache_dir());
  ASSERT_EQ(profile.string().find("chrom"), std::string::npos) << profile;
  std::vector<std::string> args = {(testing::build_dir() / "tests/harvest_runner").string(), application_dir().string(),
                                   std::to_string(config().db_port), site->planet_link("1001"),
                                   (config().download_dir() / "1001").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t runner = -1;
  ASSERT_EQ(posix_spawn(&runner, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  bool half = testing::eventually([&] { return topics(1001) >= 100; }, 180s);
  kill(runner, SIGKILL);
  int status = 0;
  waitpid(runner, &status, 0);
  ASSERT_TRUE(half) << "topics " << topics(1001);
  ASSERT_LT(topics(1001), 300);
  // Its browser lives on and holds the profile, its command line as this layout shows it.
  ASSERT_TRUE(profile_in_use(profile));
  const pid_t browser = lock_holder(profile);
  auto browser_args = process_arguments(browser);
  ASSERT_FALSE(browser_args.empty());
  EXPECT_EQ(browser_args.size() == 1, GetParam().one_string_title) << ::testing::PrintToString(browser_args);
  EXPECT_TRUE(browser_args.back().ends_with("--user-data-dir=" + profile.string()))
      << ::testing::PrintToString(browser_args);

  config().setting.stop_after_duplicate_count = 20;
  Spider spider(sink);
  std::thread worker([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
  bool complete = testing::eventually([&] { return spider.suspended(); }, 300s);
  spider.stop();
  worker.join();
  ASSERT_TRUE(complete) << "topics " << topics(1001) << all_lines();
  auto lines = sink->messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.rfind("已结束上次运行遗留的浏览器 (pid ", 0) == 0; }),
            1)
      << all_lines();
  EXPECT_EQ(sink->count("已结束上次运行遗留的浏览器 (pid " + std::to_string(browser) + ")"), 1) << all_lines();
  EXPECT_FALSE(process_running(browser));
  // The first page was all duplicates, but the stretch below the killed run's last page was missing: the harvest
  // went on, filled it, and only then paused for the duplicates.
  EXPECT_EQ(topics(1001), 300);
  EXPECT_TRUE(sink->contains("下方还有缺口 … — "));
  EXPECT_EQ(sink->count("星球 1001 已完整下载, 已完整保存 2024-02-22 至 2024-03-05"), 1);
  EXPECT_TRUE(sink->contains("达到设定的停止阈值20"));
  EXPECT_EQ(describe_coverage(spans_from_json(load_coverage(1001)), oldest_topic_time(1001)),
            "已完整保存 2024-02-22 至 2024-03-05");
  EXPECT_FALSE(profile_in_use(profile));
}

INSTANTIATE_TEST_SUITE_P(Layouts, KilledE2E,
                         ::testing::Values(KilledLayout{"BareXServer", nullptr, false},
                                           KilledLayout{"DesktopSessionBus", "disable:", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Attachments of 3 MiB sent at 1 MiB a second, saved into a planet folder on a small file system.
class FullDiskE2E : public SessionE2E {
 protected:
  std::vector<std::string> site_options() const override {
    return {"--file-bytes", std::to_string(3 << 20), "--file-rate", std::to_string(1 << 20)};
  }
};

TEST_F(FullDiskE2E, AnAttachmentTheDiskHasNoRoomForIsADiskFullError) {
  const fs::path planet_dir = config().download_dir() / "1001";
  testing::SmallDisk disk(planet_dir, 8 << 20);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  Spider spider(sink);
  SpiderTestPeer::set_download_dir(spider, planet_dir);
  spider._attach_browser(spider._init_browser());
  spider.browser()->get(site->planet_link("1001"));
  const std::string name = "报告.PDF";  // the attachment of the first page's second topic; its size is not told
  const Json topic = {{"type", "talk"}, {"talk", {{"files", {{{"name", name}}}}}}};
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          spider.browser()->find_element_by_xpath("//div[@class='file-name' and text()=" + xpath_literal(name) + "]");
          return true;
        } catch (const NoSuchElementError&) {
          return false;
        }
      },
      120s));

  auto fetched = [&] {  // how often the browser asked the site for the attachment
    Json stats = Json::parse(http_get(site->api_base() + "_stats"));
    return stats.value("/files/" + name, 0);
  };

  struct Case {
    const char* what;
    std::uintmax_t left;  // bytes left free
    int fetches;          // by the browser, so far
  } cases[] = {
      {"a full disk: the browser is not asked", 0, 0},
      {"room for part of it: the browser starts the download and gives it up", 2 << 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk.fill(c.left);
    try {
      spider._download_files({topic});
      ADD_FAILURE() << "no DiskFullError" << all_lines();
    } catch (const DiskFullError& e) {
      EXPECT_NE(e.detail().find(name), std::string::npos) << e.detail();
    }
    EXPECT_EQ(fetched(), c.fetches);
    EXPECT_EQ(disk.listing(planet_dir), std::vector<std::string>{});
    disk.free_up();
  }
  EXPECT_FALSE(sink->contains("再试一次")) << all_lines();
  EXPECT_FALSE(sink->contains("请手动下载")) << all_lines();

  // With room again the same attachment is saved whole.
  spider._download_files({topic});
  EXPECT_EQ(disk.listing(planet_dir), std::vector<std::string>{name});
  EXPECT_EQ(fs::file_size(planet_dir / name), std::uintmax_t(3 << 20));
  spider._quit_browser();
}

// The workspace's pictures on a small file system that is full when the harvest of the planet begins.
class FullDiskHarvestE2E : public SessionE2E {
 protected:
  // Every picture of a talk or a q&a of the planet, with the time of its topic.
  static std::vector<std::pair<std::int64_t, Image>> pictures() {
    std::vector<std::pair<std::int64_t, Image>> all;
    for (const auto& t : search_talk("", 0, 0, 1001).to_vector())
      for (auto& i : t.images()) all.emplace_back(t.create_time.toMSecsSinceEpoch(), i);
    for (const auto& q : search_qa("", 0, 0, 1001).to_vector())
      for (auto& i : q.images()) all.emplace_back(q.create_time.toMSecsSinceEpoch(), i);
    return all;
  }
  static bool whole(const Image& image) {
    BaseStorage storage;
    for (const auto& f : {image.thumbnail_file(), image.large_file(), image.original_file()})
      if (!storage.is_whole_picture(f)) return false;
    return true;
  }
  // The pictures of topics the coverage counts as stored whole that are not on the disk whole.
  static int covered_but_missing() {
    const Spans covered = spans_from_json(load_coverage(1001));
    int missing = 0;
    for (const auto& [time, image] : pictures())
      if (span_at(covered, time) && !whole(image)) ++missing;
    return missing;
  }
};

TEST_F(FullDiskHarvestE2E, AFullDiskPausesWithABoxAndTheHarvestResumedLeavesEveryPictureWhole) {
  testing::SmallDisk disk(config().images_dir(), 32 << 20);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  // Full as the first page's pictures are fetched.
  disk.fill();
  Spider spider(sink);
  std::thread worker([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
  struct Join {
    Spider& spider;
    std::thread& worker;
    ~Join() {
      spider.stop();
      worker.join();
    }
  } join{spider, worker};

  ASSERT_TRUE(testing::eventually([&] { return spider.disk_full_pauses() > 0; }, 120s)) << all_lines();
  EXPECT_TRUE(spider.suspended());
  EXPECT_TRUE(sink->contains("磁盘空间不足，请清理磁盘后再试, 下载已暂停"));
  // The harvest waits: what it has counted as covered has every picture whole, and the planet is not complete.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(spider.disk_full_pauses(), 1) << "the box is shown once";
  EXPECT_EQ(covered_but_missing(), 0);
  EXPECT_FALSE(sink->contains("已完整下载")) << all_lines();
  // No empty or cut-short picture stands under its final name.
  for (const auto& [time, image] : pictures())
    for (const auto& f : {image.thumbnail_file(), image.large_file(), image.original_file()})
      if (fs::exists(f)) {
        EXPECT_TRUE(BaseStorage().is_whole_picture(f)) << f;
      }

  disk.free_up();
  spider.resume();
  ASSERT_TRUE(testing::eventually([&] { return sink->contains("星球 1001 已完整下载"); }, 300s)) << all_lines();
  EXPECT_EQ(topics(1001), 45);
  const auto all = pictures();
  EXPECT_GT(all.size(), 40u);
  for (const auto& [time, image] : all) EXPECT_TRUE(whole(image)) << image.image_id;
  EXPECT_EQ(covered_but_missing(), 0);
  EXPECT_FALSE(sink->contains("处理接口")) << all_lines();
}

class EditedE2E : public SessionE2E {
 protected:
  std::vector<std::string> site_options() const override { return {"--plain"}; }
  // One whole harvest of the planet, down to its end.
  void harvest() {
    Spider spider(sink);
    auto ends = sink->count("没有更多内容需要下载");
    std::thread worker([&] { spider.start(site->planet_link("1001"), config().download_dir() / "1001"); });
    bool done = testing::eventually([&] { return sink->count("没有更多内容需要下载") > ends; }, 300s);
    spider.stop();
    worker.join();
    ASSERT_TRUE(done) << all_lines();
  }
};

TEST_F(EditedE2E, EditsAndLateCommentsReachTheArchiveAndTheOldVersionsAreKept) {
  constexpr std::int64_t base = 214411111182181000;  // the fake site's first topic id; ids go up by 7
  ASSERT_NO_FATAL_FAILURE(harvest());
  ASSERT_EQ(topics(1001), 45);
  EXPECT_EQ(count_talk("已编辑", 1001), 0);

  // Between the two harvests topics 1, 11, 21... are edited, 6, 16, 26... get a comment, and all are read again.
  http_get(site->api_base() + "_edition?n=2");
  ASSERT_NO_FATAL_FAILURE(harvest());
  EXPECT_EQ(topics(1001), 45);
  EXPECT_GE(sink->count("成功保存了20条数据, 其中有20条重复"), 2);  // still duplicates

  EXPECT_EQ(count_talk("已编辑", 1001), 5);  // the new versions are what search finds
  auto edited = topic_history(TALK_COLLECTION, base + 11 * 7);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0]["talk"]["text"], "主题 11");
  auto commented = find_talk(base + 16 * 7);
  ASSERT_TRUE(commented);
  ASSERT_EQ(commented->comments().size(), 1u);
  EXPECT_EQ(commented->comments()[0].text, "新评论 16");
  ASSERT_EQ(topic_history(TALK_COLLECTION, base + 16 * 7).size(), 1u);
  EXPECT_TRUE(topic_history(TALK_COLLECTION, base + 16 * 7)[0]["show_comments"].empty());
  // Read once more, nothing else: refreshed in place, no earlier version kept.
  EXPECT_TRUE(topic_history(TALK_COLLECTION, base + 12 * 7).empty());
  EXPECT_EQ(find_talk(base + 12 * 7)->reading_count, 121);
}

}  // namespace
}  // namespace tarnwick
