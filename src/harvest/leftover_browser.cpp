#include "harvest/leftover_browser.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "db/models.h"
#include "harvest/webdriver.h"
#include "platform/files.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerFile = "tarnwick-browser-owner.json";

// The process the profile's lock names on this host; the lock of a killed browser may name one long gone.
std::optional<pid_t> lock_holder(const fs::path& profile_dir) {
  auto lock = read_profile_lock(profile_dir);
  if (!lock || lock->host != host_name() || lock->pid <= 1) return std::nullopt;
  return lock->pid;
}

std::string program_name(const fs::path& executable) {
  return utf8_text(executable.filename());
}

bool is_driver(const fs::path& executable) {
  return program_name(executable).find("chromedriver") != std::string::npos;
}

// The program is a browser: the one we start (through any links to it), or one named like the browsers we drive.
bool is_browser(const fs::path& executable, const fs::path& browser_binary) {
  if (executable.empty() || is_driver(executable)) return false;
  std::error_code ec;
  if (!browser_binary.empty() && fs::equivalent(executable, browser_binary, ec)) return true;
  return program_name(executable).find("chrom") != std::string::npos;
}

// The process holds files of the profile open: it is the browser on this profile, not a later process that was
// given the number the lock remembers (after a restart, the user's own browser, say).
bool holds_profile(pid_t pid, const fs::path& profile_dir) {
  std::error_code ec;
  fs::path profile = fs::weakly_canonical(profile_dir, ec);
  if (ec) return false;
  if (profile.filename().empty()) profile = profile.parent_path();  // written with a closing slash
  for (const auto& file : process_open_files(pid)) {
    auto [end, unused] = std::mismatch(profile.begin(), profile.end(), file.begin(), file.end());
    if (end == profile.end()) return true;
  }
  return false;
}

// True when the process is alive and is the same one as at `start`.
bool same_process(pid_t pid, unsigned long long start) {
  auto now = process_start(pid);
  return now && now->start == start;
}

}  // namespace

void record_browser_owner(const fs::path& profile_dir) {
  auto self = process_start(own_pid());
  if (!self) return;
  std::ofstream out(profile_dir / kOwnerFile, std::ios::trunc);
  out << Json{{"pid", own_pid()}, {"start", self->start}}.dump();
}

std::vector<LeftoverBrowser> find_leftover_browsers(const fs::path& profile_dir, const fs::path& browser_binary) {
  auto pid = lock_holder(profile_dir);
  if (!pid) return {};
  auto browser = process_start(*pid);
  if (!browser || !process_running(*pid)) return {};
  if (!is_browser(process_executable(*pid), browser_binary) || !holds_profile(*pid, profile_dir)) return {};
  const pid_t parent = browser->parent;
  if (!is_driver(process_executable(parent))) return {{*pid, 0}};  // its driver has gone
  auto driver = process_start(parent);
  if (!driver) return {};
  // The application that drove the browser, as it noted itself on the profile.
  std::optional<std::pair<pid_t, unsigned long long>> owner;  // its pid and start
  {
    std::ifstream in(profile_dir / kOwnerFile);
    Json noted = Json::parse(in, nullptr, false);
    const Json* owner_pid = noted.is_discarded() ? nullptr : find_path(noted, "pid");
    const Json* start = noted.is_discarded() ? nullptr : find_path(noted, "start");
    if (owner_pid && start && owner_pid->is_number_integer() && start->is_number_unsigned())
      owner = std::make_pair(owner_pid->get<pid_t>(), start->get<unsigned long long>());
  }
  // The driver's application is gone: the one noted on the profile is no longer there, or the driver was orphaned.
  const bool application_gone = driver->parent == 1 || (owner && !same_process(owner->first, owner->second));
  if (!application_gone) return {};
  return {{*pid, parent}};
}

bool end_leftover_browser(const LeftoverBrowser& leftover) {
  bool gone = true;
  for (pid_t pid : {leftover.browser, leftover.driver}) {
    if (pid > 0) gone = end_process(pid, 5, 2) && gone;
  }
  return gone;
}

}  // namespace tarnwick
