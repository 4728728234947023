// Which process the profile's lock leads to, with stand-ins for the browser and its driver: a copy of `tail`
// named like the browser holds a file of the profile open, a copy of the shell named like the driver starts it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harvest/leftover_browser.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool holds(pid_t pid, const fs::path& file) {
  for (const auto& f : process_open_files(pid))
    if (f == file) return true;
  return false;
}

enum class Holder {
  OtherProgram,      // `tail` itself, on a file of the profile
  BrowserElsewhere,  // the stand-in browser, on a file of another folder
  Browser,           // the stand-in browser, on a file of the profile, started by the test
  BrowserOfDriver,   // the same, started by the stand-in driver
  Gone,              // a process that has ended
};
enum class Owner { None, Alive, Gone };
enum class Found { Nothing, Browser, BrowserAndDriver };

struct Case {
  const char* name;
  Holder holder;
  const char* program;  // the stand-in browser's name
  bool our_host;
  Owner owner;
  Found found;
};

// A profile, the stand-ins, and the processes started on it, ended when it goes.
struct Scene {
  explicit Scene(const std::string& program) : dir(testing::make_temp_dir("leftover")), profile(dir / "profile") {
    fs::create_directories(profile);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "other");
    std::ofstream(profile / "Local State") << "{}";
    std::ofstream(dir / "other" / "Local State") << "{}";
    browser = dir / "bin" / program;
    fs::copy_file("/usr/bin/tail", browser);
    fs::copy_file("/bin/sh", dir / "bin" / "chromedriver");
    // The browser this application is set to start, through a link as the downloaded one is.
    fs::create_symlink(browser, dir / "configured-browser");
  }
  ~Scene() {
    for (pid_t pid : started) end_process(pid, 2, 2);
    for (pid_t pid : started) reap_child(pid);
  }

  // Starts the holder; the pid the lock is to name, 0 when it did not start.
  pid_t start(Holder holder) {
    const fs::path file = (holder == Holder::BrowserElsewhere ? dir / "other" : profile) / "Local State";
    pid_t pid = 0;
    switch (holder) {
      case Holder::OtherProgram:
        pid = spawn_child({"/usr/bin/tail", "-f", file.string()}, ChildOutput::Null, ChildOutput::Null, "tail").pid;
        break;
      case Holder::BrowserElsewhere:
      case Holder::Browser:
        pid = spawn_child({browser.string(), "-f", file.string()}, ChildOutput::Null, ChildOutput::Null, "browser").pid;
        break;
      case Holder::BrowserOfDriver: {
        const fs::path noted = dir / "browser.pid";
        driver = spawn_child({(dir / "bin" / "chromedriver").string(), "-c",
                              "\"$0\" -f \"$1\" & echo $! > \"$2.new\"; mv \"$2.new\" \"$2\"; wait", browser.string(),
                              file.string(), noted.string()},
                             ChildOutput::Null, ChildOutput::Null, "driver")
                     .pid;
        started.push_back(driver);
        if (!testing::eventually([&] { return fs::exists(noted); }, 30s)) return 0;
        std::ifstream(noted) >> pid;
        break;
      }
      case Holder::Gone:
        pid = spawn_child({"/bin/true"}, ChildOutput::Null, ChildOutput::Null, "true").pid;
        return wait_child(pid, 30) ? pid : 0;
    }
    started.insert(started.begin(), pid);  // a browser is ended before its driver
    return testing::eventually([&] { return holds(pid, file); }, 30s) ? pid : 0;
  }

  fs::path dir;
  fs::path profile;
  fs::path browser;
  pid_t driver = 0;
  std::vector<pid_t> started;
};

TEST(LeftoverBrowser, OnlyABrowserOnTheProfileWhoseApplicationHasGoneIsFound) {
  if (this_system() == OperatingSystem::Windows)
    GTEST_SKIP() << "the scene's browser and profile lock are symbolic links, which Wine cannot make";
  const Case cases[] = {
      {"a live program that is no browser", Holder::OtherProgram, "chromium", true, Owner::Gone, Found::Nothing},
      {"a browser on another profile", Holder::BrowserElsewhere, "chromium", true, Owner::Gone, Found::Nothing},
      {"a process that has ended", Holder::Gone, "chromium", true, Owner::Gone, Found::Nothing},
      {"another machine's lock", Holder::Browser, "chromium", false, Owner::Gone, Found::Nothing},
      {"a browser whose application still runs", Holder::BrowserOfDriver, "chromium", true, Owner::Alive,
       Found::Nothing},
      {"a browser whose application has gone", Holder::BrowserOfDriver, "chromium", true, Owner::Gone,
       Found::BrowserAndDriver},
      {"a browser whose driver has gone", Holder::Browser, "chromium", true, Owner::None, Found::Browser},
      {"the browser we are set to start, named otherwise", Holder::Browser, "web-browser", true, Owner::None,
       Found::Browser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.program);
    const pid_t holder = scene.start(c.holder);
    ASSERT_GT(holder, 0);
    const std::string host = c.our_host ? host_name() : host_name() + "-elsewhere";
    fs::create_symlink(host + "-" + std::to_string(holder), scene.profile / "SingletonLock");
    if (c.owner == Owner::Alive) record_browser_owner(scene.profile);  // this test is the application
    if (c.owner == Owner::Gone) {  // a process that had this test's number, at another time
      auto self = process_start(own_pid());
      ASSERT_TRUE(self);
      std::ofstream(scene.profile / "tarnwick-browser-owner.json")
          << "{\"pid\": " << own_pid() << ", \"start\": " << self->start + 1 << "}";
    }

    auto found = find_leftover_browsers(scene.profile, scene.dir / "configured-browser");
    if (c.found == Found::Nothing) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].browser, holder);
    EXPECT_EQ(found[0].driver, c.found == Found::BrowserAndDriver ? scene.driver : 0);
    EXPECT_TRUE(end_leftover_browser(found[0]));
    EXPECT_FALSE(process_running(holder));
    if (scene.driver > 0) {
      EXPECT_FALSE(process_running(scene.driver));
    }
  }
}

}  // namespace
}  // namespace tarnwick
