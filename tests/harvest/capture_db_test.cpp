// Topic capture with our database server: saving, duplicate counting and the pause it triggers, the planet
// checks, follow-up order and settings, and the profiles of q&a people.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "db/bson_codec.h"
#include "db/repository.h"
#include "db/schemas.h"
#include "harvest/httpclient.h"
#include "harvest/spider.h"
#include "harvest_testing.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_result;
using testing::loaded;
using testing::log_entry;
using testing::topics_body;

// Doubles near this value lie 32 apart and it is 8 past a multiple of 32, so an id that went
// through a double would come back as 214411111182181504 and the exact lookups below would fail.
constexpr std::int64_t kBigId = 214411111182181512;  // beyond 2**53

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }

  // The tests mostly call the spider's inner steps without start(), so the browser, the group id
  // and the download folder are put in place here. The waits are set to 0 to keep the tests quick.
  void SetUp() override {
    db_->clear();
    saved_setting_ = config().setting;
    config().general_sleep_second = 0;
    config().idle_sleep_second = 0;
    config().setting.time_wait_scratch = 0;
    config().setting.time_login_wait = 0;
    // Images left by an earlier test could otherwise satisfy the checks that a file exists.
    fs::remove_all(config().images_dir());
    spider._attach_browser(session);
    // The same group that topic_url() and talk() use by default. Topics of another group have to
    // name it.
    SpiderTestPeer::set_group_id(spider, "123");
    SpiderTestPeer::set_download_dir(spider, config().download_dir() / "123");
  }
  // config() outlives the test. The setting comes back from its saved copy; the two sleeps and the
  // time-out are put back to fixed numbers, so a test may change these without saving them, but
  // has to restore any other field itself.
  void TearDown() override {
    config().setting = saved_setting_;
    config().general_sleep_second = 3;
    config().idle_sleep_second = 10;
    config().http_timeout = 5;
  }

  std::string topic_url(const std::string& group = "123") const {
    return config().api_url + "v2/groups/" + group + "/topics?count=20";
  }
  // Scripts one reply in two halves joined by the request id: the log entry returned here
  // announces it, and the fake session hands out the body when asked for that id. A second reply
  // with the same id would replace the first body, so each reply in a test needs its own. The
  // lambda holds a copy of the body because it runs after this call has returned.
  Json reply(const std::string& url, const std::string& id, const Json& topics) {
    Json body = topics_body(topics);
    session->bodies[id] = [body] { return body_result(body); };
    return log_entry("Network.responseReceived", "XHR", url, id);
  }
  // Without an avatar the URL is an empty string, not a missing key.
  Json user(std::int64_t id, const std::string& name, bool avatar = true) {
    return Json{{"user_id", id},
                {"name", name},
                {"alias", name + "的别名"},
                {"avatar_url", avatar ? server.url("/avatar/" + std::to_string(id)) : ""},
                {"location", "上海"},
                {"description", "简介"}};
  }
  // Each size has its own path, such as /img/100/large, so the server's request count tells
  // exactly which image and size were fetched.
  Json image(std::int64_t id) {
    Json o = {{"image_id", id}, {"type", "jpg"}};
    for (const char* size : {"thumbnail", "large", "original"})
      o[size] = {{"url", server.url("/img/" + std::to_string(id) + "/" + size)}};
    return o;
  }
  // The topic's own image takes the topic id and the comment's image the next number: talk(100)
  // refers to images 100 and 101. This lets a test tell the two kinds of download apart, but talks
  // with neighbouring ids share an image number.
  Json talk(std::int64_t id, std::int64_t group = 123) {
    return Json{{"topic_id", id},
                {"group", {{"group_id", group}}},
                {"type", "talk"},
                {"talk", {{"owner", {{"user_id", 9}, {"name", "星主"}}}, {"text", "主题"}, {"images", {image(id)}}}},
                {"show_comments", {{{"owner", {{"name", "评论者"}}}, {"text", "评论"}, {"images", {image(id + 1)}}}}},
                {"create_time", "2024-03-05T14:22:10.123+0800"}};
  }
  // The person asked appears twice, as questionee and as owner of the answer.
  Json qa(std::int64_t id, const Json& asker, const Json& asked) {
    return Json{{"topic_id", id},
                {"group", {{"group_id", 123}}},
                {"type", "q&a"},
                {"question", {{"owner", asker}, {"questionee", asked}, {"text", "问题"}}},
                {"answer", {{"owner", asked}, {"text", "回答"}}},
                {"create_time", "2024-03-05T15:22:10.123+0800"}};
  }
  // Topics with ids first to first + 19. Images and comments are removed so that repeated passes
  // only save and count, with nothing to download.
  Json twenty_talks(std::int64_t first) {
    Json list = Json::array();
    for (int i = 0; i < 20; ++i) {
      Json t = talk(first + i);
      t["talk"].erase("images");
      t.erase("show_comments");
      list.push_back(t);
    }
    return list;
  }

  // n talks of the planet's timeline from the first, an hour apart, the newest first.
  Json timeline(int first, int n) {
    Json list = Json::array();
    for (int i = first; i < first + n; ++i) {
      Json t = talk(5000 + i);
      t["talk"].erase("images");
      t.erase("show_comments");
      t["create_time"] = created(i);
      list.push_back(t);
    }
    return list;
  }
  // The creation time of the ith talk of the timeline (UTC), as the API writes it.
  static std::string created(int i) {
    return QDateTime::fromMSecsSinceEpoch(1709650800000 - i * 3600000LL, QTimeZone::utc())
        .toString(Qt::ISODateWithMs)
        .toStdString();
  }
  std::string page_url(int after) const { return topic_url() + "&end_time=" + created(after); }

  // The loop on a thread of its own until the scripted page closes; returns once it has paused (or after 30 s).
  std::thread run_loop() {
    std::thread worker([&] {
      try {
        spider._scratch();
      } catch (const DriverError&) {
      }
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!spider.suspended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return worker;
  }

  static testing::TestDatabase* db_;
  Setting saved_setting_;
  // The test keeps its own reference to the sink and the session it gives the spider, so it can
  // script the one and read both while the spider runs.
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<testing::FakeSession> session = std::make_shared<testing::FakeSession>();
  // The factory hands out the same fake session at each call, so a session opened by start() is
  // still the one the test scripts.
  Spider spider{sink, [this](const SessionOptions&) { return session; }};
  std::map<std::string, int> status;  // path -> status other than 200; 0: silent
  // Declared last so that it is destroyed first: its destructor joins the threads whose handler
  // reads status, which must still exist then.
  testing::LoopbackServer server{[this](const testing::HttpRequest& r) -> std::optional<std::string> {
    auto it = status.find(r.path);
    if (it != status.end() && it->second == 0) return std::nullopt;
    return testing::LoopbackServer::response(it == status.end() ? 200 : it->second, "bytes of " + r.path);
  }};
};
testing::TestDatabase* CaptureTest::db_ = nullptr;

TEST_F(CaptureTest, SavesTopicsThenFollowsUpInOrder) {
  Json asker = user(501, "提问者");
  Json asked = user(600, "星主");
  Json topics = Json::array({talk(kBigId), qa(kBigId + 7, asker, asked)});
  EXPECT_EQ(spider._process_events(loaded({reply(topic_url(), "r1", topics)})), 2);

  EXPECT_EQ(count_talk(""), 1);
  EXPECT_EQ(count_qa(""), 1);
  ASSERT_TRUE(find_talk(kBigId).has_value());  // the 64-bit id is kept exactly
  EXPECT_TRUE(find_qa(kBigId + 7).has_value());
  // Two topics where twenty were asked for: the whole planet, complete once what they mention is downloaded.
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"成功保存了2条数据, 其中有0条重复", "开始下载帖子的图片",
                                                        "开始下载帖子的附件", "开始下载帖子里的用户信息",
                                                        "星球 123 已完整下载, 已完整保存 2024-03-05 至 2024-03-05"}));
  for (const char* size : {"thumbnail.jpg", "large.jpg", "original.jpg"})
    EXPECT_TRUE(fs::exists(config().images_dir() / std::to_string(kBigId) / size)) << size;
  EXPECT_EQ(server.count("/img/" + std::to_string(kBigId + 1) + "/large"), 0);  // comment images are off by default

  // The people of the q&a, with their avatars; only the one asked is an owner.
  ASSERT_TRUE(account_exist(501));
  ASSERT_TRUE(account_exist(600));
  EXPECT_EQ(server.count("/avatar/501"), 1);

  // The same reply again: all duplicates, counted, nothing fetched again.
  spider._process_events(loaded({reply(topic_url(), "r2", topics)}));
  EXPECT_EQ(sink->count("成功保存了2条数据, 其中有2条重复"), 1);
  EXPECT_EQ(spider.duplicated_saved_topics(), 2);
  EXPECT_EQ(server.count("/avatar/501"), 1);
  EXPECT_EQ(server.count("/img/" + std::to_string(kBigId) + "/large"), 1);
  EXPECT_EQ(count_talk(""), 1);
}

