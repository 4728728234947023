#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using testing::TempHome;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Config, NoSettingsFileUsesDefaultsAndWritesNothing) {
  TempHome home;
  const Config& c = config();
  EXPECT_EQ(c.setting.workspace, home.path() / "tarnwick");
  EXPECT_EQ(c.setting.time_login_wait, 15);
  EXPECT_TRUE(c.setting.skip_download_images_in_comments);
  EXPECT_TRUE(fs::is_directory(home.path() / "tarnwick" / "log"));
  EXPECT_FALSE(fs::exists(c.setting_file()));
  EXPECT_EQ(c.setting_file(), home.path() / ".tarnwick" / "setting.json");
}

TEST(Config, SaveWritesAllKeysInOrderWithExactForm) {
  TempHome home;
  write(home.path() / ".tarnwick/setting.json", R"({"text_font_size": 14, "unknown": 1})");
  testing::reload_config();
  Config& c = config();
  EXPECT_EQ(c.setting.text_font_size, 14);
  EXPECT_EQ(c.setting.time_wait_scratch, 3);
  c.setting.workspace = home.path() / u8"工作区";
  c.setting.sift_file_types = {".pdf", ".zip"};
  save_setting();
  std::string expected = "{\n  \"workspace\": " + Json(utf8_text(home.path() / u8"工作区")).dump() +
                         ",\n"
                         "  \"text_font_size\": 14,\n"
                         "  \"time_login_wait\": 15,\n"
                         "  \"allow_download_duplicates\": false,\n"
                         "  \"skip_download_files\": false,\n"
                         "  \"skip_download_images\": false,\n"
                         "  \"skip_download_images_in_comments\": true,\n"
                         "  \"time_wait_scratch\": 3,\n"
                         "  \"allow_automatic_download\": true,\n"
                         "  \"enable_automatic_refresh_latest\": false,\n"
                         "  \"threshold_automatic_refresh_latest\": 20,\n"
                         "  \"sift_file_types\": [\n    \".pdf\",\n    \".zip\"\n  ],\n"
                         "  \"stop_after_duplicate_count\": 0,\n"
                         "  \"export_comments\": false,\n"
                         "  \"export_epub\": false,\n"
                         "  \"paper_size\": \"letter\",\n"
                         "  \"start_at_login\": false,\n"
                         "  \"close_to_tray\": null\n}";
  EXPECT_EQ(testing::read_text(c.setting_file()), expected);
  // And it reads back to the same settings.
  testing::reload_config();
  EXPECT_EQ(config().setting.workspace, home.path() / u8"工作区");
  EXPECT_EQ(config().setting.sift_file_types, (std::vector<std::string>{".pdf", ".zip"}));
}

TEST(Config, EmptyFileTypesWrittenAsEmptyArray) {
  TempHome home;
  EXPECT_THROW(save_setting(), std::system_error);  // no settings folder before migrate
  migrate();
  save_setting();
  EXPECT_NE(testing::read_text(config().setting_file()).find("\"sift_file_types\": [],"), std::string::npos);
}

TEST(Config, OldFileIsReadThenMovedByMigrate) {
  TempHome home;
  write(home.path() / ".tarnwick.json", R"({"time_wait_scratch": 9})");
  testing::reload_config();
  EXPECT_EQ(config().setting.time_wait_scratch, 9);
  migrate();
  EXPECT_FALSE(fs::exists(home.path() / ".tarnwick.json"));
  EXPECT_EQ(testing::read_text(home.path() / ".tarnwick/setting.json"), R"({"time_wait_scratch": 9})");
}

TEST(Config, BothFilesPresentReadsNewAndLeavesOld) {
  TempHome home;
  write(home.path() / ".tarnwick.json", R"({"time_wait_scratch": 9})");
  write(home.path() / ".tarnwick/setting.json", R"({"time_wait_scratch": 4})");
  testing::reload_config();
  EXPECT_EQ(config().setting.time_wait_scratch, 4);
  migrate();
  EXPECT_TRUE(fs::exists(home.path() / ".tarnwick.json"));
}

TEST(Config, MigrateDeletesOldLogFilesOfTheWorkspace) {
  TempHome home;
  write(config().setting.workspace / ".log", "x");
  write(config().setting.workspace / ".db.log", "x");
  migrate();
  EXPECT_TRUE(fs::is_directory(home.path() / ".tarnwick"));
  EXPECT_FALSE(fs::exists(config().setting.workspace / ".log"));
  EXPECT_FALSE(fs::exists(config().setting.workspace / ".db.log"));
  migrate();  // missing files are fine
}

