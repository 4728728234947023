/*
 * Drives Chrome through a chromedriver child process, sending W3C WebDriver commands as JSON over
 * HTTP to a loopback port. Construction has a fixed order: port, child process, readiness poll,
 * then the session request, whose id the page operations need. Those operations go through
 * session_command, which adds the id, to command, which holds the lock, does the transfer and
 * sorts failures into the DriverError family. quit ends the session before the child. The profile
 * lock is read to explain a session request that failed.
 */
#include "harvest/webdriver.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "harvest/httpclient.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "shell/curl_request.h"
#include "shell/first_start.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The key under which the W3C protocol wraps an element reference; it serves both to read a found
// element and to name one as a pointer's origin.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr long kCommandTimeoutSeconds = 360;  // above the driver's own page-load limit of 300 s
constexpr auto kDriverReadyWait = std::chrono::seconds(20);

int free_loopback_port() {
  try {
    return pick_loopback_port();
  } catch (const std::system_error& e) {
    throw DriverError("无法为浏览器驱动分配端口: " + e.code().message());
  }
}

// The driver's errors after which the session cannot go on.
bool is_session_lost(const std::string& kind, const std::string& message) {
  // These two kinds are enough by themselves; the other losses are recognised by a phrase inside
  // the message, whatever kind it came under.
  if (kind == "invalid session id" || kind == "no such window") return true;
  for (const char* gone : {"chrome not reachable", "disconnected:", "target crashed", "target window already closed"})
    if (message.find(gone) != std::string::npos) return true;
  return false;
}

}  // namespace

// Reads the link's own target without following it, so the target need not exist as a file. For
// example "my-host-4321" splits at the last dash into host "my-host" and pid 4321.
std::optional<ProfileLock> read_profile_lock(const fs::path& profile_dir) {
  std::error_code ec;
  const std::string target = utf8_text(fs::read_symlink(profile_dir / "SingletonLock", ec));
  if (ec) return std::nullopt;
  const auto dash = target.rfind('-');  // host names may hold dashes themselves
  if (dash == std::string::npos) return std::nullopt;
  const std::string number = target.substr(dash + 1);
  // Digits only and at most nine of them: the largest, 999999999, fits a 32-bit pid, so the
  // conversion below can neither throw nor overflow.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9)
    return std::nullopt;
  const auto pid = static_cast<pid_t>(std::stol(number));
  if (pid <= 0) return std::nullopt;
  return ProfileLock{target.substr(0, dash), pid};
}

// The link alone does not mean use, since a killed browser leaves it behind; on this machine the
// process it names must also exist.
bool profile_in_use(const fs::path& profile_dir) {
  auto lock = read_profile_lock(profile_dir);
  if (!lock) return false;
  if (lock->host != host_name()) return true;  // another machine holds it: assume it is alive
  return process_exists(lock->pid);
}

Json WebDriver::capabilities(const SessionOptions& options) {
  std::string download = utf8_text(options.download_dir);
  // Downloads must land in the given folder without a dialog, because nobody answers a prompt in
  // the session.
  Json prefs = {{"profile.default_content_settings.popups", 0},
                {"download.prompt_for_download", false},
                {"download.directory_upgrade", true},
                {"safebrowsing.enabled", true},
                {"download.default_directory", download},
                {"savefile.default_directory", download},
                // PDFs served inline would open in the viewer instead of being saved.
                {"plugins.always_open_pdf_externally", true}};
  Json args = Json::array({"user-data-dir=" + utf8_text(options.profile_dir), "--offline", "--no-sandbox"});
  if (options.headless) args.push_back("--headless=new");
  Json chrome = {{"binary", utf8_text(options.browser_binary)}, {"args", args}, {"prefs", prefs}};
  // The performance log has to be requested here, when the session is made; get_log can read it
  // only if the session was started with it.
  return {{"capabilities",
           {{"alwaysMatch",
             {{"browserName", "chrome"},
              {"goog:chromeOptions", chrome},
              {"goog:loggingPrefs", {{"performance", "ALL"}}}}}}}};
}

