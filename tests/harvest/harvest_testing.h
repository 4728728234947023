#pragma once

// Helpers shared by the harvester's tests: a scripted browser and a factory of them, a log collector, a loopback
// HTTP server and builders for performance-log entries and topic replies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "harvest/spider.h"

namespace tarnwick {

// Reaches the Spider's fields the way its own operations would.
class SpiderTestPeer {
 public:
  static void set_group_id(Spider& spider, const std::string& id) { spider._group_id = id; }
  static void set_download_dir(Spider& spider, const std::filesystem::path& dir) { spider._download_dir = dir; }
  static void set_sticky_files(Spider& spider, std::vector<std::string> names) { spider._sticky_files = names; }
  static bool is_scratching(const Spider& spider) { return spider._is_scratching; }
  static void set_download_timeout(Spider& spider, std::chrono::milliseconds t) { spider._download_timeout = t; }
  static void set_backoff_base(Spider& spider, std::chrono::milliseconds t) { spider._backoff_base = t; }
};

namespace testing {

// Records every message with its level.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& [level, text] : records()) out.push_back(text);
    return out;
  }
  int count(const std::string& text, std::optional<spdlog::level::level_enum> level = std::nullopt) {
    int n = 0;
    for (auto& [l, t] : records())
      if (t == text && (!level || *level == l)) ++n;
    return n;
  }
  bool contains(const std::string& fragment) {
    for (auto& [l, t] : records())
      if (t.find(fragment) != std::string::npos) return true;
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

// A browser whose answers the test scripts. Every call is recorded in `calls`.
class FakeSession : public BrowserSession {
 public:
  std::deque<Json> heights;                             // one per scroll; when empty the browser is "closed"
  std::deque<std::vector<Json>> batches;                // one per log read; when empty the read is empty
  std::map<std::string, std::function<Json()>> bodies;  // by request id; may throw
  std::map<std::string, std::string> elements;          // xpath -> element id; others are missing
  std::function<void(const std::string&)> on_click;     // called with the element id
  std::vector<std::string> calls;
  int quits = 0;

  void get(const std::string& url) override { record("get " + url); }
  Json execute_script(const std::string&) override {
    record("scroll");
    std::lock_guard lock(mutex_);
    if (heights.empty()) throw SessionLostError("invalid session id: the window was closed");
    Json h = heights.front();
    heights.pop_front();
    return h;
  }
  std::vector<Json> get_log(const std::string& type) override {
    record("log " + type);
    std::lock_guard lock(mutex_);
    if (batches.empty()) return {};
    auto b = std::move(batches.front());
    batches.pop_front();
    return b;
  }
  Json execute_cdp_cmd(const std::string& cmd, const Json& params) override {
    std::string id = params.value("requestId", std::string());
    record("cdp " + cmd + " " + id);
    std::function<Json()> body;
    {
      std::lock_guard lock(mutex_);
      auto it = bodies.find(id);
      if (it == bodies.end())
        throw DriverError(
            "unknown error: unhandled inspector error: {\"code\":-32000,\"message\":\"No resource with given "
            "identifier found\"}");
      body = it->second;
    }
    return body();
  }
  std::string find_element_by_xpath(const std::string& xpath) override {
    record("find " + xpath);
    std::lock_guard lock(mutex_);
    auto it = elements.find(xpath);
    if (it == elements.end()) throw NoSuchElementError("no such element: Unable to locate element");
    return it->second;
  }
  void click_element(const std::string& element) override {
    record("click " + element);
    if (on_click) on_click(element);
  }
  void click_at_offset(int x, int y) override { record("offset " + std::to_string(x) + "," + std::to_string(y)); }
  void refresh() override { record("refresh"); }
  void quit() override {
    record("quit");
    std::lock_guard lock(mutex_);
    ++quits;
  }

  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : recorded())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }
  std::mutex mutex_;
};

// A browser factory whose sessions the test hands out: `hold` keeps the launch waiting until released, `fail`
// makes it refuse like a chromedriver that cannot start.
struct ScriptedBrowsers {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  std::string fail;
  int scrolls = 10000;  // of a page that never grows; then the browser is closed
  int launches = 0;
  std::vector<SessionOptions> options;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  // What the first session's page logs at its first look, and the bodies of the replies in it.
  std::vector<Json> first_batch;
  std::map<std::string, std::function<Json()>> first_bodies;

  Spider::SessionFactory factory() {
    return [this](const SessionOptions& o) -> std::shared_ptr<BrowserSession> {
      std::unique_lock lock(mutex);
      ++launches;
      options.push_back(o);
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
      if (!fail.empty()) throw DriverError(fail);
      auto session = std::make_shared<FakeSession>();
      // A page that never grows: the loop idles until it is stopped or the browser is closed.
      for (int i = 0; i < scrolls; ++i) session->heights.push_back(100);
      if (sessions.empty()) {
        session->batches.push_back(first_batch);
        session->bodies = first_bodies;
      }
      sessions.push_back(session);
      return session;
    };
  }
  int launched() {
    std::lock_guard lock(mutex);
    return launches;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

// One performance-log entry as the driver hands it out: the event is a JSON text in `message`.
Json log_entry(const std::string& method, const std::string& type, const std::string& url,
               const std::string& request_id, int status = 200);
// The page sending a request (Network.requestWillBeSent, type XHR).
Json request_sent(const std::string& url, const std::string& request_id);
// The end of a request's load: Network.loadingFinished, or Network.loadingFailed with this error text.
Json load_end(const std::string& request_id, const std::string& failure = "");
// The batch with the finished load of every reply in it appended, as the browser logs it once the body is in.
std::vector<Json> loaded(std::vector<Json> batch);
// A reply body of the topic API holding these topics.
Json topics_body(const Json& topics, bool succeeded = true);
// A getResponseBody result whose body is the given JSON.
Json body_result(const Json& body);

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as written
  std::string body;
};

// A loopback HTTP/1.1 server on a free port. The handler answers a whole raw response, or nothing to keep the
// connection open without a word (a silent server).
class LoopbackServer {
 public:
  using Handler = std::function<std::optional<std::string>(const HttpRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<HttpRequest> requests();
  int count(const std::string& path);

  static std::string response(int status, const std::string& body,
                              const std::string& content_type = "application/octet-stream");

 private:
  void serve();
  void handle(std::intptr_t fd);

  Handler handler_;
  std::intptr_t listen_fd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it.
int refused_port();

}  // namespace testing
}  // namespace tarnwick