TEST(Config, BrokenOrMistypedFileFallsBackToDefaultsAndStaysUntouched) {
  for (std::string text : {"{not json", R"({"time_login_wait": "15"})", R"({"sift_file_types": [1]})", "[]",
                           R"({"time_login_wait": 9, "paper_size": "A5"})"}) {
    TempHome home;
    write(home.path() / ".tarnwick/setting.json", text);
    testing::reload_config();
    EXPECT_EQ(config().setting.time_login_wait, 15) << text;
    EXPECT_EQ(testing::read_text(home.path() / ".tarnwick/setting.json"), text);
  }
}

TEST(Config, UnreadableFileIsKeptAsideWithoutOverwritingAnEarlierCopy) {
  TempHome home;
  const fs::path file = home.path() / ".tarnwick" / "setting.json";
  const fs::path bad = home.path() / ".tarnwick" / "setting.json.bad";
  const std::string truncated = R"({"workspace": "/data/arch)";
  write(file, truncated);
  testing::reload_config();
  EXPECT_EQ(config().setting.workspace, home.path() / "tarnwick");
  EXPECT_EQ(testing::read_text(bad), truncated);
  // The user's save does not touch the copy.
  save_setting();
  EXPECT_EQ(testing::read_text(bad), truncated);

  // Another broken start: the first copy stays, the new text goes beside it; the same text again adds nothing.
  write(file, "{also broken");
  testing::reload_config();
  testing::reload_config();
  EXPECT_EQ(testing::read_text(bad), truncated);
  EXPECT_EQ(testing::read_text(home.path() / ".tarnwick/setting.json.bad.2"), "{also broken");
  EXPECT_FALSE(fs::exists(home.path() / ".tarnwick/setting.json.bad.3"));

  // The log says where the copy is.
  setup_logging();
  close_logging();
  EXPECT_NE(testing::read_text(config().log_file()).find("原文件已另存为 " + bad.string()), std::string::npos);
}

TEST(Config, SaveThatCannotFinishLeavesTheOldFileWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "the write is cut by a limit on the size of a file, which Windows has not";
#else
  TempHome home;
  fs::create_directories(config().setting_dir);
  config().setting.time_login_wait = 99;
  save_setting();
  const std::string before = testing::read_text(config().setting_file());
  config().setting.sift_file_types.assign(100, ".a-long-file-type");

  // A disk that fills during the write: files may not grow beyond 64 bytes.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(save_setting(), std::system_error);
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(testing::read_text(config().setting_file()), before);
  for (const auto& entry : fs::directory_iterator(config().setting_dir))
    EXPECT_EQ(entry.path().filename(), "setting.json") << "no temporary file is left behind";
  testing::reload_config();
  EXPECT_EQ(config().setting.time_login_wait, 99);
#endif
}

TEST(Config, DerivedPathsFollowTheWorkspace) {
  TempHome home;
  Config& c = config();
  c.setting.workspace = "/srv/elsewhere";
  EXPECT_EQ(c.log_file(), fs::path("/srv/elsewhere/log/app.log"));
  EXPECT_EQ(c.db_log_file(), fs::path("/srv/elsewhere/log/db.log"));
  EXPECT_EQ(c.db_dir(), fs::path("/srv/elsewhere/data/mongo"));
  EXPECT_EQ(c.images_dir(), fs::path("/srv/elsewhere/data/download/images"));
  EXPECT_EQ(c.browser_cache_dir(), fs::path("/srv/elsewhere/data/cache"));
  EXPECT_EQ(c.export_dir(), fs::path("/srv/elsewhere/data/export"));
  const bool windows = this_system() == OperatingSystem::Windows;
  EXPECT_EQ(c.chrome_binary(),
            fs::path(windows ? "/srv/elsewhere/chrome-win64/chrome.exe" : "/srv/elsewhere/chrome-linux64/chrome"));
  EXPECT_EQ(c.chrome_driver(), application_dir() / (windows ? "bin/chromedriver.exe" : "bin/chromedriver"));
}

TEST(Config, EachSystemHasItsBrowserAndDriverWhereItsUsersPutThem) {
  const fs::path workspace = "ws", app = "app";
  struct Case {
    OperatingSystem system;
    fs::path binary, driver;
  } cases[] = {
      {OperatingSystem::Linux, workspace / "chrome-linux64" / "chrome", app / "bin" / "chromedriver"},
      {OperatingSystem::Windows, workspace / "chrome-win64" / "chrome.exe", app / "bin" / "chromedriver.exe"},
      {OperatingSystem::MacOS, workspace / "Google Chrome for Testing.app" / "Contents/MacOS/Google Chrome for Testing",
       app / "bin" / "chromedriver"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chrome_binary_in(chrome_dir_in(workspace, c.system), c.system), c.binary);
    EXPECT_EQ(chrome_driver_in(app, c.system), c.driver);
  }
}

