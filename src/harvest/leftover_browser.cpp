#include "harvest/leftover_browser.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "db/models.h"
#include "shell/child_process.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerFile = "tarnwick-browser-owner.json";

// Field 4 (the parent) and field 22 (the start time, in clock ticks since boot) of /proc/<pid>/stat; nothing when
// the process is gone.
std::optional<std::pair<pid_t, unsigned long long>> parent_and_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  pid_t parent = 0;
  unsigned long long start = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 4) parent = static_cast<pid_t>(std::stol(field));
    if (index == 22) {
      start = std::stoull(field);
      return std::make_pair(parent, start);
    }
  }
  return std::nullopt;
}

bool is_program(const std::vector<std::string>& args, const std::string& name) {
  return !args.empty() && fs::path(args[0]).filename().string().find(name) != std::string::npos;
}

// True when the process is alive and is the same one as at `start`.
bool same_process(pid_t pid, unsigned long long start) {
  auto now = parent_and_start(pid);
  return now && now->second == start;
}

bool uses_profile(const std::vector<std::string>& args, const fs::path& profile_dir) {
  bool ours = false;
  for (const auto& a : args) {
    if (a.rfind("--type=", 0) == 0) return false;  // a helper process: its browser is the one to end
    for (const char* option : {"--user-data-dir=", "user-data-dir="}) {
      std::string prefix(option);
      std::error_code ec;
      if (a.rfind(prefix, 0) == 0 && fs::equivalent(a.substr(prefix.size()), profile_dir, ec)) ours = true;
    }
  }
  return ours;
}

}  // namespace

void record_browser_owner(const fs::path& profile_dir) {
  auto self = parent_and_start(::getpid());
  if (!self) return;
  std::ofstream out(profile_dir / kOwnerFile, std::ios::trunc);
  out << Json{{"pid", ::getpid()}, {"start", self->second}}.dump();
}

std::vector<LeftoverBrowser> find_leftover_browsers(const fs::path& profile_dir) {
  std::vector<LeftoverBrowser> found;
  std::error_code ec;
  if (!fs::is_directory(profile_dir, ec)) return found;
  // The application that drove the last browser on this profile, as it noted itself.
  std::optional<std::pair<pid_t, unsigned long long>> owner;
  {
    std::ifstream in(profile_dir / kOwnerFile);
    Json noted = Json::parse(in, nullptr, false);
    const Json* pid = noted.is_discarded() ? nullptr : find_path(noted, "pid");
    const Json* start = noted.is_discarded() ? nullptr : find_path(noted, "start");
    if (pid && start && pid->is_number_integer() && start->is_number_unsigned())
      owner = std::make_pair(pid->get<pid_t>(), start->get<unsigned long long>());
  }
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto args = process_arguments(pid);
    if (!is_program(args, "chrom") || is_program(args, "chromedriver") || !uses_profile(args, profile_dir)) continue;
    auto browser = parent_and_start(pid);
    if (!browser) continue;
    const pid_t parent = browser->first;
    if (!is_program(process_arguments(parent), "chromedriver")) {
      found.push_back({pid, 0});  // its driver has gone
      continue;
    }
    auto driver = parent_and_start(parent);
    if (!driver) continue;
    // The driver's application: the one noted on the profile when it is no longer there, or an orphaned driver.
    bool application_gone = driver->first == 1 || (owner && !same_process(owner->first, owner->second));
    if (application_gone) found.push_back({pid, parent});
  }
  return found;
}

bool end_leftover_browser(const LeftoverBrowser& leftover) {
  bool gone = true;
  for (pid_t pid : {leftover.browser, leftover.driver}) {
    if (pid > 0) gone = end_process(pid, 5, 2) && gone;
  }
  return gone;
}

}  // namespace tarnwick
