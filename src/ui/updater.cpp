#include "ui/updater.h"

#include <QApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

#include "harvest/httpclient.h"
#include "shell/background_task.h"
#include "shell/config.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"

namespace tarnwick {

namespace {

// The update check waits less than the harvester's calls: it must never hold anything up.
constexpr long kUpdateTimeoutSeconds = 3;

// Spells out the ASCII ranges, so the locale has no say. An empty identifier fails, which is how
// "1.0.0-a..b" is rejected.
bool is_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros pass here. Build identifiers may have them, as in "1.0.0+007"; is_number is the
// stricter test.
bool is_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A number of the version core or a numeric pre-release identifier: digits without a leading zero.
bool is_number(const std::string& s) {
  return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers' checks depend on this to catch stray separators. For the last part `end` is npos, and
// substr cuts the oversized length down to the end of the text.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// More digits means a larger number only because parse has refused leading zeros: "10" beats "9"
// by length. At equal length, text order is numeric order.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = is_digits(a);
  bool bn = is_digits(b);
  if (an && bn) return compare_numbers(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

SemVer SemVer::parse(const std::string& text) {
  auto invalid = [&] { return std::invalid_argument("'" + text + "' is not a valid semantic version"); };
  std::string rest = text;
  // The build part is cut off first because it may hold hyphens: in "1.0.0+a-b" the hyphen must
  // not start a pre-release. After that the first hyphen is the separator and later ones belong to
  // the identifiers.
  if (size_t plus = rest.find('+'); plus != std::string::npos) {
    for (const auto& id : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(id)) throw invalid();
    rest.resize(plus);
  }
  SemVer v;
  if (size_t dash = rest.find('-'); dash != std::string::npos) {
    v.pre_release = split(rest.substr(dash + 1), '.');
    // "1.0.0-01" is refused for its leading zero, while "1.0.0-0a" passes because it is not all
    // digits.
    for (const auto& id : v.pre_release)
      if (!is_identifier(id) || (is_digits(id) && !is_number(id))) throw invalid();
    rest.resize(dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) throw invalid();
  for (const auto& n : core)
    if (!is_number(n)) throw invalid();
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  // The first differing number decides: for 1.10.0 against 1.9.5 the minor numbers give 1 and the
  // patch is not looked at.
  for (auto field : {&SemVer::major, &SemVer::minor, &SemVer::patch})
    if (int c = compare_numbers(a.*field, b.*field)) return c;
  // A pre-release ranks below its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  // With equal leading identifiers the longer list ranks higher, so 1.0.0-alpha is older than
  // 1.0.0-alpha.1.
  size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i])) return c;
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

int compare_versions(const std::string& a, const std::string& b) {
  return compare_versions(SemVer::parse(a), SemVer::parse(b));
}

Updater::Updater(QPointer<QWidget> master)
    : _logger(get_logger("updater")),
      _master(std::move(master)),
      _updater_url(config().updater_url),
      _app_version(config().app_version) {}

std::optional<UpdateInfo> Updater::_check_update() {
  try {
    std::string body = http_get_plain(_updater_url, kUpdateTimeoutSeconds);
    UpdateInfo info(Json::parse(body));
    if (compare_versions(info.version, _app_version) <= 0) return std::nullopt;
    return info;
  } catch (const std::exception& e) {
    _logger->error("检查更新失败: {}", e.what());
    return std::nullopt;
  }
}

void Updater::check_update(const std::function<bool()>& stop_requested) {
  try {
    _logger->info("开始检查更新");
    if (auto info = _check_update()) _offer(*info, stop_requested);
  } catch (const std::exception& e) {
    _logger->error("检查更新失败: {}", e.what());
  } catch (...) {
    _logger->error("检查更新失败: 未知错误");
  }
}

void Updater::_offer(const UpdateInfo& info, const std::function<bool()>& stop_requested) {
  if (stop_requested && stop_requested()) return;
  // The question belongs to the window thread, and the check does not wait for its answer: the task ends once
  // it has left the question there, so a quit that comes while the box is open never waits for the user.
  auto ask = [master = _master, logger = _logger, info] {
    // The main window may have closed while the check ran, or be quitting: then there is nobody left to ask.
    if (!master || tasks_stopping()) return;
    std::string message = "最新版本: " + info.version + "\n更新地址: " + info.url + "\n是否更新？";
    if (alerts::askyesno(master.data(), "发现新版本", message) != alerts::YES) return;
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(info.url))))
      logger->error("无法打开更新地址: {}", info.url);
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    ask();
  } else {
    QMetaObject::invokeMethod(app, ask, Qt::QueuedConnection);
  }
}

}  // namespace tarnwick
