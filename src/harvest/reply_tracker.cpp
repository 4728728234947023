#include "harvest/reply_tracker.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <tuple>
#include <vector>

#include "shell/config.h"
#include "shell/utils.h"

namespace tarnwick {

bool url_matches(const std::string& pattern, const std::string& url) {
  QRegularExpression re("\\A(?:" + QString::fromStdString(pattern) + ")");
  return re.match(QString::fromStdString(url)).hasMatch();
}

ReplyTracker::ReplyTracker(std::shared_ptr<spdlog::logger> logger) : _logger(std::move(logger)) {}

void ReplyTracker::note(const Json& event) {
  const std::string method = text_at(event, "message.method");
  const std::string request_id = text_at(event, "message.params.requestId");
  if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    auto it = _pending.find(request_id);
    if (it == _pending.end()) return;
    PendingReply& reply = it->second;
    if (method == "Network.loadingFinished") {
      reply.finished = true;
    } else if (url_matches(config().topic_api_url, reply.url)) {
      // A topic page that never arrived is a page missing from the pass: it is handed on as failed, so that the
      // loop asks for it again instead of taking the planet for finished.
      reply.finished = reply.responded = true;
      if (reply.order == 0) reply.order = ++_replies_seen;
      reply.error = text_at(event, "message.params.errorText");
      if (reply.error.empty()) reply.error = "未知错误";
    } else {
      _logger->warn("接口 {} 加载失败, 已跳过: {}", reply.url, text_at(event, "message.params.errorText"));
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
  if (method.rfind("Network.responseReceived", 0) != 0) return;
  if (text_at(event, "message.params.type") != "XHR") return;

  const std::string url = text_at(event, "message.params.response.url");
  if (url.rfind(c.api_url, 0) != 0) {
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
  if (const Json* status = find_path(event, "message.params.response.status"); status && status->is_number())
    reply.status = status->get<int>();
}

Json ReplyTracker::take_ready() {
  // Sticky replies first, so that the pinned attachments are known before the topic pages that hold them.
  std::vector<std::tuple<bool, std::uint64_t, std::string>> ready;  // not sticky, order, id
  for (const auto& [id, reply] : _pending)
    if (reply.responded && reply.finished)
      ready.emplace_back(!url_matches(config().sticky_api_url, reply.url), reply.order, id);
  std::sort(ready.begin(), ready.end());
  Json out = Json::array();
  for (const auto& [not_sticky, order, id] : ready) {
    auto it = _pending.find(id);
    Json ready_reply{{"request_id", id}, {"url", it->second.url}, {"status", it->second.status}};
    if (!it->second.error.empty()) ready_reply["error"] = it->second.error;
    out.push_back(std::move(ready_reply));
    _pending.erase(it);
  }
  return out;
}

bool ReplyTracker::topic_request_pending() const {
  const Config& c = config();
  return std::any_of(_pending.begin(), _pending.end(), [&](const auto& entry) {
    const PendingReply& reply = entry.second;
    return !reply.finished && (url_matches(c.topic_api_url, reply.url) || url_matches(c.sticky_api_url, reply.url));
  });
}

void ReplyTracker::clear() {
  _pending.clear();
  _pass.reset();
}

namespace {

std::optional<std::int64_t> instant_of(const Json& value) {
  if (value.is_object() && value.contains("$date") && value["$date"].is_number_integer())
    return value["$date"].get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  auto parsed = parse_iso8601(value.get<std::string>());
  if (!parsed) return std::nullopt;
  return parsed->toMSecsSinceEpoch();
}

}  // namespace

std::optional<Span> ReplyTracker::timeline_page(const std::string& url, const std::string& group_id,
                                                const Topics& topics) {
  const std::string list = config().api_url + "v2/groups/" + group_id + "/topics?";
  if (group_id.empty() || url.rfind(list, 0) != 0) return std::nullopt;
  // Only the whole timeline counts: a query with anything but the page size and the end time is a filtered view.
  QUrlQuery query(QString::fromStdString(url.substr(list.size())));
  std::size_t asked = 20;
  std::optional<std::int64_t> end_time;
  for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (key == "count") {
      bool ok = false;
      asked = value.toULongLong(&ok);
      if (!ok) return std::nullopt;
    } else if (key == "end_time") {
      end_time = instant_of(Json(value.toStdString()));
      if (!end_time) return std::nullopt;
    } else if (!(key == "scope" && value == "all")) {
      return std::nullopt;
    }
  }
  std::vector<std::int64_t> times;
  for (const auto& topic : topics) {
    auto created = topic.is_object() && topic.contains("create_time") ? instant_of(topic["create_time"]) : std::nullopt;
    if (!created) return std::nullopt;  // a topic without a time proves nothing about its stretch
    times.push_back(*created);
  }
  return _pass.page(end_time, asked, times);
}

}  // namespace tarnwick