WebDriver::WebDriver(const SessionOptions& options) {
  if (!is_executable(options.browser_binary))
    throw DriverError("找不到浏览器程序: " + utf8_text(options.browser_binary));
  if (!is_executable(options.driver)) throw DriverError("找不到浏览器驱动程序: " + utf8_text(options.driver));
  curl_global_setup();
  _curl = curl_easy_init();
  if (!_curl) throw DriverError("无法创建浏览器驱动的连接");
  try {
    start_driver(options.driver);
    wait_driver_ready();
    Json value;
    try {
      // The profile lock is consulted only after the session request has failed, so a leftover
      // lock never prevents a start; it only gives the error a clearer cause.
      value = command("POST", "/session", capabilities(options));
    } catch (const DriverError& e) {
      if (profile_in_use(options.profile_dir))
        throw DriverError("浏览器配置目录 " + utf8_text(options.profile_dir) +
                          " 正被另一个浏览器使用, 请先关闭那个浏览器再打开星球 (" + e.what() + ")");
      throw;
    }
    if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
      throw DriverError("浏览器驱动没有返回会话编号: " + value.dump());
    _session_id = value["sessionId"].get<std::string>();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the child and the curl handle are
    // released by hand here.
    stop_driver();
    curl_easy_cleanup(static_cast<CURL*>(_curl));
    _curl = nullptr;
    throw;
  }
}

// An exception leaving a destructor would end the program, hence the catch. The curl handle goes
// last because quit still sends a command through it.
WebDriver::~WebDriver() {
  try {
    quit();
  } catch (...) {
  }
  if (_curl) curl_easy_cleanup(static_cast<CURL*>(_curl));
}

void WebDriver::start_driver(const fs::path& driver) {
  _port = free_loopback_port();
  try {
    _process = spawn_child({utf8_text(driver), "--port=" + std::to_string(_port)}, ChildOutput::Null, ChildOutput::Null,
                           "无法启动浏览器驱动 " + utf8_text(driver))
                   .pid;
  } catch (const std::system_error& e) {
    throw DriverError(e.what());
  }
}

void WebDriver::wait_driver_ready() {
  auto deadline = std::chrono::steady_clock::now() + kDriverReadyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_child(_process)) {
      // The child has been reaped and its number may be given to another process; clearing it
      // keeps stop_driver from signalling that one.
      _process = -1;
      throw DriverError("浏览器驱动启动后立即退出了");
    }
    try {
      // A refused connection arrives from command as SessionLostError, which is a DriverError, so
      // the catch below treats it as "try again" during start-up.
      Json value = command("GET", "/status");
      if (value.is_object() && value.value("ready", false)) return;
    } catch (const DriverError&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw DriverError("浏览器驱动在 " + std::to_string(kDriverReadyWait.count()) + " 秒内没有就绪");
}

// Does nothing without a child, so quit, the failed constructor and the destructor may all reach
// it.
void WebDriver::stop_driver() {
  if (_process <= 0) return;
  try {
    end_child(_process, 5, 5);
  } catch (const std::system_error&) {
    // not ours to signal any more
  }
  _process = -1;
}

Json WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  std::lock_guard lock(_mutex);
  CURL* h = static_cast<CURL*>(_curl);
  if (!h) throw DriverError("浏览器驱动已关闭");
  std::string url = "http://127.0.0.1:" + std::to_string(_port) + path;
  std::string payload = body.is_null() ? std::string() : body.dump();
  // The protocol expects a JSON object with a POST, even for commands without parameters such as
  // refresh.
  if (method == "POST" && payload.empty()) payload = "{}";
  // The empty "Expect:" stops curl from asking for a 100-continue reply before it sends a larger
  // body.
  CurlRequest request(h, method, url, {"Content-Type: application/json; charset=utf-8", "Expect:"},
                      payload.empty() ? nullptr : &payload);
  // Keeps a proxy set in the environment from being used for the loopback address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kCommandTimeoutSeconds);
  CURLcode code = request.perform();
  // A transfer that fails counts as a lost session, a time-out included: without an answer the
  // state of the browser is unknown.
  if (code != CURLE_OK)
    throw SessionLostError("无法连接浏览器驱动 (" + method + " " + path + "): " + request.error_text(code));
  const long status = request.status();
  const std::string& reply = request.reply();

  Json parsed;
  try {
    parsed = Json::parse(reply);
  } catch (const Json::parse_error&) {
    throw DriverError("浏览器驱动的响应无法解析 (" + method + " " + path + ", HTTP " + std::to_string(status) +
                      "): " + reply.substr(0, 500));
  }
  Json value = parsed.is_object() && parsed.contains("value") ? parsed["value"] : Json();
  // An error is recognised by the HTTP status or by an error string in the value, so one sent with
  // status 200 is caught too.
  if (status >= 400 || (value.is_object() && value.contains("error") && value["error"].is_string())) {
    std::string kind = value.is_object() ? value.value("error", std::string("unknown error")) : "unknown error";
    std::string message = value.is_object() ? value.value("message", std::string()) : reply;
    std::string text = kind + ": " + message;
    // Tested before the message phrases, so a missing element is never taken for a lost session
    // because of its message text.
    if (kind == "no such element") throw NoSuchElementError(text);
    if (is_session_lost(kind, message)) throw SessionLostError(text);
    throw DriverError(text);
  }
  return value;
}