TEST_F(CaptureTest, FollowUpSettingsAreReadPerEntry) {
  config().setting.skip_download_images = true;
  config().setting.skip_download_images_in_comments = false;
  config().setting.skip_download_files = true;
  // A hashtag's list: no coverage line among the follow-ups.
  spider._process_events(
      loaded({reply(config().api_url + "v2/hashtags/9/topics?count=20", "r1", Json::array({talk(100)}))}));
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"成功保存了1条数据, 其中有0条重复", "开始下载帖子评论中的图片",
                                                        "开始下载帖子里的用户信息"}));
  EXPECT_EQ(server.count("/img/100/large"), 0);
  EXPECT_EQ(server.count("/img/101/large"), 1);
}

// Both topics belong to group 456 while the spider is set to 123. The first reply's URL names the
// foreign group and is turned away with an error; the hashtag URL names no group, so its topic is
// saved.
TEST_F(CaptureTest, AnotherPlanetIsNotSavedButHashtagsAre) {
  spider._process_events(
      loaded({reply(topic_url("456"), "g", Json::array({talk(200, 456)})),
              reply(config().api_url + "v2/hashtags/77/topics?count=20", "h", Json::array({talk(300, 456)}))}));
  EXPECT_EQ(
      sink->count("监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'", spdlog::level::err),
      1);
  EXPECT_FALSE(find_talk(200).has_value());
  EXPECT_TRUE(find_talk(300).has_value());
}

