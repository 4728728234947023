#include "harvest/spider.h"

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "db/dbms.h"
#include "db/errors.h"
#include "db/repository.h"
#include "db/storage.h"
#include "harvest/httpclient.h"
#include "harvest/leftover_browser.h"
#include "shell/config.h"
#include "shell/first_start.h"
#include "shell/log.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScrollScript =
    "window.scrollTo(0,document.body.scrollHeight); return document.body.scrollHeight;";
constexpr const char* kScrollUpScript = "window.scrollBy(0,-window.innerHeight); return document.body.scrollHeight;";
constexpr const char* kMissingBody = "No resource with given identifier found";
constexpr int kNotLoggedIn = 401;
// The page's log of a browser that is gone (closed, crashed, its driver ended); the driver's own words about it
// go to the log file alone, through a logger the page does not read.
constexpr const char* kBrowserGone = "浏览器已关闭或无法连接";
void log_lost_browser_detail(spdlog::level::level_enum level, const std::string& what, const std::exception& e) {
  log_exception(get_logger("webdriver"), level, what, e);
}
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

}  // namespace

Spider::Spider(std::shared_ptr<spdlog::sinks::sink> log_handler, SessionFactory factory)
    : _logger(get_logger("spider")),
      _log_handler(std::move(log_handler)),
      _factory(std::move(factory)),
      _download_dir(config().download_dir()),
      _cache_dir(config().browser_cache_dir()) {
  // The sink is attached to the logger here and taken off again in the destructor.
  if (_log_handler) _logger->sinks().push_back(_log_handler);
  if (!_factory) {
    _factory = [](const SessionOptions& options) { return std::make_shared<WebDriver>(options); };
  }
}

// Nothing may be thrown out of a destructor, so whatever quitting raises is swallowed. The browser
// goes first, while the sink is still attached and can record a failed quit.
Spider::~Spider() {
  try {
    _quit_browser();
  } catch (...) {
  }
  if (_log_handler) {
    auto& sinks = _logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _log_handler), sinks.end());
  }
}

// The returned pointer shares ownership: the object outlives _quit_browser in the caller's hands,
// though the session has been quit by then. It is null when no browser is open.
std::shared_ptr<BrowserSession> Spider::browser() const {
  std::lock_guard lock(_driver_lock);
  return _driver;
}

std::vector<std::string> Spider::sticky_files() const {
  std::lock_guard lock(_sticky_lock);
  return _sticky_files;
}

// The empty lock block matters. wait_seconds checks the flags under _wake_mutex; taking that mutex
// after a flag has changed ensures that a waiter either sees the new value or is already asleep
// and gets the notification. Callers must change the flag first.
void Spider::wake() {
  { std::lock_guard lock(_wake_mutex); }
  _wake.notify_all();
}

void Spider::wait_seconds(int seconds, bool until_resumed) {
  wait_for(std::chrono::seconds(std::max(seconds, 0)), until_resumed);
}

void Spider::wait_for(std::chrono::milliseconds duration, bool until_resumed) {
  std::unique_lock lock(_wake_mutex);
  _wake.wait_for(lock, duration, [&] { return _stop_flag.load() || (until_resumed && !_suspend_flag.load()); });
}

void Spider::set_unattended(bool unattended, int reread_days) {
  _unattended = unattended;
  _reread_days = reread_days;
}

std::string Spider::last_failure() const {
  std::lock_guard lock(_failure_lock);
  return _last_failure;
}

void Spider::fail_session(const std::string& text) {
  std::lock_guard lock(_failure_lock);
  _last_failure = text;
  _last_end = SessionEnd::Failed;
}