Json WebDriver::session_command(const std::string& method, const std::string& path, const Json& body) {
  // The id is empty before the session exists and after quit; a late call fails here without
  // contacting the driver.
  if (_session_id.empty()) throw SessionLostError("浏览器会话已结束");
  return command(method, "/session/" + _session_id + path, body);
}

void WebDriver::get(const std::string& url) {
  session_command("POST", "/url", {{"url", url}});
}

Json WebDriver::execute_script(const std::string& script) {
  return session_command("POST", "/execute/sync", {{"script", script}, {"args", Json::array()}});
}

std::vector<Json> WebDriver::get_log(const std::string& type) {
  Json value = session_command("POST", "/se/log", {{"type", type}});
  std::vector<Json> entries;
  // A value that is not a list gives an empty result instead of an error.
  if (value.is_array()) {
    entries.reserve(value.size());
    for (auto& entry : value) entries.push_back(std::move(entry));
  }
  return entries;
}

Json WebDriver::execute_cdp_cmd(const std::string& cmd, const Json& params) {
  return session_command("POST", "/goog/cdp/execute", {{"cmd", cmd}, {"params", params}});
}

std::string WebDriver::find_element_by_xpath(const std::string& xpath) {
  Json value = session_command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!value.is_object() || !value.contains(kElementKey) || !value[kElementKey].is_string())
    throw DriverError("浏览器驱动返回的元素无效: " + value.dump());
  return value[kElementKey].get<std::string>();
}

// Uses pointer actions with the element as origin, so 0, 0 means its centre. The input state is
// not released afterwards: click_at_offset starts from the position left here.
void WebDriver::click_element(const std::string& element) {
  Json pointer = {
      {"type", "pointer"},
      {"id", "mouse"},
      {"parameters", {{"pointerType", "mouse"}}},
      {"actions",
       {{{"type", "pointerMove"}, {"duration", 100}, {"origin", {{kElementKey, element}}}, {"x", 0}, {"y", 0}},
        {{"type", "pointerDown"}, {"button", 0}},
        {{"type", "pointerUp"}, {"button", 0}}}}};
  session_command("POST", "/actions", {{"actions", Json::array({pointer})}});
}

// The origin is the pointer itself, so this belongs after click_element. If that clicked at 300,
// 200, an offset of 40, 0 clicks at 340, 200. The pointer id "mouse" must match there, since the
// driver keeps the position by id.
void WebDriver::click_at_offset(int x, int y) {
  Json pointer = {{"type", "pointer"},
                  {"id", "mouse"},
                  {"parameters", {{"pointerType", "mouse"}}},
                  {"actions",
                   {{{"type", "pointerMove"}, {"duration", 100}, {"origin", "pointer"}, {"x", x}, {"y", y}},
                    {{"type", "pointerDown"}, {"button", 0}},
                    {{"type", "pointerUp"}, {"button", 0}}}}};
  session_command("POST", "/actions", {{"actions", Json::array({pointer})}});
  // The pointer's position is kept until here, so that the move above starts where the last click was.
  session_command("DELETE", "/actions");
}

void WebDriver::refresh() {
  session_command("POST", "/refresh");
}

void WebDriver::quit() {
  if (!_session_id.empty()) {
    try {
      session_command("DELETE", "");
    } catch (const DriverError&) {
      // the browser may be gone already
    }
    // Cleared even when the request failed, so a second quit, such as the destructor's, sends
    // nothing more.
    _session_id.clear();
  }
  stop_driver();
}

}  // namespace tarnwick