TEST_F(CaptureTest, ProfilesOfQaPeople) {
  Json asker = user(501, "提问者");
  Json silent = user(502, "无头像", false);
  Json asked = user(600, "星主");
  // 501 is stored first as an asker; seen later as the one asked, it is not fetched again and stays no owner.
  spider._download_accounts({qa(1, asker, asked), qa(2, silent, asker), Json{{"type", "talk"}}, Json{{"type", "x"}}});
  EXPECT_TRUE(account_exist(501));
  EXPECT_TRUE(account_exist(600));
  // The empty avatar URL leaves 502 without an account, but does not stop the rest of the call.
  EXPECT_FALSE(account_exist(502));
  EXPECT_EQ(server.count("/avatar/501"), 1);
  EXPECT_EQ(list_owner_id(), (std::vector<std::int64_t>{600}));

  // A time-out costs that topic's profiles only.
  config().http_timeout = 1;
  status["/avatar/701"] = 0;
  // The asker is handled before the person asked: 701 times out first, so 702 of the same topic is
  // never stored, while the next topic still brings in 703.
  spider._download_accounts({qa(3, user(701, "慢"), user(702, "甲")), qa(4, user(703, "乙"), user(600, "星主"))});
  EXPECT_EQ(sink->count("下载用户信息超时", spdlog::level::warn), 1);
  EXPECT_FALSE(account_exist(702));
  EXPECT_TRUE(account_exist(703));

  // An error status escapes.
  status["/avatar/704"] = 404;
  // Person 600 is already stored, so the avatar of 704 is the one request left that can fail.
  EXPECT_THROW(spider._download_accounts({qa(5, user(704, "丙"), asked)}), HttpRequestException);
}

// Saving comes before the follow-up steps, so a missing attachment link cannot undo it. The
// failure ends the remaining steps of that reply only.
TEST_F(CaptureTest, AFailingFollowUpKeepsTheSaveAndSkipsTheRest) {
  Json t = talk(400);
  // The session has no elements scripted, so looking for this file's link throws
  // NoSuchElementError.
  t["talk"]["files"] = {{{"name", "gone.pdf"}}};
  Json asked = user(600, "星主");
  Json topics = Json::array({t, qa(401, user(501, "提问者"), asked)});
  Json later = reply(topic_url(), "later", Json::array({talk(402)}));
  EXPECT_NO_THROW(spider._process_events(loaded({reply(topic_url(), "r", topics), later})));
  EXPECT_TRUE(find_talk(400).has_value());
  EXPECT_FALSE(account_exist(600));  // the profiles come after the attachments
  EXPECT_TRUE(sink->contains("处理接口 " + topic_url() + " 的响应失败\n"));
  EXPECT_TRUE(sink->contains("gone.pdf 文件链接无法用"));
  EXPECT_TRUE(find_talk(402).has_value());  // the next reply of the batch is still handled
}

