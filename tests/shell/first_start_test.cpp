// What a user's first start needs beyond the installed files: a database password of their own when the
// installation names none, the system's browser when the workspace has none, and the two questions a terminal
// may ask (--version, --help) answered without a window.
#include <gtest/gtest.h>

#include <map>

#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/config.h"
#include "shell/errors.h"
#include "shell/first_start.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using testing::TempHome;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An application folder whose installation file is changed by `edit`, used for the test's lifetime.
class Installed {
 public:
  template <typename Edit>
  explicit Installed(Edit edit) : previous_(application_dir()) {
    fs::path app = testing::make_app_dir();
    fs::path file = app / "resource" / "installation.json";
    Json inst = Json::parse(testing::read_text(file));
    edit(inst);
    std::ofstream(file, std::ios::trunc) << inst.dump(2);
    set_application_dir(app);
  }
  ~Installed() { set_application_dir(previous_); }

 private:
  fs::path previous_;
};

bool is_password(const std::string& text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isalnum(ch) != 0; });
}

TEST(FirstStart, WithoutAnInstallationPasswordEachUserGetsTheirOwnOnce) {
  Installed installed([](Json& inst) { inst.erase("db_password"); });
  std::string first_user_password;
  {
    TempHome home;
    const Config& c = config();
    fs::path file = home.path() / ".tarnwick" / "db_password";
    EXPECT_EQ(db_password_file(c), file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(is_password(c.db_password)) << c.db_password;
    EXPECT_EQ(testing::read_text(file), c.db_password + "\n");
    EXPECT_NE(c.db_uri().find("zsxq:" + c.db_password + "@"), std::string::npos);
    // Nothing but the password is left in the settings folder (no drafts), and no settings file yet.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // Later starts read it and change nothing.
    auto written = fs::last_write_time(file);
    testing::reload_config();
    EXPECT_EQ(config().db_password, c.db_password);
    EXPECT_EQ(fs::last_write_time(file), written);
    first_user_password = c.db_password;
  }
  TempHome second_user;
  EXPECT_TRUE(is_password(config().db_password));
  EXPECT_NE(config().db_password, first_user_password);
  EXPECT_EQ(mode_of(second_user.path() / ".tarnwick" / "db_password"), 0600u);
}

TEST(FirstStart, AnInstallationPasswordOrDeploymentWinsAndNoFileIsMade) {
  struct Case {
    const char* name;
    void (*edit)(Json&);
    std::string password;
  };
  const Case cases[] = {
      {"installation password", [](Json&) {}, testing::kTestDbPassword},
      {"existing deployment",
       [](Json& inst) {
         inst.erase("db_password");
         inst["db_uri"] = "mongodb://zsxq:secret@db.example.net:27017/zsxq";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed(c.edit);
    TempHome home;
    EXPECT_EQ(config().db_password, c.password);
    EXPECT_FALSE(fs::exists(db_password_file(config())));
  }
  // A password made earlier does not override one the installation names later.
  Installed installed([](Json&) {});
  TempHome home;
  fs::create_directories(config().setting_dir);
  std::ofstream(db_password_file(config())) << "MadeOnFirstStart\n";
  testing::reload_config();
  EXPECT_EQ(config().db_password, testing::kTestDbPassword);
}

TEST(FirstStart, ConcurrentFirstStartsAgreeOnOnePassword) {
  fs::path file = testing::make_temp_dir("settings") / ".tarnwick" / "db_password";
  std::vector<std::string> seen(8);
  std::vector<std::thread> starts;
  for (auto& password : seen) starts.emplace_back([&file, &password] { password = user_db_password(file); });
  for (auto& t : starts) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(testing::read_text(file), seen[0] + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(FirstStart, AnUnusablePasswordFileIsAStartupErrorNamingIt) {
  fs::path dir = testing::make_temp_dir("settings");
  std::ofstream(dir / "db_password") << " \n";
  std::ofstream(dir / "blocker") << "a file where the settings folder should be";
  for (const fs::path& file : {dir / "db_password", dir / "blocker" / "db_password"}) {
    SCOPED_TRACE(file);
    try {
      user_db_password(file);
      FAIL() << "expected a StartupError";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
}

TEST(FirstStart, TheWorkspacesOwnBrowserComesBeforeTheSystemOne) {
  TempHome home;
  Config& c = config();
  EXPECT_EQ(system_browser(), fs::path("/usr/lib/chromium/chromium"));
  EXPECT_EQ(browser_program(c), system_browser());
  fs::create_directories(c.chrome_dir());
  fs::create_symlink("/bin/true", c.chrome_binary());
  EXPECT_EQ(browser_program(c), c.chrome_binary());
  // A workspace chosen later without a browser of its own falls back again.
  c.setting.workspace = home.path() / "elsewhere";
  EXPECT_EQ(browser_program(c), system_browser());
}

// The program answers without a display: were it to open a window, Qt would fail for want of one.
TEST(CommandLine, VersionAndHelpPrintAndExitWithoutAWindow) {
  struct Case {
    const char* argument;
    std::string starts_with;
    const char* mentions;
  };
  const Case cases[] = {
      {"--version", Config().app_name + " " + Config().app_version + "\n", ""},
      {"--help", "用法: tarnwick [--version | --help | --list | --refresh [星球名称…]]\n", "--refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    QProcess program;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", QString::fromStdString(testing::make_temp_dir("home").string()));
    program.setProcessEnvironment(env);
    program.start(QString::fromStdString((testing::build_dir() / "tarnwick").string()), {c.argument});
    ASSERT_TRUE(program.waitForFinished(60000));
    std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(out.rfind(c.starts_with, 0), 0u) << out;
    EXPECT_NE(out.find(c.mentions), std::string::npos) << out;
    // Nothing of the application was touched: no settings, no workspace.
    EXPECT_TRUE(fs::is_empty(env.value("HOME").toStdString()));
  }
}

}  // namespace

namespace {

TEST(FirstStart, WithoutABrowserInTheWorkspaceAnInstalledOneIsLookedFor) {
  std::map<std::string, std::string> windows_env = {{"ProgramFiles", "P"}, {"LOCALAPPDATA", "L"}};
  auto from = [](std::map<std::string, std::string> env) {
    return [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
  };
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  EXPECT_EQ(installed_browser_candidates(OperatingSystem::Windows, from(windows_env)),
            (std::vector<fs::path>{"P" / chrome, "L" / chrome}));
  // Where the environment says nothing, the usual folder is still tried.
  EXPECT_EQ(installed_browser_candidates(OperatingSystem::Windows, from({})).size(), 1u);
  EXPECT_EQ(installed_browser_candidates(OperatingSystem::Linux, from({})),
            std::vector<fs::path>{"/usr/lib/chromium/chromium"});
}

}  // namespace
}  // namespace tarnwick