void Spider::start(const std::string& link, const std::optional<fs::path>& download_dir) {
  // The flags are cleared before the browser starts, so that a stop arriving while it starts is not lost.
  _stop_flag = false;
  _suspend_flag = false;
  _last_end = SessionEnd::Stopped;
  {
    std::lock_guard lock(_failure_lock);
    _last_failure.clear();
  }
  _topic_replies = 0;
  _login_required = false;
  _reread_announced = false;
  _group_id = link.substr(link.rfind('/') == std::string::npos ? 0 : link.rfind('/') + 1);
  if (download_dir) _download_dir = *download_dir;
  _tracker.clear();  // the replies of an earlier browser can no longer be read
  _coverage.reset();
  _name_of_group.reset();
  _coverage_unconfirmed = false;
  _announced_hole.reset();
  _failed_lists.clear();
  _refreshed_after_failure = false;
  _failures_in_row = 0;
  try {
    _logger->info("开始启动浏览器");
    auto session = _init_browser();
    {
      std::lock_guard lock(_driver_lock);
      _driver = std::move(session);
    }
    if (!_stop_flag) {
      _logger->info("打开链接: {}", link);
      with_driver([&](BrowserSession& d) { d.get(link); });
      _session_began = std::chrono::steady_clock::now();
      int login_wait = config().setting.time_login_wait;
      // Without the user nobody logs in: the saved login serves, and the wait bounds the first topic reply.
      if (!_unattended) {
        _logger->info("等待{}秒进行登陆认证", login_wait);
        wait_seconds(login_wait);
      }
      if (!_unattended && !config().setting.allow_automatic_download) {
        _logger->info("自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮");
        _suspend_flag = true;
      }
      _scratch();
    }
  } catch (const std::exception& e) {
    if (_stop_flag) {
      _logger->info("浏览器已退出: {}", e.what());  // the stop quit the browser under the loop's feet
    } else if (dynamic_cast<const SessionLostError*>(&e)) {
      log_lost_browser_detail(spdlog::level::err, "浏览器会话异常结束", e);
      _logger->error("浏览器会话异常结束: {}, 请重新打开星球", kBrowserGone);
      fail_session(kBrowserGone);
    } else {
      log_exception(_logger, spdlog::level::err, "浏览器会话异常结束", e);
      fail_session(e.what());
    }
  } catch (...) {
    _logger->error("浏览器会话异常结束: 未知错误");
    fail_session("未知错误");
  }
  _confirm_coverage();
  _quit_browser();
}

std::shared_ptr<BrowserSession> Spider::_init_browser() {
  fs::create_directories(_download_dir);
  fs::create_directories(_cache_dir);
  SessionOptions options;
  options.browser_binary = browser_program(config());
  options.driver = config().chrome_driver();
  options.profile_dir = fs::absolute(_cache_dir);
  options.download_dir = fs::absolute(_download_dir);
  options.headless = _unattended;  // nobody looks at a run without the user
  // A browser of a run that was killed still holds the profile: it is ended, as a left database server is.
  for (const auto& leftover : find_leftover_browsers(options.profile_dir, options.browser_binary)) {
    if (end_leftover_browser(leftover))
      _logger->info("已结束上次运行遗留的浏览器 (pid {})", leftover.browser);
    else
      _logger->warn("无法结束上次运行遗留的浏览器 (pid {})", leftover.browser);
  }
  auto session = _factory(options);
  record_browser_owner(options.profile_dir);
  return session;
}

// Puts a ready-made session in place under the same lock, bypassing the factory and the folder
// setup.
void Spider::_attach_browser(std::shared_ptr<BrowserSession> session) {
  std::lock_guard lock(_driver_lock);
  _driver = std::move(session);
}

