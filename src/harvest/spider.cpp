#include "harvest/spider.h"

#include <QByteArray>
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

#include "db/repository.h"
#include "db/storage.h"
#include "harvest/httpclient.h"
#include "shell/config.h"
#include "shell/first_start.h"
#include "shell/log.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScrollScript =
    "window.scrollTo(0,document.body.scrollHeight); return document.body.scrollHeight;";
constexpr const char* kMissingBody = "No resource with given identifier found";
constexpr const char* kDownloadButtonXpath = "//div[contains(@class, 'download') and text()='下载']";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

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

const Json& array_at(const Json& document, const std::string& dotted_path) {
  static const Json empty = Json::array();
  const Json* found = find_path(document, dotted_path);
  return found && found->is_array() ? *found : empty;
}

void append_images(std::vector<Image>& out, const Json& images) {
  for (const auto& item : images) out.push_back(Image::from_dict(item));
}

// The attachment names of one topic, in order; empty names left out.
std::vector<std::string> file_names(const Json& topic) {
  std::vector<std::string> names;
  for (const auto& file : array_at(topic, "talk.files")) {
    std::string name = text_at(file, "name");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool is_pinned(const Json& topic) {
  const Json* sticky = find_path(topic, "sticky");
  return sticky && sticky->is_boolean() && sticky->get<bool>();
}

bool is_partial_download(const std::string& file_name) {
  return file_name.size() >= 11 && file_name.compare(file_name.size() - 11, 11, ".crdownload") == 0;
}

// The files of a folder with their sizes; empty when it cannot be read.
std::map<std::string, std::uintmax_t> folder_listing(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    files[it->path().filename().string()] = size_ec ? 0 : size;
  }
  return files;
}

}  // namespace

bool url_matches(const std::string& pattern, const std::string& url) {
  QRegularExpression re("\\A(?:" + QString::fromStdString(pattern) + ")");
  return re.match(QString::fromStdString(url)).hasMatch();
}

std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both kinds of quote: glue single-quoted pieces and "'" together.
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t quote = text.find('\'', start);
    std::string piece = text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    if (!piece.empty()) {
      out += (first ? "" : ", ") + ("'" + piece + "'");
      first = false;
    }
    if (quote == std::string::npos) break;
    out += (first ? "" : ", ") + std::string("\"'\"");
    first = false;
    start = quote + 1;
  }
  return out + ")";
}

std::string file_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return QString::fromStdString(name.substr(dot)).toLower().toStdString();
}

std::string local_file_name(const std::string& name) {
  // The browser saves a name with these characters replaced by "_", a leading blank or "~" likewise, and
  // trailing dots and blanks dropped; the check for an earlier download looks for that same name.
  std::string out = name;
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos || byte < 0x20 || byte == 0x7f) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c != ' ' && c != '~') break;
    c = '_';
  }
  return out.empty() ? "_" : out;
}

bool is_path_like(const std::string& name) {
  return name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." || name == ".." ||
         (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
}

std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

Spider::Spider(std::shared_ptr<spdlog::sinks::sink> log_handler, SessionFactory factory)
    : _logger(get_logger("spider")),
      _log_handler(std::move(log_handler)),
      _factory(std::move(factory)),
      _download_dir(config().download_dir()),
      _cache_dir(config().browser_cache_dir()) {
  if (_log_handler) _logger->sinks().push_back(_log_handler);
  if (!_factory) {
    _factory = [](const SessionOptions& options) { return std::make_shared<WebDriver>(options); };
  }
}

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

template <typename F>
auto Spider::with_driver(F&& f) {
  std::lock_guard lock(_driver_lock);
  if (!_driver) throw SessionLostError("浏览器已关闭");
  return f(*_driver);
}

std::shared_ptr<BrowserSession> Spider::browser() const {
  std::lock_guard lock(_driver_lock);
  return _driver;
}

std::vector<std::string> Spider::sticky_files() const {
  std::lock_guard lock(_sticky_lock);
  return _sticky_files;
}

void Spider::wake() {
  { std::lock_guard lock(_wake_mutex); }
  _wake.notify_all();
}

void Spider::wait_seconds(int seconds, bool until_resumed) {
  std::unique_lock lock(_wake_mutex);
  _wake.wait_for(lock, std::chrono::seconds(std::max(seconds, 0)),
                 [&] { return _stop_flag.load() || (until_resumed && !_suspend_flag.load()); });
}

void Spider::start(const std::string& link, const std::optional<fs::path>& download_dir) {
  // The flags are cleared before the browser starts, so that a stop arriving while it starts is not lost.
  _stop_flag = false;
  _suspend_flag = false;
  _group_id = link.substr(link.rfind('/') == std::string::npos ? 0 : link.rfind('/') + 1);
  if (download_dir) _download_dir = *download_dir;
  _pending.clear();  // the replies of an earlier browser can no longer be read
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
      int login_wait = config().setting.time_login_wait;
      _logger->info("等待{}秒进行登陆认证", login_wait);
      wait_seconds(login_wait);
      if (!config().setting.allow_automatic_download) {
        _logger->info("自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮");
        _suspend_flag = true;
      }
      _scratch();
    }
  } catch (const std::exception& e) {
    if (_stop_flag)
      _logger->info("浏览器已退出: {}", e.what());  // the stop quit the browser under the loop's feet
    else
      log_exception(_logger, spdlog::level::err, "浏览器会话异常结束", e);
  } catch (...) {
    _logger->error("浏览器会话异常结束: 未知错误");
  }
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
  return _factory(options);
}

