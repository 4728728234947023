#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Runs fake_site.py (Debian's python3) on two loopback ports for the life of the object.
class FakeSite {
 public:
  // Extra command-line options of the site, e.g. {"--extra-after-page", "2"}.
  explicit FakeSite(const std::vector<std::string>& options = {});
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // Both end in "/".
  std::string web_base() const;
  std::string api_base() const;
  // The planet page of a group.
  std::string planet_link(const std::string& group_id) const { return web_base() + "group/" + group_id; }

 private:
  pid_t process_ = -1;
  int web_port_ = 0;
  int api_port_ = 0;
};

}  // namespace tarnwick::testing
