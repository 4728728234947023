// The page's API replies, taken from the browser's network events: a reply is held from its headers until its
// body can be read, which is only once its load has finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "db/models.h"
#include "harvest/coverage.h"

namespace tarnwick {

// True when the regular expression matches at the start of the URL; anything may follow the match.
bool url_matches(const std::string& pattern, const std::string& url);

// Follows the page's API replies through the browser's network events. A reply's body can be read only once its
// load has finished, so a reply is held from its headers until then. A topic page whose load fails is handed on
// as a failed reply; any other load that fails is dropped with a warning. Used by the harvest loop's thread only.
class ReplyTracker {
 public:
  explicit ReplyTracker(std::shared_ptr<spdlog::logger> logger);

  // Takes note of one network event, as parsed from the performance log ({"message": {"method", "params"}}).
  void note(const Json& event);
  // The replies whose load has finished, sticky replies first and then in the order their headers arrived, as
  // [{"request_id", "url", "status"}], a topic page whose load failed with "error" (the browser's text) and no
  // body to read; the tracker forgets them.
  Json take_ready();
  // True while a topic request of the page has been sent and its load has neither finished nor failed.
  bool topic_request_pending() const;
  // Forgets every reply: those of an earlier browser can no longer be read. A new pass begins.
  void clear();

  // A topic page has been saved. When it is a page of the planet's full timeline (the group's topic list without
  // a filter), the stretch the pass has covered so far; nothing for other pages (hashtags, filtered views) and for
  // pages that prove nothing.
  std::optional<Span> timeline_page(const std::string& url, const std::string& group_id, const Topics& topics);
  // The oldest topic the pass down the timeline has reached, if one is under way.
  std::optional<std::int64_t> pass_point() const { return _pass.point(); }

 private:
  struct PendingReply {
    std::string url;
    int status = 0;
    bool responded = false;  // Network.responseReceived seen
    bool finished = false;   // Network.loadingFinished seen, or the load of a topic page failed
    std::string error;       // why the load of a topic page failed
    std::uint64_t order = 0;
  };

  std::shared_ptr<spdlog::logger> _logger;
  std::map<std::string, PendingReply> _pending;  // by request id
  std::uint64_t _replies_seen = 0;
  TimelinePass _pass;
};

}  // namespace tarnwick
