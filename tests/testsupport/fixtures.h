#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

namespace fs = std::filesystem;

inline constexpr const char* kTestDbPassword = "TestPassw0rd1234";

// Whether the condition holds within `limit`, looked at every 20 ms: the machine may be slow and busy, so callers
// give generous limits.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

fs::path build_dir();
fs::path source_dir();
// A fresh folder below this test program's own temporary root.
fs::path make_temp_dir(const std::string& prefix = "t");

// An application folder of the test's own: links to the build's bin/ and resource/ files,
// and a resource/installation.json with the given bases (loopback fixtures) and the test password.
fs::path make_app_dir(const std::string& web_base = "https://wx.zsxq.com/",
                      const std::string& api_base = "https://api.zsxq.com/",
                      const std::string& maker_base = "https://maker.tarnwick.invalid/");

// Adds or replaces one value of the application folder's resource/installation.json.
void set_installation_value(const fs::path& app_dir, const std::string& key, const nlohmann::ordered_json& value);

// Points HOME at a fresh folder and rebuilds the configuration from it; restores both when it ends.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string old_home_;
};

// The whole file, byte for byte; empty when it cannot be read (a log not written yet).
std::string read_text(const fs::path& file);

// Re-reads the configuration from the current HOME and application folder.
void reload_config();

}  // namespace tarnwick::testing
