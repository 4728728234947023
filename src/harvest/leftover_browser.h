// A browser left running on our profile by an earlier run: found by the note each run leaves in the profile,
// and ended, since no new browser can open the profile while it lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace tarnwick {

// A browser still running on our profile although the run that started it is over: its driver has gone, or the
// application that drove it has (killed, crashed). Without ending it, no new browser can open the profile.
struct LeftoverBrowser {
  pid_t browser = 0;
  pid_t driver = 0;  // 0 when the driver has gone
};

// Notes in the profile folder which application process drives the browser that has just started there.
void record_browser_owner(const std::filesystem::path& profile_dir);
// The browsers on this profile (the main process of each) whose driver or application has gone. A browser on
// another profile, or one whose application still runs, is never among them.
std::vector<LeftoverBrowser> find_leftover_browsers(const std::filesystem::path& profile_dir);
// Ends the browser and its driver: asked to end, then killed when they are still there after a few seconds. True
// when both are gone.
bool end_leftover_browser(const LeftoverBrowser& leftover);

}  // namespace tarnwick
