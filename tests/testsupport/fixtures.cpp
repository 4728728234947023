#include "testsupport/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

#include "shell/config.h"
#include "testsupport/process_guard.h"

namespace tarnwick::testing {

namespace {

// The test program's temporary root goes when the program ends, servers' databases and all: a suite run
// again and again must not fill the disk. TARNWICK_KEEP_TEST_DIRS=1 keeps it for a look after a failure.
// A forked child that ends through exit() must not remove the parent's folders, hence the owner's pid.
class TempRoot {
 public:
  TempRoot() : _owner(getpid()) {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    _path = made;
  }
  ~TempRoot() {
    const char* keep = std::getenv("TARNWICK_KEEP_TEST_DIRS");
    if (getpid() != _owner || (keep && std::string(keep) == "1")) return;
    // A server or browser still running would write into the folders while they go.
    end_descendants();
    std::error_code ignored;
    fs::remove_all(_path, ignored);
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

fs::path build_dir() {
  return TARNWICK_BUILD_DIR;
}
fs::path source_dir() {
  return TARNWICK_SOURCE_DIR;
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
  for (const char* sub : {"font", "img", "icons"}) {
    if (fs::exists(build_dir() / "resource" / sub))
      fs::create_directory_symlink(build_dir() / "resource" / sub, app / "resource" / sub);
  }
  for (const char* prog : {"mongod", "chromedriver"}) {
    if (fs::exists(build_dir() / "bin" / prog)) fs::create_symlink(build_dir() / "bin" / prog, app / "bin" / prog);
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
  setenv("HOME", path_.c_str(), 1);
  reload_config();
}

TempHome::~TempHome() {
  setenv("HOME", old_home_.c_str(), 1);
  try {
    reload_config();
  } catch (...) {
  }
}

}  // namespace tarnwick::testing
