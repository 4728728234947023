#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/fake_site/fake_site.h"
#include "testsupport/fixtures.h"

namespace tarnwick::testing {

// What a test that harvests through the window needs around the application: the fake community site, a
// temporary home whose configuration points at it, and chromium where the configuration looks for it.
class BrowserWorld {
 public:
  // `site_options` are the fake site's command-line options.
  explicit BrowserWorld(const std::vector<std::string>& site_options = {});
  ~BrowserWorld();
  BrowserWorld(const BrowserWorld&) = delete;
  BrowserWorld& operator=(const BrowserWorld&) = delete;

  // Short waits: the harvester's fixed pauses would only slow a test down.
  static void shorten_waits();

  std::unique_ptr<FakeSite> site;
  std::unique_ptr<TempHome> home;
  std::filesystem::path profile;  // the browser's user data directory
};

// Browser processes (not their helpers) running on this profile.
int browsers_on(const std::filesystem::path& profile);

}  // namespace tarnwick::testing