// The page asks for the sticky topics and the first page at once; their replies reach the log in either order,
// in one batch or in two. The pinned topic's attachment, which the page does not show, is pinned either way.
TEST_F(CaptureTest, ThePinnedAttachmentIsPinnedWhicheverReplyComesFirst) {
  const std::string sticky_url = config().api_url + "v2/groups/123/topics/sticky";
  const fs::path dir = config().download_dir() / "123";
  // The fake session compares xpaths as whole strings, so this text must equal the one the spider
  // builds, character for character.
  const std::string link = "//div[text()='report.pdf' and (@class='file-name' or @class='name')]";
  session->elements[link] = "link";
  session->elements["//div[contains(@class, 'download') and text()='下载']"] = "button";
  // Plays the browser's download: the file appears only once the button is clicked, and the
  // temporary stream closes it within the same statement. The lambda refers to dir, a local, so no
  // click may come after the test body ends.
  session->on_click = [&](const std::string& element) {
    if (element == "button") std::ofstream(dir / "report.pdf") << "content";
  };
  struct Case {
    const char* what;
    bool split;  // the sticky reply in the next batch
  } cases[] = {{"one batch", false}, {"next batch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same spider and sink. Database and folder are emptied so the second case
    // again saves three new topics, and the folder is made anew because ofstream does not create
    // one.
    db_->clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    Json pinned = talk(500);
    pinned["sticky"] = true;
    pinned["talk"]["files"] = {{{"name", "置顶资料.pdf"}}};
    Json shown = talk(501);
    shown["talk"]["files"] = {{{"name", "report.pdf"}}};
    Json page = reply(topic_url(), std::string("page.") + c.what,
                      Json::array({pinned, shown, qa(502, user(501, "提问者"), user(600, "星主"))}));
    Json sticky = reply(sticky_url, std::string("sticky.") + c.what, Json::array({pinned}));
    // The sink still holds the first case's messages, so the warning is counted as a difference: 0
    // to 1, then 1 to 2.
    auto before = sink->count("置顶帖附件 置顶资料.pdf 无法自动下载, 请手动下载", spdlog::level::warn);
    if (c.split) {
      spider._process_events(loaded({page}));
      spider._process_events(loaded({sticky}));
    } else {
      spider._process_events(loaded({page, sticky}));
    }
    EXPECT_EQ(sink->count("置顶帖附件 置顶资料.pdf 无法自动下载, 请手动下载", spdlog::level::warn), before + 1);
    EXPECT_EQ(spider.sticky_files(), std::vector<std::string>{"置顶资料.pdf"});
    // The pinned topic is in both replies but is stored once, next to the shown one. The q&a is
    // counted elsewhere.
    EXPECT_EQ(count_talk(""), 2);
    EXPECT_TRUE(fs::exists(dir / "report.pdf"));  // the attachments after it are downloaded
    EXPECT_TRUE(account_exist(600));              // and the page's profiles stored
    EXPECT_FALSE(sink->contains("的响应失败"));
  }
  // In one batch the sticky reply is handled first.
  auto lines = sink->messages();
  // std::find stops at the first match, which belongs to the one-batch case because that ran
  // first. There the page stood before the sticky reply, so this order shows that the spider
  // rearranged them.
  auto sticky_line = std::find(lines.begin(), lines.end(), "发现置顶帖的附件 ['置顶资料.pdf']");
  auto first_save = std::find(lines.begin(), lines.end(), "成功保存了3条数据, 其中有0条重复");
  EXPECT_LT(sticky_line - lines.begin(), first_save - lines.begin());
}

TEST_F(CaptureTest, DuplicateThresholdPausesTheLoop) {
  save_coverage(123, Json::parse(R"([{"oldest": null, "newest": 1900000000000}])"));  // nothing left to fill
  config().setting.stop_after_duplicate_count = 40;
  config().general_sleep_second = 1;
  Json topics = twenty_talks(1000);
  for (int i = 0; i < 4; ++i) {
    session->heights.push_back(100 * (i + 1));
    session->batches.push_back(loaded({reply(topic_url(), "p" + std::to_string(i), topics)}));
  }
  std::thread worker = run_loop();
  ASSERT_TRUE(spider.suspended()) << ::testing::PrintToString(sink->messages());
  EXPECT_EQ(spider.duplicated_saved_topics(), 40);  // passes 2 and 3 duplicated all 20
  EXPECT_EQ(sink->count("暂停, 因累计重复下载40条数据, 达到设定的停止阈值40,若需要继续请点击'开始下载'"), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session->count("log performance"), 3);  // paused: no further pass

  spider.resume();
  EXPECT_EQ(spider.duplicated_saved_topics(), 0);
  worker.join();  // pass 4 duplicates 20 more (below the threshold again), then the page closes
  EXPECT_EQ(session->count("log performance"), 4);
  EXPECT_EQ(spider.duplicated_saved_topics(), 20);
  EXPECT_FALSE(spider.suspended());
}

// The first reply saves ids 2000 to 2019 and the second repeats them, giving 20 duplicates. Unlike
// resume(), start() must leave that number alone.
TEST_F(CaptureTest, ANewSessionKeepsTheDuplicateCount) {
  Json topics = twenty_talks(2000);
  spider._process_events(loaded({reply(topic_url(), "a", topics), reply(topic_url(), "b", topics)}));
  EXPECT_EQ(spider.duplicated_saved_topics(), 20);
  // With no height to hand out, the browser counts as closed at the first scroll.
  session->heights = {};
  spider.start("https://wx.zsxq.com/group/123");
  EXPECT_EQ(spider.duplicated_saved_topics(), 20);
}

TEST_F(CaptureTest, ACoverageWriteNeverReplacesANewerOne) {
  const Json older = Json::parse(R"([{"oldest": 10, "newest": 20}])");
  const Json newer = Json::parse(R"([{"oldest": null, "newest": 20}])");
  save_coverage(7, older);  // a record without a version yields to any
  record_coverage(7, newer, 200, true);
  EXPECT_EQ(load_coverage(7), newer);
  record_coverage(7, older, 100, true);  // arrives late: changes nothing, and is no error
  record_coverage(7, older, 200, true);
  EXPECT_EQ(load_coverage(7), newer);
  // A write sent without waiting leaves the connection usable; the answered one after it decides.
  record_coverage(7, older, 300, false);
  record_coverage(7, newer, 400, true);
  EXPECT_EQ(load_coverage(7), newer);
  EXPECT_EQ(load_coverage(8), Json::array());
}

TEST_F(CaptureTest, CoverageIsRecordedPageByPageAndSurvivesTheSession) {
  // The harvest sends each page's coverage without waiting for the answer; what a reader sees once those writes
  // are through is what the session confirms when it ends.
  auto coverage = [](Spider& s) {
    s._confirm_coverage();
    return load_coverage(123);
  };
  // First session: two pages, then it ends (the application killed).
  spider._process_events(loaded({reply(topic_url(), "a", timeline(0, 20))}));
  EXPECT_EQ(coverage(spider), Json::parse(R"([{"oldest": 1709582400000, "newest": 1709650800000}])"));
  spider._process_events(loaded({reply(page_url(19), "b", timeline(20, 20))}));
  EXPECT_EQ(coverage(spider), Json::parse(R"([{"oldest": 1709510400000, "newest": 1709650800000}])"));
  // A hashtag list and a filtered view of the planet say nothing about its timeline.
  spider._process_events(loaded({reply(config().api_url + "v2/hashtags/9/topics?count=20", "h", timeline(50, 3)),
                                 reply(topic_url() + "&scope=digests", "d", timeline(60, 3))}));
  EXPECT_EQ(coverage(spider).size(), 1u);

  // A second session starts at the top again; a page of it is missing (it fails), so what comes after it stands
  // apart until a later pass joins them.
  // Its log lines reach the sink through the first one's handler.
  Spider second{nullptr, [this](const SessionOptions&) { return session; }};
  second._attach_browser(session);
  SpiderTestPeer::set_group_id(second, "123");
  config().setting.skip_download_files = true;
  second._process_events(loaded({reply(topic_url(), "c", timeline(0, 20))}));
  second._process_events(loaded({reply(page_url(59), "e", timeline(60, 20))}));
  EXPECT_EQ(coverage(second).size(), 2u);
  second._process_events(loaded({reply(page_url(79), "f", timeline(80, 5))}));  // the end of the timeline
  EXPECT_EQ(coverage(second).size(), 2u);
  EXPECT_FALSE(sink->contains("已完整下载"));
  // The missing page arrives on a later pass from the top: the hole is filled and the planet is complete, told
  // with the planet's name and both ends of what is stored.
  add_planet_link(PlanetLink("测试星球", "https://wx.zsxq.com/group/123"));
  second._process_events(loaded({reply(topic_url(), "g", timeline(0, 20))}));
  second._process_events(loaded({reply(page_url(19), "i", timeline(20, 20))}));
  second._process_events(loaded({reply(page_url(39), "j", timeline(40, 20))}));
  EXPECT_EQ(coverage(second), Json::parse(R"([{"oldest": null, "newest": 1709650800000}])"));
  EXPECT_EQ(sink->count("缺口 2024-03-03 — 2024-03-04 已补齐"), 1);
  EXPECT_EQ(sink->count("星球 测试星球 已完整下载, 已完整保存 2024-03-02 至 2024-03-05"), 1);
}

TEST_F(CaptureTest, TheDuplicateStopGoesOnWhileAHoleLiesBelow) {
  // An earlier harvest stored the top of the planet and was stopped there.
  config().setting.skip_download_files = true;
  spider._process_events(loaded({reply(topic_url(), "a", timeline(0, 20))}));
  config().setting.stop_after_duplicate_count = 20;
  session->heights = {100, 200, 300, 300};
  session->batches = {loaded({reply(topic_url(), "b", timeline(0, 20))}),  // all duplicates
                      loaded({reply(page_url(19), "c", timeline(20, 20))}),
                      loaded({reply(page_url(39), "d", timeline(40, 5))})};  // the end
  std::thread worker = run_loop();
  ASSERT_TRUE(spider.suspended());
  EXPECT_EQ(session->count("log performance"), 3);  // the hole below was filled first
  EXPECT_EQ(sink->count("下方还有缺口 … — 2024-03-05, 继续下载直到补齐"), 1);
  EXPECT_EQ(sink->count("暂停, 因累计重复下载20条数据, 达到设定的停止阈值20,若需要继续请点击'开始下载'"), 1);
  EXPECT_EQ(count_talk("", 123), 45);
  spider.stop();
  worker.join();  // the session confirms its coverage as it ends
  EXPECT_EQ(load_coverage(123), Json::parse(R"([{"oldest": null, "newest": 1709650800000}])"));
}

TEST_F(CaptureTest, ATopicThatChangedReplacesTheStoredOneWhichGoesToTheHistory) {
  Json first = talk(42);
  first["reading_count"] = 10;
  Topics batch = {first};
  ASSERT_EQ(bulk_save_topics(batch), std::make_pair(1, 0));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::size_t history;  // versions kept afterwards
  };
  const Case cases[] = {
      {"the same again", [](Json&) {}, 0},
      {"read and liked more", [](Json& t) { t["reading_count"] = 11, t["likes_count"] = 3; }, 0},
      {"text edited", [](Json& t) { t["talk"]["text"] = "主题 (已编辑)"; }, 1},
      {"a new comment",
       [](Json& t) {
         t["show_comments"].push_back({{"text", "新评论"}});
       },
       2},
      {"an image removed", [](Json& t) { t["talk"].erase("images"); }, 3},
      {"a field it did not have", [](Json& t) { t["title"] = "标题"; }, 4},
  };
  Json current = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(current);
    Topics again = {current};
    EXPECT_EQ(bulk_save_topics(again), std::make_pair(1, 1));  // still counted as a duplicate
    auto stored = find_talk(42);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->talk["text"], current["talk"]["text"]);
    EXPECT_EQ(stored->reading_count, current["reading_count"].get<std::int64_t>());
    EXPECT_EQ(count_talk(""), 1);
    EXPECT_EQ(topic_history(TALK_COLLECTION, 42).size(), c.history);
  }
  // The versions replaced, the latest first, each with the time it was replaced; search finds the newest.
  auto history = topic_history(TALK_COLLECTION, 42);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3]["talk"]["text"], "主题");
  EXPECT_EQ(history[2]["talk"]["text"], "主题 (已编辑)");
  EXPECT_EQ(history[1]["show_comments"].size(), 2u);
  EXPECT_EQ(history[3]["reading_count"], 11);
  for (const auto& h : history) EXPECT_TRUE(is_date(h["replaced_at"]));
  EXPECT_EQ(count_talk("已编辑"), 1);
}

}  // namespace
}  // namespace tarnwick