void Spider::_scratch() {
  std::int64_t height = 0;
  int processed = 0;
  while (true) {
    if (_stop_flag) return;
    if (_unattended && _login_required) {
      _logger->warn("社区要求登录, 本次更新结束");
      _last_end = SessionEnd::LoginRequired;
      return;
    }
    if (_unattended && _topic_replies == 0 &&
        std::chrono::steady_clock::now() - _session_began >
            std::chrono::seconds(std::max(config().setting.time_login_wait, 1))) {
      _logger->warn("{}秒内没有收到帖子, 可能需要重新登录, 本次更新结束", config().setting.time_login_wait);
      _last_end = SessionEnd::LoginRequired;
      return;
    }
    if (_suspend_flag) {
      wait_seconds(config().general_sleep_second, true);
      continue;
    }
    Json result = with_driver([](BrowserSession& d) { return d.execute_script(kScrollScript); });
    if (!result.is_number()) throw DriverError("滚动页面没有得到页面高度: " + result.dump());
    auto new_height = result.get<std::int64_t>();
    // The log is read on every pass: a topic page requested after the last read shows up only there.
    auto batch = with_driver([](BrowserSession& d) { return d.get_log("performance"); });
    if (new_height == height && batch.empty()) {
      // A topic page still on its way, or a reloaded page that is still empty, is not the end of the planet.
      if (new_height == 0 || _topic_request_pending()) {
        wait_seconds(config().general_sleep_second);
        continue;
      }
      // A refused page is not the end either: the page asks for it again after a pause.
      if (!_failed_lists.empty()) {
        if (_asked_again > 0 && !_waited_after_asking) {
          _waited_after_asking = true;  // the scroll down has only just made the page ask
          wait_seconds(config().general_sleep_second);
        } else {
          _ask_again();
        }
        continue;
      }
      _logger->info("没有更多内容需要下载");
      if (_unattended && _topic_replies > 0) {
        _logger->info("已到星球的最早帖子, 本次更新结束");
        _last_end = SessionEnd::Done;
        return;
      }
      wait_seconds(_unattended ? config().general_sleep_second : config().idle_sleep_second);
      continue;
    }
    height = new_height;

    _is_scratching = true;
    _logger->info("开启新一轮数据下载");
    try {
      processed += _process_events(batch);
      _logger->info("本轮数据处理完毕");
    } catch (const PageAbandoned& e) {
      _logger->info("本轮数据处理中断: {}, 下次下载时会重新获取", e.what());
    } catch (const SessionLostError& e) {
      log_lost_browser_detail(spdlog::level::warn, "本轮数据处理中断", e);
      _logger->warn("本轮数据处理中断: {}", kBrowserGone);
    } catch (const DriverError& e) {
      _logger->warn("本轮数据处理中断: {}", e.what());
    } catch (const std::exception& e) {
      log_exception(_logger, spdlog::level::err, "本轮数据处理中断", e);
    }
    _is_scratching = false;
    wake();

    int pause = config().setting.time_wait_scratch;
    _logger->info("暂停{}秒", pause);
    wait_seconds(pause);

    int threshold = config().setting.stop_after_duplicate_count;
    if (_unattended && threshold <= 0) threshold = 20;
    // Duplicates mean the rest is stored only when everything older is covered; a hole below is filled first.
    std::optional<Span> hole;
    if (threshold > 0 && _duplicated_saved_topics >= threshold) hole = _hole_below();
    if (hole) {
      // The pass eats into the hole from above: it is the same hole while its lower end stays.
      if (!_announced_hole || hole->oldest != _announced_hole->oldest)
        _logger->info("下方还有缺口 {} — {}, 继续下载直到补齐", coverage_date(hole->oldest),
                      coverage_date(hole->newest));
      _announced_hole = hole;
    } else if (threshold > 0 && _duplicated_saved_topics >= threshold && _unattended) {
      if (_unattended_done_at_duplicates()) {
        _last_end = SessionEnd::Done;
        return;
      }
    } else if (threshold > 0 && _duplicated_saved_topics >= threshold) {
      _logger->info("暂停, 因累计重复下载{}条数据, 达到设定的停止阈值{},若需要继续请点击'开始下载'",
                    _duplicated_saved_topics.load(), threshold);
      _suspend_flag = true;
    }
    if (config().setting.enable_automatic_refresh_latest &&
        processed > config().setting.threshold_automatic_refresh_latest && !_stop_flag) {
      _logger->info("已启用自动抓新, 自动刷新当前页面");
      processed = 0;
      _refresh_page();
    }
  }
}

