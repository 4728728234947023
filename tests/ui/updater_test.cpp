/*
 * Tests version comparison on its own, then the update check against a local server that plays the
 * update service. The fixture points the application at that server; a test writes the reply to
 * serve and may queue the answer to the message box. The check runs on a worker thread while the
 * test thread keeps its event loop turning, and its outcome is read from the recorded boxes, the
 * log file and the URLs caught on their way to the browser. point_at must come before run_check,
 * because it sets the address, the workspace and the log.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <fstream>
#include <thread>

#include "maker_fixture.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/updater.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

// Comparing as plain text would put beta.11 before beta.2 and 1.10.0 before 1.2.0. The last entry
// has a 20-digit major number, more than 64 bits can hold, so the comparison must not overflow on
// it.
TEST(SemVer, PrecedenceFollowsTheReleaseOrder) {
  // Each version is older than the next; pre-release identifiers compare number by number, text by text.
  const char* ascending[] = {"1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.1",
                             "1.2.0",
                             "1.10.0",
                             "2.0.0",
                             "10.0.0",
                             "99999999999999999999.0.0"};
  // Stopping at i + 1 turns the 14 entries into 13 neighbouring pairs. Each pair is compared both
  // ways round, so the sign has to flip with the arguments.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_versions(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(ascending[i + 1], ascending[i]), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata after the plus sign has no say in the order, with or without a pre-release part
  // before it.
  EXPECT_EQ(compare_versions("1.7.6+build.5", "1.7.6"), 0);
  EXPECT_EQ(compare_versions("1.7.6-rc.1+a", "1.7.6-rc.1+b"), 0);
}

TEST(SemVer, RejectsWhatIsNotAFullVersion) {
  // Covers too few and too many numbers, a prefix or leading space, leading zeros, empty
  // identifiers, and characters other than letters, digits and hyphens.
  for (const char* text : {"", "1.8", "1.8.0.1", "v1.8.0", "01.8.0", "1.08.0", "1.8.0-", "1.8.0-01", "1.8.0-a..b",
                           "1.8.0+", "1.8.0+a_b", "1.8.0-beta!", " 1.8.0", "1.-8.0"}) {
    EXPECT_THROW(SemVer::parse(text), std::invalid_argument) << "'" << text << "'";
  }
  // A lone 0 is a valid numeric identifier although 01 is not.
  EXPECT_NO_THROW(SemVer::parse("1.8.0-0.3.7+exp.sha.5114f85"));
  EXPECT_NO_THROW(SemVer::parse("1.8.0-x-y-z.--"));
}

// Receives the URLs the application opens in the web browser instead of the system.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QString> opened;
 public Q_SLOTS:
  // QDesktopServices invokes the handler by its name, so this must remain a slot that takes one
  // QUrl.
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

// An installation whose maker base is the given address, with the application log in a fresh workspace.
struct UpdaterTest : ::testing::Test {
  // Read while the fixture is being built, before point_at replaces the directory, so TearDown can
  // restore it.
  fs::path old_app = application_dir();
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<QWidget> master = testing::make_master(100, 100, 800, 600);
  UrlCatcher catcher;

  void point_at(const std::string& maker_base) {
    // The directory and the workspace come first because the log is then set up inside them.
    // Calling this again within a test would replace the workspace and, with it, the log that
    // log_text reads.
    set_application_dir(testing::make_app_dir("https://wx.zsxq.com/", "https://api.zsxq.com/", maker_base));
    home = std::make_unique<testing::TempHome>();
    setup_logging();
    alerts_testing::reset();
    QDesktopServices::setUrlHandler("http", &catcher, "open");
  }
  void TearDown() override {
    // The handler refers to catcher, a member, so it is removed while the fixture still exists.
    // The log is closed before home goes, since the file lies in that workspace.
    QDesktopServices::unsetUrlHandler("http");
    alerts_testing::reset();
    close_logging();
    set_application_dir(old_app);
    home.reset();
  }
  // Runs the check on a worker thread, as the main window does, then lets this thread ask the question the
  // check left it.
  void run_check() {
    // Atomic because the worker writes it while this thread polls it.
    std::atomic<bool> done = false;
    Updater updater(master.get());
    std::thread worker([&] {
      updater.check_update();
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    worker.join();
    // A question queued just before done was set may still be undelivered when the wait ends. This
    // pass delivers it while updater still exists.
    QCoreApplication::processEvents();
  }
  std::string log_text() { return testing::read_text(config().log_file()); }
};

// With asks and fails both false, the reply is valid but offers nothing newer.
struct Reply {
  const char* body;
  bool asks;
  bool fails;
};

// The table fits an installed 1.7.6: 1.7.7-beta is newer and asks, 1.7.6-rc.1 is older and does
// not. An unknown key such as size is ignored, while a missing note or a numeric version counts as
// a failure.
TEST_F(UpdaterTest, AsksOnlyForANewerVersionAndLogsBadReplies) {
  testing::MakerServer maker;
  point_at(maker.base_url());
  const Reply replies[] = {
      {R"({"version": "1.7.6", "url": "http://dl.invalid/", "note": ""})", false, false},
      {R"({"version": "1.7.5", "url": "http://dl.invalid/", "note": ""})", false, false},
      {R"({"version": "1.7.7", "url": "http://dl.invalid/", "note": ""})", true, false},
      {R"({"version": "1.8.0", "url": "http://dl.invalid/", "note": "修复", "size": 5})", true, false},
      {R"({"version": "1.7.7-beta", "url": "http://dl.invalid/", "note": ""})", true, false},
      {R"({"version": "1.7.6-rc.1", "url": "http://dl.invalid/", "note": ""})", false, false},
      {R"({"version": "1.7.6+build.5", "url": "http://dl.invalid/", "note": ""})", false, false},
      {R"({"version": "1.8", "url": "http://dl.invalid/", "note": ""})", false, true},
      {R"({"version": "1.8.0", "url": "http://dl.invalid/"})", false, true},
      {R"({"version": 180, "url": "http://dl.invalid/", "note": ""})", false, true},
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.body);
    maker.write_update(r.body);
    alerts_testing::reset();
    alerts_testing::queue_answer(alerts::NO);
    // The log grows over the whole loop, so only what follows this offset belongs to the current
    // reply.
    size_t log_before = log_text().size();
    run_check();

    auto shown = alerts_testing::shown();
    std::string written = log_text().substr(log_before);
    EXPECT_NE(written.find("开始检查更新"), std::string::npos);
    // Compared as booleans, so a good reply that logs a failure is caught as well as a bad one
    // that does not.
    EXPECT_EQ(written.find("检查更新失败: ") != std::string::npos, r.fails) << written;
    ASSERT_EQ(shown.size(), r.asks ? 1u : 0u);
    if (r.asks) {
      EXPECT_EQ(shown[0].function, "askyesno");
      EXPECT_EQ(shown[0].title, "发现新版本");
      // Reached only for replies that ask, whose version is a string; converting the numeric 180
      // would throw.
      std::string version = nlohmann::json::parse(r.body)["version"];
      EXPECT_EQ(shown[0].text, "最新版本: " + version + "\n更新地址: http://dl.invalid/\n是否更新？");
    }
  }
  EXPECT_TRUE(catcher.opened.empty());  // every question was answered No
}

TEST_F(UpdaterTest, YesOpensTheDownloadPage) {
  testing::MakerServer maker;
  point_at(maker.base_url());
  maker.write_update(R"({"version": "2.0.0", "url": "http://dl.invalid/tarnwick-2.0.0", "note": ""})");
  alerts_testing::queue_answer(alerts::YES);
  run_check();
  ASSERT_EQ(catcher.opened.size(), 1u);
  EXPECT_EQ(catcher.opened[0], "http://dl.invalid/tarnwick-2.0.0");
}

TEST_F(UpdaterTest, ErrorStatusesAndAnAbsentServiceOnlyLog) {
  testing::MakerServer maker;
  point_at(maker.base_url());
  maker.write_update("not json at all");  // the service answers 500
  run_check();
  int port = testing::free_port();  // nothing listens there
  // Changes only the address. The workspace stays, so one log holds both failures for the checks
  // below.
  set_application_dir(testing::make_app_dir("https://wx.zsxq.com/", "https://api.zsxq.com/",
                                            "http://127.0.0.1:" + std::to_string(port) + "/"));
  testing::reload_config();
  setup_logging();
  run_check();

  EXPECT_TRUE(alerts_testing::shown().empty());
  std::string log = log_text();
  EXPECT_NE(log.find("检查更新失败: 请求 " + maker.base_url() + "api/update/tarnwick/ 失败, 状态码 500"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("检查更新失败: 连接 http://127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
}

TEST_F(UpdaterTest, TheMainWindowChecksOnceAfterItIsShown) {
  testing::MakerServer maker;
  point_at(maker.base_url());
  maker.write_update(R"({"version": "1.7.7", "url": "http://dl.invalid/", "note": ""})");
  // Queued before App exists, because the window starts the check by itself and run_check is not
  // used here.
  alerts_testing::queue_answer(alerts::NO);
  testing::TestDatabase database;
  App app;
  QTRY_COMPARE_WITH_TIMEOUT(alerts_testing::shown().size(), 1u, 60000);
  EXPECT_EQ(alerts_testing::shown()[0].title, "发现新版本");
}

}  // namespace
}  // namespace tarnwick

#include "updater_test.moc"
