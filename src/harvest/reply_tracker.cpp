#include "harvest/reply_tracker.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <tuple>
#include <vector>

#include "shell/config.h"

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
    out.push_back(Json{{"request_id", id}, {"url", it->second.url}, {"status", it->second.status}});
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
}

}  // namespace tarnwick