void Spider::_attach_browser(std::shared_ptr<BrowserSession> session) {
  std::lock_guard lock(_driver_lock);
  _driver = std::move(session);
}

void Spider::_scratch() {
  std::int64_t height = 0;
  int processed = 0;
  while (true) {
    if (_stop_flag) return;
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
      _logger->info("没有更多内容需要下载");
      wait_seconds(config().idle_sleep_second);
      continue;
    }
    height = new_height;

    _is_scratching = true;
    _logger->info("开启新一轮数据下载");
    try {
      processed += _process_events(batch);
      _logger->info("本轮数据处理完毕");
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
    if (threshold > 0 && _duplicated_saved_topics >= threshold) {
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

void Spider::_refresh_page() {
  with_driver([](BrowserSession& d) { d.refresh(); });
}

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

void Spider::stop() {
  _logger->info("等待退出浏览器");
  _stop_flag = true;
  _suspend_flag = false;
  wake();
  while (_is_scratching) {
    std::unique_lock lock(_wake_mutex);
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

  // Sticky replies first, so that the pinned attachments are known before the topic pages that hold them.
  std::vector<std::tuple<bool, std::uint64_t, std::string, std::string>> ready;  // not sticky, order, id, url
  for (const auto& [id, reply] : _pending)
    if (reply.responded && reply.finished)
      ready.emplace_back(!url_matches(config().sticky_api_url, reply.url), reply.order, id, reply.url);
  std::sort(ready.begin(), ready.end());

  for (const auto& [not_sticky, order, request_id, url] : ready) {
    _pending.erase(request_id);
    try {
      _process_reply(url, request_id);
    } catch (const SessionLostError&) {
      throw;
    } catch (const std::exception& e) {
      log_exception(_logger, spdlog::level::err, "处理接口 " + url + " 的响应失败", e);
    }
  }
  return static_cast<int>(batch.size());
}

void Spider::_process_single_event(const Json& event) {
  const std::string method = text_at(event, "message.method");
  const std::string request_id = text_at(event, "message.params.requestId");
  if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    auto it = _pending.find(request_id);
    if (it == _pending.end()) return;
    if (method == "Network.loadingFinished") {
      it->second.finished = true;
    } else {
      _logger->warn("接口 {} 加载失败, 已跳过: {}", it->second.url, text_at(event, "message.params.errorText"));
      _pending.erase(it);
    }
    return;
  }
  const Config& c = config();
  if (method == "Network.requestWillBeSent") {
    // Only remembered so that the loop knows a topic page is still on its way.
    const std::string url = text_at(event, "message.params.request.url");
    if (text_at(event, "message.params.type") == "XHR" && !request_id.empty() &&
        (url_matches(c.topic_api_url, url) || url_matches(c.sticky_api_url, url)))
      _pending[request_id].url = url;
    return;
  }
  if (!starts_with(method, "Network.responseReceived")) return;
  if (text_at(event, "message.params.type") != "XHR") return;

  const std::string url = text_at(event, "message.params.response.url");
  if (!starts_with(url, c.api_url)) {
    _logger->debug("跳过非API链接: {}", url);
    return;
  }
  if (request_id.empty()) {
    _logger->debug("跳过没有request_id的接口: {}", url);
    return;
  }
  // The browser reports the reply when its headers arrive; its body can be read once the load has finished.
  PendingReply& reply = _pending[request_id];
  reply.url = url;
  reply.responded = true;
  reply.order = ++_replies_seen;
}

bool Spider::_topic_request_pending() const {
  const Config& c = config();
  return std::any_of(_pending.begin(), _pending.end(), [&](const auto& entry) {
    const PendingReply& reply = entry.second;
    return !reply.finished && (url_matches(c.topic_api_url, reply.url) || url_matches(c.sticky_api_url, reply.url));
  });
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
  if (!succeeded || !succeeded->is_boolean() || !succeeded->get<bool>()) {
    _logger->debug("跳过没有succeeded响应的接口: {}", url);
    return;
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

  auto [total, duplicated] = bulk_save_topics(topics);
  _duplicated_saved_topics += duplicated;
  _logger->info("成功保存了{}条数据, 其中有{}条重复", total, duplicated);
  if (_logger->should_log(spdlog::level::debug)) _logger->debug("{}", Json(topics).dump());

  if (!config().setting.skip_download_images) {
    _logger->info("开始下载帖子的图片");
    _download_images(topics);
  }
  if (!config().setting.skip_download_images_in_comments) {
    _logger->info("开始下载帖子评论中的图片");
    _download_images_in_comments(topics);
  }
  if (!config().setting.skip_download_files) {
    _logger->info("开始下载帖子的附件");
    _download_files(topics);
  }
  _logger->info("开始下载帖子里的用户信息");
  _download_accounts(topics);
}

void Spider::_download_images(const Topics& topics) {
  std::vector<Image> images;
  for (const auto& topic : topics) {
    const Json& talk_images = array_at(topic, "talk.images");
    if (!talk_images.empty()) {
      append_images(images, talk_images);
    } else {
      append_images(images, array_at(topic, "question.images"));
      append_images(images, array_at(topic, "answer.images"));
    }
  }
  _download_image_list(images);
}

void Spider::_download_images_in_comments(const Topics& topics) {
  std::vector<Image> images;
  for (const auto& topic : topics)
    for (const auto& comment : array_at(topic, "show_comments")) append_images(images, array_at(comment, "images"));
  _download_image_list(images);
}

void Spider::_download_image_list(const std::vector<Image>& images) {
  for (const auto& image : images) {
    try {
      _download_single_image(image);
    } catch (const HttpConnectionError&) {
      _logger->warn("下载图片超时");
    } catch (const HttpReadTimeout&) {
      _logger->warn("下载图片超时");
    }
  }
}

void Spider::_download_single_image(const Image& image) {
  // The type becomes part of the file names: anything but a plain extension could lead out of images_dir.
  if (!is_plain_extension(image.type)) {
    _logger->warn("图片{}的类型 {} 不是有效的文件扩展名, 跳过下载", image.image_id, image.type);
    return;
  }
  BaseStorage storage;
  const std::pair<const std::string*, fs::path> sizes[] = {{&image.thumbnail_url, image.thumbnail_file()},
                                                           {&image.large_url, image.large_file()},
                                                           {&image.original_url, image.original_file()}};
  for (const auto& [url, file] : sizes) {
    if (url->empty() || storage.file_exists(file)) continue;
    storage.save_file(http_get(*url), file);
  }
}

std::vector<std::string> Spider::_extract_files(const Topics& topics) {
  std::vector<std::string> names;
  for (const auto& topic : topics) {
    auto more = file_names(topic);
    names.insert(names.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return names;
}

void Spider::_download_files(const Topics& topics) {
  for (const auto& topic : topics)
    for (const auto& name : file_names(topic)) {
      const auto& sift = config().setting.sift_file_types;
      if (!sift.empty() && std::find(sift.begin(), sift.end(), file_extension(name)) == sift.end()) {
        _logger->info("根据设置主动跳过下载文件: {}", name);
        continue;
      }
      _logger->info("开始下载文件：{}", name);
      std::string local = local_file_name(name);
      if (is_path_like(name)) _logger->warn("文件名 {} 含有路径字符, 按 {} 查找已下载的文件", name, local);
      try {
        _download_single_file(name, _download_dir / local);
      } catch (const LocateError&) {
        // A pinned topic shows its attachments only in the pinned box, whether or not its reply came first.
        auto sticky = sticky_files();
        if (!is_pinned(topic) && std::find(sticky.begin(), sticky.end(), name) == sticky.end()) throw;
        _logger->warn("置顶帖附件 {} 无法自动下载, 请手动下载", name);
      }
    }
}

void Spider::_download_single_file(const std::string& name, const fs::path& path) {
  BaseStorage storage;
  if (!config().setting.allow_download_duplicates && storage.file_exists(path)) {
    _logger->info("文件 {} 已存在, 跳过下载", name);
    return;
  }
  for (int attempt = 1;; ++attempt) {
    auto before = folder_listing(_download_dir);
    if (!click_attachment(name)) return;  // no download button: nothing will arrive
    if (wait_for_download(before) || _stop_flag) return;
    if (attempt == 2) {
      _logger->warn("文件 {} 没有下载到 {}, 请手动下载", name, _download_dir.string());
      return;
    }
    _logger->warn("文件 {} 没有下载完成, 再试一次", name);
  }
}

bool Spider::click_attachment(const std::string& name) {
  // The browser needs these fixed pauses to open the file's panel and start the download; a stop waits for them.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(std::max(config().general_sleep_second, 0))); };

  const std::string link_xpath = "//div[text()=" + xpath_literal(name) + " and (@class='file-name' or @class='name')]";
  try {
    with_driver([&](BrowserSession& d) { d.click_element(d.find_element_by_xpath(link_xpath)); });
    _logger->info("聚焦 {} 文件链接", name);
    pause();
  } catch (const SessionLostError&) {
    throw;
  } catch (const std::exception& e) {
    throw LocateError(name + " 文件链接无法用 " + link_xpath + " 定位, 错误原因：" + e.what());
  }

  bool has_button = true;
  try {
    with_driver([&](BrowserSession& d) { d.click_element(d.find_element_by_xpath(kDownloadButtonXpath)); });
    _logger->info("聚焦 {} 下载按钮", name);
    pause();
  } catch (const NoSuchElementError&) {
    _logger->warn("无法找到文件下载按钮: {}, 很可能是当前星球禁止文件的下载", name);
    has_button = false;
  } catch (const SessionLostError&) {
    throw;
  } catch (const std::exception& e) {
    throw LocateError(name + " 下载链接无法用 " + std::string(kDownloadButtonXpath) + " 定位, 错误原因：" + e.what());
  }

  with_driver([](BrowserSession& d) { d.click_at_offset(400, 0); });
  return has_button;
}

bool Spider::wait_for_download(const std::map<std::string, std::uintmax_t>& before) {
  auto last = before;
  auto quiet_since = std::chrono::steady_clock::now();
  while (!_stop_flag) {
    auto now = folder_listing(_download_dir);
    bool complete = false, partial = false;
    for (const auto& [file, size] : now) {
      if (before.count(file)) continue;
      (is_partial_download(file) ? partial : complete) = true;
    }
    if (complete && !partial) return true;
    if (now != last) {
      // A growing partial file is progress: only a folder that stays unchanged means nothing is coming.
      last = std::move(now);
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > _download_timeout) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Spider::_download_accounts(const Topics& topics) {
  for (const auto& topic : topics) {
    const std::string type = text_at(topic, "type");
    try {
      if (type == "talk")
        _download_account_from_talk(topic);
      else if (type == "q&a")
        _download_account_from_qa(topic);
    } catch (const HttpConnectionError&) {
      _logger->warn("下载用户信息超时");
    } catch (const HttpReadTimeout&) {
      _logger->warn("下载用户信息超时");
    }
  }
}

void Spider::_download_account_from_qa(const Topic& topic) {
  const std::pair<const char*, bool> people[] = {{"question.owner", false}, {"question.questionee", true}};
  for (const auto& [path, is_owner] : people) {
    const Json* user = find_path(topic, path);
    if (!user || !user->is_object()) continue;
    const std::string avatar_url = text_at(*user, "avatar_url");
    if (avatar_url.empty()) continue;
    const Json* id = find_path(*user, "user_id");
    if (!id || !id->is_number_integer()) throw ValidationError("user_id", "value is not a valid integer");
    if (account_exist(id->get<std::int64_t>())) continue;
    save_account(Account(*user, http_get(avatar_url), is_owner));
  }
}

void Spider::_download_account_from_talk(const Topic&) {}

}  // namespace tarnwick
