/*
 * Runs the HTTP client against a loopback server and checks both what goes over the wire and what
 * comes back. The recorded requests show the method, the path and the order and spelling of the
 * headers; the scripted answers show how bytes and JSON are returned. Failures are sorted by
 * exception type into time-outs, connection errors and the rest, and the time-out case shortens
 * the shared http_timeout for its own run.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "harvest/httpclient.h"
#include "harvest_testing.h"
#include "shell/config.h"

namespace tarnwick {
namespace {

using testing::LoopbackServer;

TEST(HttpHeaders, SixHeadersInOrderNamingEachSystem) {
  struct Case {
    OsName os;
    const char* ua_fragment;
    const char* platform;
  } cases[] = {
      {OsName::MacOS, "(Macintosh; Intel Mac OS X 10_15_7)", "\"macOS\""},
      {OsName::Linux, "(X11; Linux x86_64)", "\"Linux\""},
      {OsName::Windows, "(Windows NT 10.0; Win64; x64)", "\"Windows\""},
  };
  // Only the User-Agent and the last header depend on the system; the other four are the same in
  // each case.
  for (const auto& c : cases) {
    auto headers = http_headers(c.os);
    ASSERT_EQ(headers.size(), 6u);
    std::vector<std::string> names;
    for (auto& [name, value] : headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"sec-ch-ua", "Referer", "origin", "sec-ch-ua-mobile", "User-Agent",
                                               "sec-ch-ua-platform"}));
    EXPECT_EQ(headers[0].second, R"("Chromium";v="127", "Not)A;Brand";v="99")");
    EXPECT_EQ(headers[1].second, config().web_url);
    EXPECT_EQ(headers[2].second, config().web_url);
    EXPECT_EQ(headers[3].second, "?0");
    EXPECT_EQ(headers[4].second, std::string("Mozilla/5.0 ") + c.ua_fragment +
                                     " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/127.0.0.0 Safari/537.36");
    EXPECT_EQ(headers[5].second, c.platform);
  }
  // Referer and origin are this address unchanged, so both go out with the trailing slash.
  EXPECT_EQ(config().web_url.back(), '/');
}

TEST(HttpClient, GetSendsTheHeadersAndReturnsTheBytes) {
  // The length is given because a plain C string would end at the zero byte after four characters.
  // All 7 bytes must survive the transfer.
  std::string payload("\x89PNG\0\x01\xff", 7);
  LoopbackServer server([&](const testing::HttpRequest&) { return LoopbackServer::response(200, payload); });
  EXPECT_EQ(http_get(server.url("/a.png")), payload);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/a.png");
  // Our six headers go out in their order and with their exact spelling.
  std::vector<std::pair<std::string, std::string>> ours;
  // The HTTP library may add headers of its own, so only names from our list are kept, in the
  // order received. One sent twice would appear twice and fail the comparison.
  for (const auto& header : requests[0].headers) {
    for (const auto& expected : http_headers())
      if (header.first == expected.first) ours.push_back(header);
  }
  EXPECT_EQ(ours, http_headers());
}

TEST(HttpClient, PostAndPatchSendJsonAndParseTheReply) {
  LoopbackServer server([](const testing::HttpRequest& r) {
    if (r.path == "/not-json") return LoopbackServer::response(200, "<html>", "text/html");
    // The request body is pasted unquoted into the reply, so the reply parses only if the client
    // really sent valid JSON.
    return LoopbackServer::response(200, R"({"ok": true, "echo": )" + r.body + "}", "application/json");
  });
  Json data = {{"product", "Tarnwick"}, {"content", "日志"}};
  EXPECT_EQ(http_post(server.url("/api/log/"), data)["echo"], data);
  EXPECT_EQ(http_patch(server.url("/api/log/"), data)["ok"], true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "PATCH");
  bool json_type = false;
  for (auto& [name, value] : requests[0].headers) json_type |= name == "Content-Type" && value == "application/json";
  EXPECT_TRUE(json_type);

  // A reply that is not JSON is a failure of the family, so the log upload reports it like any other.
  try {
    // The status is 200, so the failure can come only from parsing. The general handler stands
    // last so that the two narrower kinds are reported before it is reached.
    http_post(server.url("/not-json"), data);
    FAIL() << "expected HttpRequestException";
  } catch (const HttpReadTimeout&) {
    FAIL() << "not a time-out";
  } catch (const HttpConnectionError&) {
    FAIL() << "not a connection error";
  } catch (const HttpRequestException&) {
  }
}

TEST(HttpClient, FailuresFallIntoTheirKinds) {
  LoopbackServer server([](const testing::HttpRequest& r) -> std::optional<std::string> {
    if (r.path == "/silent") return std::nullopt;
    return LoopbackServer::response(r.path == "/missing" ? 404 : 500, "no");
  });
  int saved_timeout = config().http_timeout;
  config().http_timeout = 1;

  enum Kind { Plain, ReadTimeout, Connection };
  // One row per way to fail: two error statuses, a server that never answers, a port that refuses
  // and a name under .invalid, which is reserved and never resolves. The status counts for Plain
  // rows only.
  struct Case {
    std::string url;
    Kind kind;
    long status;
  } cases[] = {
      {server.url("/missing"), Plain, 404},
      {server.url("/broken"), Plain, 500},
      {server.url("/silent"), ReadTimeout, 0},
      {"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/x", Connection, 0},
      {"http://name-that-does-not-resolve.invalid/x", Connection, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto started = std::chrono::steady_clock::now();
    try {
      http_get(c.url);
      ADD_FAILURE() << "no failure";
    } catch (const HttpReadTimeout&) {
      EXPECT_EQ(c.kind, ReadTimeout);
      // Shows that the client waited out its limit of 1 second; 900 ms leaves some room for timer
      // rounding.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    } catch (const HttpConnectionError&) {
      EXPECT_EQ(c.kind, Connection);
    } catch (const HttpRequestException& e) {
      EXPECT_EQ(c.kind, Plain);
      EXPECT_EQ(e.status(), c.status);
    }
  }
  config().http_timeout = saved_timeout;
}

// The file address names a file that exists on Linux and macOS, so a client that followed it would
// return text instead of throwing.
TEST(HttpClient, OnlyWebSchemesAreFetched) {
  // Addresses come from the community's replies: a file URL must never read a local file.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"})
    EXPECT_THROW(http_get(url), HttpRequestException) << url;
}

}  // namespace
}  // namespace tarnwick
