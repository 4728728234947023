#include "testsupport/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "shell/config.h"
#include "testsupport/process_guard.h"

namespace tarnwick::testing {

namespace {

// Removes the folder's entries deepest first, then the folder. A file another program still holds open stays,
// with the folders above it: Windows deletes no open file, and the C++ library's remove_all then goes round for
// ever there.
void remove_what_can_go(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
  fs::remove(root, ec);
}

// The test program's temporary root goes when the program ends, servers' databases and all: a suite run
// again and again must not fill the disk. TARNWICK_KEEP_TEST_DIRS=1 keeps it for a look after a failure.
// A forked child that ends through exit() must not remove the parent's folders, hence the owner's pid.
class TempRoot {
 public:
  TempRoot() : _path(make_temp_folder("tarnwick-test")), _owner(own_pid()) {}
  ~TempRoot() {
    const char* keep = std::getenv("TARNWICK_KEEP_TEST_DIRS");
    if (own_pid() != _owner || (keep && std::string(keep) == "1")) return;
    // A server or browser still running would write into the folders while they go.
    end_descendants();
    remove_what_can_go(_path);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return _path; }

 private:
  fs::path _path;
  pid_t _owner;
};

const fs::path& temp_root() {
  static TempRoot root;
  return root.path();
}

}  // namespace

// Absolute on the drive the tests run from (a Windows program under Wine reaches this machine's folders on Z:).
fs::path build_dir() {
  return fs::absolute(TARNWICK_BUILD_DIR);
}
fs::path source_dir() {
  return fs::absolute(TARNWICK_SOURCE_DIR);
}

fs::path make_temp_dir(const std::string& prefix) {
  static int counter = 0;
  fs::path dir = temp_root() / (prefix + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

fs::path make_app_dir(const std::string& web_base, const std::string& api_base, const std::string& maker_base) {
  fs::path app = make_temp_dir("app");
  fs::create_directories(app / "resource");
  fs::create_directories(app / "bin");
  // Linked where the system lets this user link (Windows needs a privilege for it), else copied.
  for (const char* sub : {"font", "img", "icons"}) {
    const fs::path from = build_dir() / "resource" / sub, to = app / "resource" / sub;
    std::error_code ec;
    if (fs::exists(from)) fs::create_directory_symlink(from, to, ec);
    if (ec) fs::copy(from, to, fs::copy_options::recursive);
  }
  const std::string exe = this_system() == OperatingSystem::Windows ? ".exe" : "";
  for (const char* prog : {"mongod", "chromedriver"}) {
    const fs::path from = build_dir() / "bin" / (prog + exe), to = app / "bin" / (prog + exe);
    std::error_code ec;
    if (fs::exists(from)) fs::create_symlink(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  nlohmann::ordered_json inst = {{"web_base_url", web_base},
                                 {"api_base_url", api_base},
                                 {"maker_base_url", maker_base},
                                 {"db_password", kTestDbPassword}};
  std::ofstream(app / "resource" / "installation.json") << inst.dump(2);
  return app;
}

void set_installation_value(const fs::path& app_dir, const std::string& key, const nlohmann::ordered_json& value) {
  fs::path file = app_dir / "resource" / "installation.json";
  nlohmann::ordered_json inst = nlohmann::ordered_json::parse(std::ifstream(file));
  inst[key] = value;
  std::ofstream(file, std::ios::trunc) << inst.dump(2);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void reload_config() {
  init_config();
}

TempHome::TempHome() : path_(make_temp_dir("home")) {
  const char* old = std::getenv("HOME");
  old_home_ = old ? old : "";
  set_environment_variable("HOME", path_.string());
  set_home_dir(path_);
  reload_config();
}

TempHome::~TempHome() {
  set_environment_variable("HOME", old_home_);
  set_home_dir(old_home_);
  try {
    reload_config();
  } catch (...) {
  }
}

}  // namespace tarnwick::testing