TEST(Config, EndpointsComeFromTheInstallationBases) {
  TempHome home;
  const Config& c = config();
  EXPECT_EQ(c.api_url, "https://api.zsxq.com/");
  EXPECT_EQ(c.group_api_url, "https://api.zsxq.com/v2/groups/");
  EXPECT_EQ(c.sticky_api_url, R"(https://api\.zsxq\.com/v2/groups/\d+/topics/sticky)");
  EXPECT_EQ(c.topic_api_url, R"(https://api\.zsxq\.com/v2/(groups|hashtags)/\d+/topics\?)");
  EXPECT_EQ(c.topic_url, "https://wx.zsxq.com/dweb2/index/topic_detail");
  EXPECT_EQ(c.setting_help_page, "https://maker.tarnwick.invalid/guide/tarnwick/usage.html#%E8%AE%BE%E7%BD%AE");
  EXPECT_EQ(c.db_uri(),
            std::string("mongodb://zsxq:") + testing::kTestDbPassword + "@127.0.0.1:27018/zsxq?authSource=zsxq");
  Config odd = c;
  odd.db_password = "a/b@c:d%";
  EXPECT_EQ(odd.db_uri(), "mongodb://zsxq:a%2Fb%40c%3Ad%25@127.0.0.1:27018/zsxq?authSource=zsxq");
}

TEST(Config, GuideBaseMovesBothManualPages) {
  auto dir = testing::make_temp_dir("inst");
  std::string base = R"({"web_base_url": "https://w/", "api_base_url": "https://a/", "maker_base_url": "https://m/",
                         "db_password": "p")";
  write(dir / "installation.json", base + "}");
  Config hosted(Installation::load(dir / "installation.json"));
  EXPECT_EQ(hosted.quick_start_page, "https://m/guide/tarnwick/index.html");

  write(dir / "installation.json", base + R"(, "guide_base_url": "file:///opt/tarnwick/guide"})");
  Config bundled(Installation::load(dir / "installation.json"));
  EXPECT_EQ(bundled.quick_start_page, "file:///opt/tarnwick/guide/index.html");
  EXPECT_EQ(bundled.setting_help_page, "file:///opt/tarnwick/guide/usage.html#%E8%AE%BE%E7%BD%AE");
  EXPECT_EQ(bundled.updater_url, "https://m/api/update/tarnwick/");

  write(dir / "installation.json", base + R"(, "guide_base_url": 7})");
  EXPECT_THROW(Installation::load(dir / "installation.json"), StartupError);
}

// The bundled server's port is the installation's when it names one, and then stays fixed.
TEST(Config, InstallationMayFixTheServersPort) {
  auto dir = testing::make_temp_dir("inst");
  std::string base = R"({"web_base_url": "https://w/", "api_base_url": "https://a/", "maker_base_url": "https://m/")";
  write(dir / "installation.json", base + "}");
  Config free_port(Installation::load(dir / "installation.json"));
  EXPECT_EQ(free_port.db_port, 27018);
  EXPECT_FALSE(free_port.db_port_fixed);
  write(dir / "installation.json", base + R"(, "db_port": 28500})");
  Config fixed(Installation::load(dir / "installation.json"));
  EXPECT_EQ(fixed.db_port, 28500);
  EXPECT_TRUE(fixed.db_port_fixed);
  EXPECT_NE(fixed.db_uri().find("@127.0.0.1:28500/"), std::string::npos);
  for (const char* bad : {R"("28500")", "0", "70000", "1.5"}) {
    write(dir / "installation.json", base + R"(, "db_port": )" + bad + "}");
    EXPECT_THROW(Installation::load(dir / "installation.json"), StartupError) << bad;
  }
}

TEST(Config, MissingOrIncompleteInstallationNamesTheFile) {
  auto dir = testing::make_temp_dir("inst");
  EXPECT_THROW(Installation::load(dir / "installation.json"), StartupError);
  write(dir / "installation.json", R"({"web_base_url": "https://x/"})");
  try {
    Installation::load(dir / "installation.json");
    FAIL() << "expected a StartupError";
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "installation.json").string()), std::string::npos);
  }
}

TEST(Config, UnwritableLogDirectoryIsAStartupError) {
  TempHome home;
  write(home.path() / "blocker", "a file where the workspace should be");
  write(home.path() / ".tarnwick/setting.json", Json{{"workspace", (home.path() / "blocker").string()}}.dump());
  EXPECT_THROW(new_config(), StartupError);
}

}  // namespace
}  // namespace tarnwick