bool Spider::_unattended_done_at_duplicates() {
  // The last days are read again, so that late comments and edits of recent topics reach the archive.
  const auto point = _tracker.pass_point();
  const std::int64_t reread_from = QDateTime::currentDateTimeUtc().addDays(-_reread_days).toMSecsSinceEpoch();
  if (point && *point > reread_from) {
    if (!_reread_announced) _logger->info("重新读取最近{}天的帖子, 以收到新评论和修改", _reread_days);
    _reread_announced = true;
    return false;
  }
  _logger->info("累计重复下载{}条数据, 新帖子已保存, 本次更新结束", _duplicated_saved_topics.load());
  return true;
}

void Spider::_refresh_page() {
  with_driver([](BrowserSession& d) { d.refresh(); });
}

// start(), stop() and the destructor can all end up here. The session is moved out under the lock,
// so quit() is called once and a second caller, having waited for the first, finds nothing left to
// do. A failed quit is logged, and the session counts as gone all the same.
void Spider::_quit_browser() {
  std::lock_guard lock(_driver_lock);
  if (!_driver) return;
  auto session = std::move(_driver);
  _driver.reset();
  try {
    session->quit();
  } catch (const std::exception& e) {
    log_exception(_logger, spdlog::level::warn, "退出浏览器失败", e);
  }
}

// Only sets the flag: the batch in progress runs to its end, and the loop notices the suspension
// at the start of its next pass.
void Spider::pause() {
  _logger->info("暂停, 等待滞留任务处理完毕, 请耐心等待");
  _suspend_flag = true;
}

void Spider::resume() {
  _logger->info("恢复浏览器");
  _suspend_flag = false;
  _duplicated_saved_topics = 0;
  wake();
}

// The order matters: the flag is set first, then wake() ends the sleeps, then the running batch is
// awaited, and only then is the browser quit. Called from the thread that runs the batch, it would
// wait for itself forever.
void Spider::stop() {
  _logger->info("等待退出浏览器");
  _stop_flag = true;
  _suspend_flag = false;
  wake();
  while (_is_scratching) {
    std::unique_lock lock(_wake_mutex);
    // At least one second, because a configured sleep of 0 would turn this wait into a busy loop.
    _wake.wait_for(lock, std::chrono::seconds(std::max(config().general_sleep_second, 1)),
                   [&] { return !_is_scratching.load(); });
  }
  _quit_browser();
  _logger->info("退出浏览器");
}

int Spider::_process_events(const std::vector<Json>& batch) {
  for (const auto& entry : batch) {
    const Json* message = entry.is_object() ? find_path(entry, "message") : nullptr;
    Json event;
    try {
      if (!message || !message->is_string()) throw std::invalid_argument("缺少message");
      event = Json::parse(message->get<std::string>());
    } catch (const std::exception& e) {
      _logger->warn("性能日志条目无法解析, 已跳过: {} ({})", entry.dump().substr(0, 200), e.what());
      continue;
    }
    _process_single_event(event);
  }
  for (const auto& reply : _tracker.take_ready()) {
    const std::string url = reply["url"].get<std::string>();
    const int status = reply["status"].get<int>();
    if (reply.contains("error")) {
      _page_failed(url, "加载失败 " + reply["error"].get<std::string>());
      continue;
    }
    if ((status == 429 || status >= 500) && url_matches(config().topic_api_url, url)) {
      _page_failed(url, "HTTP " + std::to_string(status));
      continue;
    }
    try {
      _process_reply(url, reply["request_id"].get<std::string>());
    } catch (const SessionLostError&) {
      throw;
    } catch (const PageAbandoned&) {
      throw;
    } catch (const std::exception& e) {
      log_exception(_logger, spdlog::level::err, "处理接口 " + url + " 的响应失败", e);
    }
  }
  return static_cast<int>(batch.size());
}

void Spider::_process_single_event(const Json& event) {
  _tracker.note(event);
}

bool Spider::_topic_request_pending() const {
  return _tracker.topic_request_pending();
}

