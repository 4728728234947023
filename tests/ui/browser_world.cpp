/*
 * Builds and tears down what a test needs to drive a real chromium. The fake site is started first
 * because its addresses go into the application directory, and the temporary home follows, with
 * the browser linked where the configuration expects it. Teardown drops the home before the site.
 * A separate helper counts the browsers on one profile by reading /proc.
 */
#include "browser_world.h"

#include <fstream>
#include <iterator>

#include "shell/config.h"
#include "ui/alerts/testing.h"
#include "ui_support.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

namespace {}  // namespace

BrowserWorld::BrowserWorld(const std::vector<std::string>& site_options) {
  use_application_fonts();
  site = std::make_unique<FakeSite>(site_options);
  set_application_dir(make_app_dir(site->web_base(), site->api_base()));
  home = std::make_unique<TempHome>();
  fs::create_directories(config().chrome_dir());
  fs::create_symlink("/usr/lib/chromium/chromium", config().chrome_binary());
  profile = fs::absolute(config().browser_cache_dir());
  alerts_testing::reset();
}

BrowserWorld::~BrowserWorld() {
  alerts_testing::reset();
  cancel_window_waits();
  home.reset();
  site.reset();
}

void BrowserWorld::shorten_waits() {
  config().general_sleep_second = 1;
  config().idle_sleep_second = 1;
  config().setting.time_login_wait = 1;
  config().setting.time_wait_scratch = 1;
}

int browsers_on(const fs::path& profile) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    // A chromium helper process carries a --type= switch, so one browser with five helpers counts
    // as 1.
    if (cmdline.find("user-data-dir=" + profile.string()) != std::string::npos &&
        cmdline.find("--type=") == std::string::npos)
      ++count;
  }
  return count;
}

}  // namespace tarnwick::testing
