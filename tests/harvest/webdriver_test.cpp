// The WebDriver client's start-up checks and the session it asks for; the browser itself runs in the e2e test.
#include <gtest/gtest.h>

#include <fstream>

#include "harvest/webdriver.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(WebDriver, CapabilitiesOfANewSession) {
  SessionOptions options{"/ws/chrome-linux64/chrome", "/app/bin/chromedriver", "/ws/data/cache", "/ws/data/download/7"};
  Json caps = WebDriver::capabilities(options)["capabilities"]["alwaysMatch"];
  EXPECT_EQ(caps["browserName"], "chrome");
  EXPECT_EQ(caps["goog:loggingPrefs"], Json({{"performance", "ALL"}}));
  const Json& chrome = caps["goog:chromeOptions"];
  EXPECT_EQ(chrome["binary"], "/ws/chrome-linux64/chrome");
  EXPECT_EQ(chrome["args"], Json::array({"user-data-dir=/ws/data/cache", "--offline", "--no-sandbox"}));
  Json prefs = {{"profile.default_content_settings.popups", 0},
                {"download.prompt_for_download", false},
                {"download.directory_upgrade", true},
                {"safebrowsing.enabled", true},
                {"download.default_directory", "/ws/data/download/7"},
                {"savefile.default_directory", "/ws/data/download/7"},
                {"plugins.always_open_pdf_externally", true}};
  EXPECT_EQ(chrome["prefs"], prefs);
  // A run without the user has a browser without a window.
  options.headless = true;
  EXPECT_EQ(WebDriver::capabilities(options)["capabilities"]["alwaysMatch"]["goog:chromeOptions"]["args"],
            Json::array({"user-data-dir=/ws/data/cache", "--offline", "--no-sandbox", "--headless=new"}));
}

TEST(WebDriver, MissingProgramsAreClearErrors) {
  fs::path dir = testing::make_temp_dir("wd");
  struct Case {
    fs::path browser;
    fs::path driver;
    const char* message;
  } cases[] = {
      {dir / "chrome-linux64" / "chrome", "/usr/bin/chromedriver", "找不到浏览器程序: "},
      {own_program(), dir / "bin" / "chromedriver", "找不到浏览器驱动程序: "},
  };
  for (const auto& c : cases) {
    try {
      WebDriver driver(SessionOptions{c.browser, c.driver, dir / "cache", dir / "download"});
      ADD_FAILURE() << "started without " << c.message;
    } catch (const DriverError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(WebDriver, ProfileInUseFollowsTheLockOwner) {
  if (this_system() == OperatingSystem::Windows) GTEST_SKIP() << "the lock is a symbolic link, which Wine cannot make";
  fs::path profile = testing::make_temp_dir("profile");
  EXPECT_FALSE(profile_in_use(profile));
  const std::string host = host_name();
  fs::create_symlink(host + "-" + std::to_string(own_pid()), profile / "SingletonLock");
  EXPECT_TRUE(profile_in_use(profile));  // a live process holds it

  fs::remove(profile / "SingletonLock");
  fs::create_symlink(host + "-2147483000", profile / "SingletonLock");
  EXPECT_FALSE(profile_in_use(profile));  // left behind by a browser that is gone
}

}  // namespace
}  // namespace tarnwick