void Spider::_process_reply(const std::string& url, const std::string& request_id) {
  const Config& c = config();
  Json reply;
  try {
    reply = with_driver([&](BrowserSession& d) {
      return d.execute_cdp_cmd("Network.getResponseBody", Json{{"requestId", request_id}});
    });
  } catch (const DriverError& e) {
    if (std::string(e.what()).find(kMissingBody) == std::string::npos) throw;
    _logger->debug("跳过无法获取响应体的接口: {}", url);
    return;
  }
  std::string text = "{}";
  if (reply.is_object() && reply.contains("body") && reply["body"].is_string())
    text = std::move(reply["body"].get_ref<std::string&>());
  if (const Json* b64 = find_path(reply, "base64Encoded"); b64 && b64->is_boolean() && b64->get<bool>())
    text = QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
  Json body;
  try {
    body = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw TarnwickError("接口 " + url + " 的响应不是有效的JSON: " + e.what());
  }
  const Json* succeeded = find_path(body, "succeeded");
  const bool topic_page = url_matches(c.topic_api_url, url);
  if (topic_page) ++_topic_replies;
  if (!succeeded || !succeeded->is_boolean() || !succeeded->get<bool>()) {
    if (topic_page) {
      const Json* code = find_path(body, "code");
      // The community's answer to a visitor who is not logged in ends a run without the user; with the user the
      // page is asked for again as any refused page, while the user logs in.
      if (_unattended && code && code->is_number_integer() && code->get<int>() == kNotLoggedIn) {
        _login_required = true;
        _logger->warn("接口 {} 要求登录", url);
        return;
      }
      _page_failed(url, code ? code->dump() : "无");
      return;
    }
    _logger->debug("跳过没有succeeded响应的接口: {}", url);
    return;
  }
  if (topic_page) {
    // The first good page of a reloaded page: the page asks again for every list it shows, as the loop scrolls it,
    // so a refused list it no longer shows (a hashtag left behind) must not hold the loop for ever.
    if (_refreshed_after_failure) _failed_lists.clear();
    _refreshed_after_failure = false;
    _failed_lists.erase(url.substr(0, url.find('?')));
    _failures_in_row = 0;
  }
  Topics topics;
  Json* list = nullptr;
  if (body.is_object() && body.contains("resp_data") && body["resp_data"].is_object() &&
      body["resp_data"].contains("topics"))
    list = &body["resp_data"]["topics"];
  if (list && list->is_array()) {
    for (auto& item : *list) {
      if (item.is_object())
        topics.push_back(std::move(item));
      else
        _logger->warn("接口 {} 的帖子数据无效, 已忽略: {}", url, item.dump().substr(0, 200));
    }
  }
  if (topics.empty()) {
    // An empty page below the last one is the end of the planet's timeline.
    if (auto span = _tracker.timeline_page(url, _group_id, topics)) _record_coverage(*span);
    _logger->debug("跳过响应中没有topics数据的接口: {}", url);
    return;
  }

  if (url_matches(c.sticky_api_url, url)) {
    auto names = _extract_files(topics);
    {
      std::lock_guard lock(_sticky_lock);
      _sticky_files = names;
    }
    if (!names.empty()) _logger->info("发现置顶帖的附件 {}", format_name_list(names));
    return;
  }
  if (!url_matches(c.topic_api_url, url)) {
    _logger->debug("忽略非帖子接口: {}", url);
    return;
  }
  if (starts_with(url, c.group_api_url)) {
    auto pieces = split(url, '/');
    if (std::find(pieces.begin(), pieces.end(), _group_id) == pieces.end()) {
      _logger->error("监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'");
      return;
    }
  }

  // The times are read once, here: the save stores them as dates and the coverage reads its stretch from them.
  RecordTransformer::transform_time_field(topics);
  _until_done([&] {
    auto [total, duplicated] = bulk_save_topics(topics);
    _duplicated_saved_topics += duplicated;
    _saved_topics += total;
    _logger->info("成功保存了{}条数据, 其中有{}条重复", total, duplicated);
  });
  if (_logger->should_log(spdlog::level::debug)) _logger->debug("{}", Json(topics).dump());

  // The page counts as covered only once what it mentions is on the disk: a page whose pictures could not be
  // written for lack of space is done again when the user resumes. Any other failure of a download costs the
  // downloads after it, as it always did, but the page's topics are stored and it is covered.
  std::exception_ptr failed;
  auto download = [&](bool wanted, const char* line, auto&& step) {
    if (!wanted || failed) return;
    _logger->info(line);
    try {
      _until_done(step);
    } catch (const SessionLostError&) {
      throw;
    } catch (const PageAbandoned&) {
      throw;
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
  };
  download(!config().setting.skip_download_images, "开始下载帖子的图片", [&] { _download_images(topics); });
  download(!config().setting.skip_download_images_in_comments, "开始下载帖子评论中的图片",
           [&] { _download_images_in_comments(topics); });
  download(!config().setting.skip_download_files, "开始下载帖子的附件", [&] { _download_files(topics); });
  download(true, "开始下载帖子里的用户信息", [&] { _download_accounts(topics); });
  if (auto span = _tracker.timeline_page(url, _group_id, topics)) _until_done([&] { _record_coverage(*span); });
  if (failed) std::rethrow_exception(failed);
}

template <typename Step>
void Spider::_until_done(Step&& step) {
  while (true) {
    if (_stop_flag) throw PageAbandoned("下载已停止, 本页未完成");
    try {
      step();
      return;
    } catch (const SessionLostError&) {
      throw;
    } catch (const PageAbandoned&) {
      throw;
    } catch (const std::exception& e) {
      if (is_disk_full(e))
        _wait_out_full_disk(e);
      else if (dynamic_cast<const ConnectionFailure*>(&e) || database_state() != DatabaseState::Up)
        _wait_for_database(e);
      else
        throw;
    }
  }
}

void Spider::_wait_out_full_disk(const std::exception& error) {
  const auto* full = dynamic_cast<const DiskFullError*>(&error);
  get_logger("spider_detail")->error("disk full: {}", full ? full->detail() : describe_exception(error));
  _logger->error("{}, 下载已暂停; 清理磁盘后请点击'开始下载'继续, 未完成的页面会重新下载", DiskFullError::kMessage);
  _suspend_flag = true;
  ++_disk_full_pauses;
  wait_for(std::chrono::hours(24 * 365), true);
  if (_stop_flag) throw PageAbandoned("下载已停止, 本页未完成");
}

void Spider::_wait_for_database(const std::exception& error) {
  log_exception(get_logger("spider_detail"), spdlog::level::warn, "database unavailable", error);
  _logger->warn("数据库暂时无法使用, 下载已暂停, 数据库恢复后自动继续");
  const bool external = config().external_database();
  while (!_stop_flag) {
    // Our own server is watched and started again; an external deployment is asked now and then.
    if (!external && !wait_for_database(std::chrono::seconds(1), [this] { return _stop_flag.load(); })) continue;
    if (_stop_flag) break;
    if (is_server_alive()) {
      _logger->info("数据库已恢复, 继续下载");
      return;
    }
    wait_seconds(external ? 5 : 1);
  }
  throw PageAbandoned("下载已停止, 本页未完成");
}

std::chrono::milliseconds backoff_after(int failures, std::chrono::milliseconds base, std::chrono::milliseconds max) {
  auto wait = base;
  for (int i = 1; i < failures && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

void Spider::_page_failed(const std::string& url, const std::string& code) {
  _failed_lists.insert(url.substr(0, url.find('?')));
  ++_failures_in_row;
  _asked_again = 0;
  _logger->warn("接口 {} 请求失败, 代码 {}, 可能已被限流, 稍后重新请求", url, code);
}

void Spider::_ask_again() {
  const auto wait = backoff_after(_failures_in_row, _backoff_base, _backoff_max);
  _logger->info("等待{}秒后重新请求失败的页面", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  wait_for(wait);
  if (_stop_flag) return;
  _waited_after_asking = false;
  if (_asked_again++ == 0) {
    // The page asks for its next topics when it is scrolled to its bottom, which the next pass does.
    with_driver([](BrowserSession& d) { d.execute_script(kScrollUpScript); });
  } else {
    _logger->info("重新请求没有发出, 刷新当前页面");
    _refreshed_after_failure = true;
    _refresh_page();
  }
}

}  // namespace tarnwick
