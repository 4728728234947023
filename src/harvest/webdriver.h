// The browser driver's protocol: one session of commands over HTTP and the browser's performance log, with
// every failure an exception of one family, a lost session told apart from the rest.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "shell/errors.h"

namespace tarnwick {

using Json = nlohmann::ordered_json;

// Every failure of the browser or its driver.
class DriverError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// The page holds no element for the expression.
class NoSuchElementError : public DriverError {
 public:
  using DriverError::DriverError;
};

// The session itself is gone: the browser or its window was closed, crashed, or the driver does not answer.
// Nothing more can be done with the session after it.
class SessionLostError : public DriverError {
 public:
  using DriverError::DriverError;
};

// What a new browser session is started with.
struct SessionOptions {
  std::filesystem::path browser_binary;
  std::filesystem::path driver;
  std::filesystem::path profile_dir;   // absolute
  std::filesystem::path download_dir;  // absolute
  bool headless = false;               // a browser without a window, for runs without the user
};

// The operations the harvester uses on a browser; tests stand in a fake.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;

  // Returns once the page has loaded.
  virtual void get(const std::string& url) = 0;
  // The script's return value.
  virtual Json execute_script(const std::string& script) = 0;
  // Entries of the named log recorded since the last read, oldest first; each object carries `message`.
  virtual std::vector<Json> get_log(const std::string& type) = 0;
  // One DevTools command passed through the driver; its result object.
  virtual Json execute_cdp_cmd(const std::string& cmd, const Json& params) = 0;
  // The first element matching the XPath (an opaque reference), or NoSuchElementError.
  virtual std::string find_element_by_xpath(const std::string& xpath) = 0;
  // Moves the pointer to the element's centre and clicks.
  virtual void click_element(const std::string& element) = 0;
  // Moves the pointer by the offset from where it is and clicks there.
  virtual void click_at_offset(int x, int y) = 0;
  virtual void refresh() = 0;
  // Ends browser and driver; harmless when they are gone already.
  virtual void quit() = 0;
};

// The W3C WebDriver client: starts chromedriver as a child on a free loopback port and talks to it.
class WebDriver : public BrowserSession {
 public:
  // Starts the driver and a session, or fails with DriverError (the driver is ended again).
  explicit WebDriver(const SessionOptions& options);
  ~WebDriver() override;
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  void get(const std::string& url) override;
  Json execute_script(const std::string& script) override;
  std::vector<Json> get_log(const std::string& type) override;
  Json execute_cdp_cmd(const std::string& cmd, const Json& params) override;
  std::string find_element_by_xpath(const std::string& xpath) override;
  void click_element(const std::string& element) override;
  void click_at_offset(int x, int y) override;
  void refresh() override;
  void quit() override;

  int port() const { return _port; }
  const std::string& session_id() const { return _session_id; }

  // The capabilities of a new session for these options (exposed for tests).
  static Json capabilities(const SessionOptions& options);

 private:
  // One command: the reply's `value`, or the driver's error as DriverError / NoSuchElementError.
  Json command(const std::string& method, const std::string& path, const Json& body = Json());
  Json session_command(const std::string& method, const std::string& path, const Json& body = Json());
  void start_driver(const std::filesystem::path& driver);
  void wait_driver_ready();
  void stop_driver();

  std::mutex _mutex;  // one command at a time on the shared connection
  void* _curl = nullptr;
  pid_t _process = -1;
  int _port = 0;
  std::string _session_id;
};

// What a profile's SingletonLock says: the browser makes it a symbolic link to "<host>-<pid>" when it opens the
// profile, and one that was killed leaves it behind.
struct ProfileLock {
  std::string host;
  pid_t pid = 0;
};
// The lock of the profile; nothing when there is none or it is not of that form.
std::optional<ProfileLock> read_profile_lock(const std::filesystem::path& profile_dir);
// Whether the browser the profile's lock names still runs (one on another host is taken to).
bool profile_in_use(const std::filesystem::path& profile_dir);

}  // namespace tarnwick
