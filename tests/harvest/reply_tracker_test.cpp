// The reply tracker on its own: parsed network events in, the replies ready to be read out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harvest/reply_tracker.h"
#include "harvest_testing.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using testing::load_end;
using testing::log_entry;
using testing::request_sent;

// The log entry carries its event as a JSON string under "message", so it is parsed a second time
// to give the tracker the event object that note() is fed throughout these tests.
Json parsed(const Json& entry) {
  return Json::parse(entry["message"].get<std::string>());
}

class ReplyTrackerTest : public ::testing::Test {
 protected:
  std::string topics(const std::string& query = "count=20") { return config().api_url + "v2/groups/1/topics?" + query; }
  std::string sticky() { return config().api_url + "v2/groups/1/topics/sticky"; }
  // Feeds in the headers of an XHR reply only. The reply does not become ready until finish() is
  // called with the same id.
  std::string response(const std::string& url, const std::string& id) {
    tracker.note(parsed(log_entry("Network.responseReceived", "XHR", url, id)));
    return id;
  }
  // Reading drains the tracker: take_ready() hands each reply out once, so a second call shows
  // only what became ready in between.
  std::vector<std::string> ready_ids() {
    std::vector<std::string> ids;
    for (const auto& r : tracker.take_ready()) ids.push_back(r["request_id"].get<std::string>());
    return ids;
  }
  // An empty failure stands for a load that ended normally; any other text is the network error
  // the load ended with.
  void finish(const std::string& id, const std::string& failure = "") { tracker.note(parsed(load_end(id, failure))); }

  testing::TempHome home;
  // Members are built in declaration order, and the logger needs the sink and the tracker the
  // logger, so these three must stay in this order.
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("tracker", sink);
  ReplyTracker tracker{logger};
};

TEST_F(ReplyTrackerTest, StickyFirstThenInTheOrderTheHeadersCame) {
  response(topics(), "a");
  response(topics("count=20&end_time=x"), "b");
  response(sticky(), "s");
  // The loads end as b, s, a while the headers came as a, b, s. The expected s, a, b therefore
  // matches neither order: the sticky reply moves to the front and the rest keep header order.
  for (auto id : {"b", "s", "a"}) finish(id);
  EXPECT_EQ(ready_ids(), (std::vector<std::string>{"s", "a", "b"}));
  EXPECT_TRUE(ready_ids().empty());  // handed out once
  finish("a");                       // a late second end changes nothing
  EXPECT_TRUE(ready_ids().empty());
}

TEST_F(ReplyTrackerTest, ARepliesHeldUntilItsLoadFinished) {
  response(topics(), "a");
  response(topics("count=20&end_time=x"), "b");
  // The later reply ends first; a, still loading, must not hold it back.
  finish("b");
  Json ready = tracker.take_ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (Json{{"request_id", "b"}, {"url", topics("count=20&end_time=x")}, {"status", 200}}));
  // Taking b leaves a counted as on its way, since its headers are in but its load has not ended.
  EXPECT_TRUE(tracker.topic_request_pending());
  finish("a");
  EXPECT_EQ(ready_ids(), std::vector<std::string>{"a"});
  EXPECT_FALSE(tracker.topic_request_pending());
}

TEST_F(ReplyTrackerTest, WhatCountsAsATopicRequestOnItsWay) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    bool pending;
  };
  const std::string api = config().api_url;
  const Case cases[] = {
      {"sent topic page", {request_sent(topics(), "r")}, true},
      {"sent sticky reply", {request_sent(sticky(), "r")}, true},
      {"sent other API call", {request_sent(api + "v2/users/self", "r")}, false},
      {"headers in, load not finished",
       {request_sent(topics(), "r"), log_entry("Network.responseReceived", "XHR", topics(), "r")},
       true},
      {"load finished", {request_sent(topics(), "r"), load_end("r")}, false},
      {"load failed", {request_sent(topics(), "r"), load_end("r", "net::ERR_FAILED")}, false},
      {"a document, not XHR", {log_entry("Network.responseReceived", "Document", topics(), "r")}, false},
      {"outside the API",
       {log_entry("Network.responseReceived", "XHR", "https://else.example/v2/groups/1/topics?", "r")},
       false},
  };
  for (const auto& c : cases) {
    // Every case uses the request id "r", so a shared tracker would carry state from one row into
    // the next.
    ReplyTracker fresh(logger);
    for (const auto& e : c.events) fresh.note(parsed(e));
    EXPECT_EQ(fresh.topic_request_pending(), c.pending) << c.name;
  }
}

TEST_F(ReplyTrackerTest, AFailedTopicPageIsHandedOnAsFailedAnyOtherFailedLoadIsDropped) {
  // A topic page that never arrived must reach the loop, which asks for it again; a sticky reply or another call
  // that failed is only warned.
  response(topics(), "a");
  // The headers had already arrived, so the entry expected below keeps status 200 next to the
  // error.
  finish("a", "net::ERR_CONNECTION_RESET");
  finish("a");                                                             // a late second end changes nothing
  // With no response event for n, the sent request is the only event that can tell the tracker
  // this was a topic page.
  tracker.note(parsed(request_sent(topics("count=20&end_time=x"), "n")));  // failed before any header came
  finish("n", "net::ERR_INTERNET_DISCONNECTED");
  response(sticky(), "s");
  finish("s", "net::ERR_FAILED");
  Json ready = tracker.take_ready();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0],
            (Json{{"request_id", "a"}, {"url", topics()}, {"status", 200}, {"error", "net::ERR_CONNECTION_RESET"}}));
  EXPECT_EQ(ready[1]["request_id"], "n");
  EXPECT_EQ(ready[1]["error"], "net::ERR_INTERNET_DISCONNECTED");
  EXPECT_TRUE(ready_ids().empty());
  // The sticky reply is absent from the two ready entries, and this single warning is its only
  // trace.
  EXPECT_EQ(sink->count("接口 " + sticky() + " 加载失败, 已跳过: net::ERR_FAILED", spdlog::level::warn), 1);
  EXPECT_FALSE(tracker.topic_request_pending());
}

TEST_F(ReplyTrackerTest, ClearForgetsAll) {
  response(topics(), "b");
  tracker.clear();
  // The end of a load whose headers were forgotten must not bring the reply back.
  finish("b");
  EXPECT_TRUE(ready_ids().empty());
  EXPECT_FALSE(tracker.topic_request_pending());
}

}  // namespace
}  // namespace tarnwick
