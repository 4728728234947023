// The update check: asks the maker's service whether a newer version exists, comparing semantic versions; any
// failure is logged and means no update.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "db/models.h"

namespace tarnwick {

// A version in the form MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]. Numbers are kept as their digits, so a
// version of any length compares without overflow; build metadata is checked and then dropped.
struct SemVer {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;

  // Fails with std::invalid_argument naming the text when it is not a valid version.
  static SemVer parse(const std::string& text);
};

// Precedence: negative when a is older than b, zero when equal, positive when newer.
int compare_versions(const SemVer& a, const SemVer& b);
int compare_versions(const std::string& a, const std::string& b);

// Asks the maker's service whether a newer version exists and offers to open its download page.
class Updater {
 public:
  // `master` is the window the question box is shown over. The service's address and the running version are
  // taken from the configuration here, so a check on another thread reads nothing shared.
  explicit Updater(QPointer<QWidget> master = nullptr);

  // The newer version, or absent when there is none or the check failed (then logged).
  std::optional<UpdateInfo> _check_update();
  // Runs on a background task; the question box and the browser are opened by the window thread, which the
  // check leaves the question to without waiting for its answer. Once `stop_requested` answers true, or the
  // application quits before the question is asked, nothing is asked. Never throws.
  void check_update(const std::function<bool()>& stop_requested = {});

 private:
  void _offer(const UpdateInfo& info, const std::function<bool()>& stop_requested);

  std::shared_ptr<spdlog::logger> _logger;
  QPointer<QWidget> _master;
  std::string _updater_url;
  std::string _app_version;
};

}  // namespace tarnwick
