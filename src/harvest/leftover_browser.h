// A browser left running on our profile by an earlier run: named by the lock the browser keeps in the profile,
// told apart by the note each run leaves there, and ended, since no new browser can open the profile while it lives.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/processes.h"

namespace tarnwick {

// A browser still running on our profile although the run that started it is over: its driver has gone, or the
// application that drove it has (killed, crashed). Without ending it, no new browser can open the profile.
struct LeftoverBrowser {
  pid_t browser = 0;
  pid_t driver = 0;  // 0 when the driver has gone
};

// Notes in the profile folder which application process drives the browser that has just started there.
void record_browser_owner(const std::filesystem::path& profile_dir);
// The browser that holds this profile (its main process), when its driver or application has gone. `browser_binary`
// is the browser this application is set to start; a browser named otherwise is recognised by its program's name.
// A process of another program or of another profile, or a browser whose application still runs, is never found.
std::vector<LeftoverBrowser> find_leftover_browsers(const std::filesystem::path& profile_dir,
                                                    const std::filesystem::path& browser_binary);
// Ends the browser and its driver: asked to end, then killed when they are still there after a few seconds. True
// when both are gone.
bool end_leftover_browser(const LeftoverBrowser& leftover);

}  // namespace tarnwick
