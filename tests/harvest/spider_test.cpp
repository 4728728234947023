// The harvester without a database: the capture chain's skips, the loop's arithmetic and threading,
// attachments clicked in a scripted page, and images fetched from a loopback server.
#include <gtest/gtest.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "db/storage.h"
#include "harvest/httpclient.h"
#include "harvest/spider.h"
#include "harvest_testing.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/first_start.h"
#include "shell/log.h"
#include "testsupport/fixtures.h"
#include "testsupport/small_disk.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_result;
using testing::load_end;
using testing::loaded;
using testing::log_entry;
using testing::topics_body;

// This event brings a reply's headers while its body can still be on the way. A test that wants
// the body read therefore adds the end of the load, with loaded() around the batch or load_end()
// for one request id.
constexpr const char* kResponse = "Network.responseReceived";

// The members are built in the order they are declared: the sink, the session and the options must
// exist before the spider, whose constructor takes the sink and whose factory writes into the
// others through this. Destruction runs backwards, so the spider goes first, while all it refers
// to is still there. A new member used by the factory belongs above the spider.
class SpiderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With every wait at zero the loop runs at full speed. Tests about waiting set one of these
    // values again before they call start().
    config().general_sleep_second = 0;
    config().idle_sleep_second = 0;
    config().setting.time_wait_scratch = 0;
    config().setting.time_login_wait = 0;
    // Most skips of the capture chain are logged at debug level, so without this the sink would
    // not receive the lines the tests compare.
    get_logger("spider")->set_level(spdlog::level::debug);
  }
  // The logger is looked up by name and shared by the whole process, so its level is put back for
  // the tests that follow.
  void TearDown() override { get_logger("spider")->set_level(spdlog::level::info); }

  // The query is part of what makes this a topic page: the pattern for topic lists asks for a
  // literal question mark after "topics". The time is percent-encoded as a browser sends it, %3A
  // for a colon and %2B for the plus of the time zone.
  std::string topic_url(const std::string& group = "123") const {
    return config().api_url + "v2/groups/" + group + "/topics?count=20&end_time=2024-03-05T14%3A22%3A10.123%2B0800";
  }
  std::string sticky_url(const std::string& group = "123") const {
    return config().api_url + "v2/groups/" + group + "/topics/sticky";
  }
  // A reply of the topic API with this request id, answering this body.
  Json reply(const std::string& url, const std::string& id, const Json& body) {
    // The body is held as a callable looked up by request id, so other tests can put one there
    // that throws or blocks. It captures the JSON by copy, since the argument is often a
    // temporary. The returned entry tells only of the headers; callers wrap it in loaded() to have
    // the body read.
    session->bodies[id] = [body] { return body_result(body); };
    return log_entry(kResponse, "XHR", url, id);
  }
  std::vector<std::string> lines() { return sink->messages(); }

  testing::TempHome home;
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  // Shared with the spider, so that the recorded calls and the number of quits can still be read
  // after the spider has let go of its browser.
  std::shared_ptr<testing::FakeSession> session = std::make_shared<testing::FakeSession>();
  SessionOptions options;
  std::function<void()> before_session;  // runs inside the factory (a slow browser start)
  // Only start() goes through this factory, which keeps the options it was given for a test to
  // look at. Tests that call _attach_browser() hand over a session directly and skip the start of
  // a browser.
  Spider spider{sink, [this](const SessionOptions& o) {
                  options = o;
                  if (before_session) before_session();
                  return session;
                }};
};

// Builds a topic of type "talk" in group 123 with one file entry per name. Empty names are kept as
// they are, for the tests that expect the spider to drop them.
Json talk_with_files(std::int64_t id, std::vector<std::string> names) {
  Json files = Json::array();
  for (auto& n : names) files.push_back({{"name", n}, {"file_id", 1}});
  return Json{{"topic_id", id}, {"type", "talk"}, {"group", {{"group_id", 123}}}, {"talk", {{"files", files}}}};
}

TEST(UrlPatterns, BuiltFromTheApiBase) {
  const Config& c = config();
  const std::string api = c.api_url;
  // The cases append "v2/..." straight to the base, so without the final slash each URL below
  // would be malformed and the failures would say nothing about the patterns.
  ASSERT_EQ(api.back(), '/');
  struct Case {
    std::string url;
    bool sticky;
    bool topics;
  } cases[] = {
      {api + "v2/groups/123/topics/sticky", true, false},
      {api + "v2/groups/123/topics/sticky?x=1", true, false},
      {api + "v2/groups/123/topics?count=20", false, true},
      {api + "v2/hashtags/48/topics?count=20", false, true},
      {api + "v2/groups/123/topics/other?count=20", false, false},
      {api + "v2/groups/123/topics", false, false},  // no query: the question mark is literal
      {api + "v2/groups/abc/topics?count=20", false, false},
      {api + "v2/users/123/topics?count=20", false, false},
      {"https://x.example/?" + api + "v2/groups/123/topics?c=1", false, false},  // anchored at the start
  };
  // Both patterns are tried on each URL, which also shows that none of these is taken for a sticky
  // reply and a topic page at once. The sticky path may come with or without a query, the topic
  // path needs one, and the id has to be digits.
  for (const auto& k : cases) {
    EXPECT_EQ(url_matches(c.sticky_api_url, k.url), k.sticky) << k.url;
    EXPECT_EQ(url_matches(c.topic_api_url, k.url), k.topics) << k.url;
  }
  // The dots of the host match only dots.
  std::string host_dot = api.substr(0, api.find('.')) + "x" + api.substr(api.find('.') + 1);
  // The first dot of the base has been replaced by an "x". An unescaped dot in a regular
  // expression stands for any character and would still accept that host, so this fails if the
  // base is put into the pattern without escaping.
  EXPECT_FALSE(url_matches(c.topic_api_url, host_dot + "v2/groups/1/topics?count=20")) << host_dot;
  EXPECT_EQ(c.group_api_url, api + "v2/groups/");
}

// An XPath 1.0 string literal has no escape for a quote. Single quotes are used by default, double
// quotes if the name has a single quote, and concat() if it has both. There the name is cut at
// each single quote: data's "v2".zip becomes 'data', "'" and 's "v2".zip'. A quote at either end
// adds no empty piece.
TEST(AttachmentNames, XpathLiteralMatchesExactly) {
  struct Case {
    const char* name;
    const char* literal;
  } cases[] = {
      {"report.pdf", "'report.pdf'"},
      {"it's.pdf", "\"it's.pdf\""},
      {"say \"hi\".pdf", "'say \"hi\".pdf'"},
      {"data's \"v2\".zip", "concat('data', \"'\", 's \"v2\".zip')"},
      {"'both\"'", "concat(\"'\", 'both\"', \"'\")"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpath_literal(c.name), c.literal) << c.name;
}

// The extension runs from the last dot and is lowered, so "archive.tar.GZ" gives ".gz". A name
// whose only dot is its first or its last character has none, which is why a file called ".pdf"
// does not pass a filter for ".pdf".
TEST(AttachmentNames, ExtensionForTheTypeFilter) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"report.PDF", ".pdf"}, {"data.zip", ".zip"}, {"archive.tar.GZ", ".gz"},   {"README", ""},
      {".bashrc", ""},        {"trailing.", ""},    {"两个.文档.Docx", ".docx"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

// Two marks count: the ending ".crdownload", or a hidden name that starts like the browser's own
// temporary files. A leading dot alone is not enough, as ".pdf" shows, nor is the word without its
// dot.
TEST(AttachmentNames, TheBrowsersFilesOfADownloadUnderWayArePartial) {
  struct Case {
    const char* name;
    bool partial;
  } cases[] = {
      {".org.chromium.Chromium.fOAYOd", true},  // its first, hidden file
      {".com.google.Chrome.a1B2c3", true},
      {"Unconfirmed 32249.crdownload", true},
      {"报告.PDF.crdownload", true},
      {"报告.PDF", false},
      {".pdf", false},
      {"crdownload", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_partial_download(c.name), c.partial) << c.name;
}

// The local name has to equal what the browser writes, because the spider looks for it on disk to
// tell whether a file is there. is_path_like() is a separate answer about the original name:
// "a?b*c|d.txt" is changed but not path-like, while two dots in the middle of a name are neither
// changed nor path-like.
TEST(AttachmentNames, LocalNameIsTheBrowsersAndStaysInsideTheFolder) {
  const fs::path dir = "/work/space/data/download/123";
  struct Case {
    std::string name;
    std::string local;
    bool path_like;
  } cases[] = {
      {"report.pdf", "report.pdf", false},
      {"数据..备份.pdf", "数据..备份.pdf", false},
      {"a~b.txt", "a~b.txt", false},
      // as the browser saves them
      {"data's \"v2\".zip", "data's _v2_.zip", false},
      {"a<b>.txt", "a_b_.txt", false},
      {"a?b*c|d.txt", "a_b_c_d.txt", false},
      {"tail.txt.", "tail.txt", false},
      {" lead.txt", "_lead.txt", false},
      {"~x.txt", "_x.txt", false},
      {"line\nbreak.pdf", "line_break.pdf", false},
      // names that would point elsewhere
      {"../../etc/passwd", ".._.._etc_passwd", true},
      {"a/b.pdf", "a_b.pdf", true},
      {"a\\b.pdf", "a_b.pdf", true},
      {"C:evil.pdf", "C_evil.pdf", true},
      {"..", "_", true},
      {".", "_", true},
      {std::string("nul\0.pdf", 8), "nul_.pdf", true},
  };
  for (const auto& c : cases) {
    std::string local = local_file_name(c.name);
    EXPECT_EQ(local, c.local) << c.name;
    EXPECT_EQ(is_path_like(c.name), c.path_like) << c.name;
    // Normalising resolves ".." in the text alone, without a disk. With its slashes left in,
    // "../../etc/passwd" would come out as /work/space/data/etc/passwd, whose parent is not the
    // folder. With the slashes replaced, the dots are ordinary characters of one name.
    fs::path joined = (dir / local).lexically_normal();
    EXPECT_EQ(joined.parent_path(), dir) << c.name;
  }
}

// The type comes with the topic and ends up in a file name, so separators, dots, blanks and an
// embedded NUL are refused, and so is a type of 17 letters. An empty type is accepted. The NUL
// case is built with an explicit length, since the text would otherwise end at "p".
TEST(ImageTypes, OnlyPlainExtensions) {
  for (const char* ok : {"jpg", "png", "JPEG", "webp", ""}) EXPECT_TRUE(is_plain_extension(ok)) << ok;
  for (std::string bad : {"../x", "jpg/../../a", "a.b", "j\\g", "jp g", "abcdefghijklmnopq"})
    EXPECT_FALSE(is_plain_extension(bad)) << bad;
  EXPECT_FALSE(is_plain_extension(std::string("p\0g", 3)));
}

// The quotes are only put around the names; a quote inside one is not escaped.
// StickyReplyReplacesTheStickyNames relies on this where it expects 'it's.zip' in the log.
TEST(LogLines, NameListsAreBracketedAndQuoted) {
  EXPECT_EQ(format_name_list({"a.pdf", "b.zip"}), "['a.pdf', 'b.zip']");
  EXPECT_EQ(format_name_list({}), "[]");
}

TEST_F(SpiderTest, EachSkipOfTheChainEndsTheEntry) {
  spider._attach_browser(session);
  // start() would take the group from the link. It is not called here, so the id that the check
  // for another planet compares with is set by hand.
  SpiderTestPeer::set_group_id(spider, "123");
  const std::string url = topic_url();
  const std::string hashtag = config().api_url + "v2/hashtags/9/topics?count=20";
  // The level holds for each line the entry leaves in the log, so a case cannot mix levels.
  struct Case {
    const char* what;
    Json entry;
    std::vector<std::string> expected;  // the log lines of this entry
    spdlog::level::level_enum level = spdlog::level::debug;
  };
  // Unlike reply(), this answers with the raw result of the browser's call, so a case can leave
  // out the "body" field altogether.
  auto with_body = [&](const std::string& id, const Json& result) {
    session->bodies[id] = [result] { return result; };
    return log_entry(kResponse, "XHR", url, id);
  };
  std::vector<Case> cases = {
      {"another event", log_entry("Network.requestWillBeSent", "XHR", url, "a"), {}},
      {"longer name without type", log_entry("Network.responseReceivedExtraInfo", "", url, "b"), {}},
      {"preflight", log_entry(kResponse, "Preflight", url, "c"), {}},
      {"document", log_entry(kResponse, "Document", url, "d"), {}},
      {"not the API",
       log_entry(kResponse, "XHR", "https://cdn.example.com/app.js", "e"),
       {"跳过非API链接: https://cdn.example.com/app.js"}},
      {"no request id", log_entry(kResponse, "XHR", url, ""), {"跳过没有request_id的接口: " + url}},
      {"body gone", log_entry(kResponse, "XHR", url, "gone"), {"跳过无法获取响应体的接口: " + url}},
      // A topic page that did not succeed is a refusal the user is told about; other replies are only skipped.
      {"not succeeded",
       reply(url, "f", topics_body(Json::array({talk_with_files(1, {})}), false)),
       {"接口 " + url + " 请求失败, 代码 无, 可能已被限流, 稍后重新请求"},
       spdlog::level::warn},
      {"no body field",
       with_body("g", Json::object()),
       {"接口 " + url + " 请求失败, 代码 无, 可能已被限流, 稍后重新请求"},
       spdlog::level::warn},
      {"succeeded is a text",
       reply(url, "h", Json{{"succeeded", "true"}, {"code", 1059}}),
       {"接口 " + url + " 请求失败, 代码 1059, 可能已被限流, 稍后重新请求"},
       spdlog::level::warn},
      {"sticky reply not succeeded",
       reply(sticky_url(), "s", topics_body(Json::array(), false)),
       {"跳过没有succeeded响应的接口: " + sticky_url()}},
      // (A hashtag's list: an empty page of the planet's own timeline would also be noted in its coverage.)
      {"empty topics", reply(hashtag, "i", topics_body(Json::array())), {"跳过响应中没有topics数据的接口: " + hashtag}},
      {"no resp_data", reply(hashtag, "j", Json{{"succeeded", true}}), {"跳过响应中没有topics数据的接口: " + hashtag}},
      {"neither pattern",
       reply(config().api_url + "v2/groups/123/topics/digests?count=20", "k",
             topics_body(Json::array({talk_with_files(1, {})}))),
       {"忽略非帖子接口: " + config().api_url + "v2/groups/123/topics/digests?count=20"}},
      {"another planet",
       reply(topic_url("456"), "l", topics_body(Json::array({talk_with_files(1, {})}))),
       {"监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'"},
       spdlog::level::err},
  };
  // The records are read from the position noted before the entry, so each case is compared with
  // its own lines alone. An exact match also fails on an extra line, which shows that the chain
  // ended at the expected step and did not go on to the next. In the case of the other planet the
  // topic itself says group 123, so it is the 456 of the URL that gives it away.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = sink->records().size();
    auto batch = loaded({c.entry});
    EXPECT_EQ(spider._process_events(batch), static_cast<int>(batch.size()));
    auto records = sink->records();
    std::vector<std::string> got;
    for (auto i = before; i < records.size(); ++i) {
      got.push_back(records[i].second);
      EXPECT_EQ(records[i].first, c.level);
    }
    EXPECT_EQ(got, c.expected);
  }
  // Only the entries that passed the first four steps asked the browser for a body.
  EXPECT_EQ(session->count("cdp Network.getResponseBody"), 9);
  EXPECT_EQ(spider.duplicated_saved_topics(), 0);
}

TEST_F(SpiderTest, StickyReplyReplacesTheStickyNames) {
  spider._attach_browser(session);
  // Four names in two topics, one of them empty: three are expected, in the order of the topics.
  Json sticky = Json::array({talk_with_files(1, {"置顶资料.pdf", "it's.zip"}), talk_with_files(2, {"", "b.txt"})});
  // Bodies may come base64-encoded; they are decoded before parsing.
  std::string text = topics_body(sticky).dump();
  // The browser's call tells with base64Encoded how to read the body. Without decoding, the text
  // would not parse as JSON and the list would stay empty.
  session->bodies["s1"] = [text] {
    return Json{{"base64Encoded", true}, {"body", QByteArray::fromStdString(text).toBase64().toStdString()}};
  };
  spider._process_events(loaded({log_entry(kResponse, "XHR", sticky_url(), "s1")}));
  EXPECT_EQ(spider.sticky_files(), (std::vector<std::string>{"置顶资料.pdf", "it's.zip", "b.txt"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"发现置顶帖的附件 ['置顶资料.pdf', 'it's.zip', 'b.txt']"}));

  // A sticky reply without attachments empties the list and says nothing.
  spider._process_events(loaded({reply(sticky_url(), "s2", topics_body(Json::array({talk_with_files(3, {})})))}));
  EXPECT_TRUE(spider.sticky_files().empty());
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(SpiderTest, AFailingReplyCostsOnlyThatReply) {
  spider._attach_browser(session);
  const std::string url = topic_url();
  // Registers a body that can throw when it is asked for, which is how the fake plays a driver
  // error in the middle of a batch.
  auto failing = [&](const std::string& id, std::function<Json()> body) {
    session->bodies[id] = std::move(body);
    return log_entry(kResponse, "XHR", url, id);
  };
  // names_url is off for entries that cannot be parsed, as no URL can be read from them to put
  // into the message.
  struct Case {
    const char* what;
    std::vector<Json> entries;  // before the good reply
    const char* logged;         // what the failure leaves in the log
    bool names_url = true;
  };
  std::vector<Case> cases = {
      {"driver failure",
       {failing("d", []() -> Json { throw DriverError("unknown error: unhandled inspector error"); })},
       "unhandled inspector error"},
      // A body that is still loading is never asked for; should the browser miss it anyway, that is no skip.
      {"body missing after the load",
       {failing("n",
                []() -> Json {
                  throw DriverError(
                      "unknown error: {\"message\":\"No data found for resource with given identifier\"}");
                })},
       "No data found for resource with given identifier"},
      {"body not JSON",
       {failing("j",
                [] {
                  return Json{{"body", "<html>not json</html>"}};
                })},
       "不是有效的JSON"},
      {"broken entries",
       {Json{{"level", "INFO"}}, Json{{"message", "{not json"}}, Json("text")},
       "性能日志条目无法解析",
       false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file name, good1.pdf to good4.pdf, so a list left by the case before
    // cannot satisfy the check. The good reply is a sticky one because its effect can be seen in
    // sticky_files() without storing anything.
    std::string good = "good" + std::to_string(++n);
    std::vector<Json> batch = c.entries;
    batch.push_back(reply(sticky_url(), good, topics_body(Json::array({talk_with_files(n, {good + ".pdf"})}))));
    sink->flush();
    auto before = sink->records().size();
    EXPECT_NO_THROW(spider._process_events(loaded(batch)));
    EXPECT_EQ(spider.sticky_files(), std::vector<std::string>{good + ".pdf"});  // the reply after it was handled
    auto records = sink->records();
    bool found = false;
    for (auto i = before; i < records.size(); ++i) {
      if (records[i].second.find(c.logged) == std::string::npos) continue;
      found = true;
      EXPECT_GE(records[i].first, spdlog::level::warn);
      if (c.names_url) {
        EXPECT_NE(records[i].second.find(url), std::string::npos) << records[i].second;
      }  // names the reply
    }
    EXPECT_TRUE(found);
  }

  // Only a lost browser ends the batch; the replies after it are not handled.
  session->bodies["gone"] = []() -> Json { throw SessionLostError("invalid session id: session deleted"); };
  EXPECT_THROW(spider._process_events(loaded(
                   {log_entry(kResponse, "XHR", url, "gone"), reply(url, "late", topics_body(Json::array(), false))})),
               SessionLostError);
  EXPECT_EQ(session->count("cdp Network.getResponseBody late"), 0);
}

TEST_F(SpiderTest, ARepliesBodyIsReadOnlyOnceItsLoadHasFinished) {
  spider._attach_browser(session);
  // The body answers with an error until this is set, so asking too early would show up as a
  // failed reply and not only in the count of calls.
  std::atomic<bool> finished{false};
  Json body = topics_body(Json::array({talk_with_files(1, {"置顶资料.pdf"})}));
  session->bodies["s"] = [&finished, body]() -> Json {
    if (!finished)
      throw DriverError(
          "unknown error: unhandled inspector error: {\"message\":\"No data found for resource with given "
          "identifier\"}");
    return body_result(body);
  };
  // The headers are in, the body is not: the reply waits for a later batch.
  EXPECT_EQ(spider._process_events({log_entry(kResponse, "XHR", sticky_url(), "s")}), 1);
  EXPECT_EQ(session->count("cdp"), 0);
  EXPECT_TRUE(spider._topic_request_pending());
  finished = true;
  // The event in between shows that data arriving is not yet the end; only the end of the load
  // lets the body be read, in a different batch from the headers.
  spider._process_events({log_entry("Network.dataReceived", "", "", "s"), load_end("s")});
  EXPECT_EQ(spider.sticky_files(), std::vector<std::string>{"置顶资料.pdf"});
  EXPECT_FALSE(spider._topic_request_pending());
  spider._process_events({load_end("s")});  // handled once
  EXPECT_EQ(session->count("cdp"), 1);

  // A topic page whose load failed is a failed page, warned with the browser's text; its body is never asked for.
  session->bodies["f"] = [body] { return body_result(body); };
  // The request alone is enough to make a page pending, before any headers. This is what keeps the
  // loop from declaring the end while the next page is on its way.
  spider._process_events({testing::request_sent(topic_url(), "f")});
  EXPECT_TRUE(spider._topic_request_pending());
  spider._process_events({log_entry(kResponse, "XHR", topic_url(), "f"), load_end("f", "net::ERR_CONNECTION_RESET")});
  EXPECT_FALSE(spider._topic_request_pending());
  spider._process_events({load_end("f")});
  EXPECT_EQ(session->count("cdp Network.getResponseBody f"), 0);
  EXPECT_EQ(sink->count("接口 " + topic_url() +
                            " 请求失败, 代码 加载失败 net::ERR_CONNECTION_RESET, 可能已被限流, 稍后重新请求",
                        spdlog::level::warn),
            1);
}

// The result counts entries, not replies handled, because the loop adds it up for the automatic
// refresh. Here 50 entries without a single reply give 50.
TEST_F(SpiderTest, BatchCountIsEveryEntryRead) {
  spider._attach_browser(session);
  std::vector<Json> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(log_entry("Network.dataReceived", "", topic_url(), std::to_string(i)));
  EXPECT_EQ(spider._process_events(batch), 50);
  EXPECT_EQ(spider._process_events({}), 0);
  EXPECT_EQ(session->count("cdp"), 0);
}

// The loop runs against a scripted page: heights per scroll, then the browser "closes" and the loop ends.
std::vector<Json> filler(int n) {
  // These ids belong to no reply seen before, so the entries raise the count of a batch and have
  // no other effect.
  std::vector<Json> batch;
  for (int i = 0; i < n; ++i) batch.push_back(log_entry("Network.loadingFinished", "", "", std::to_string(i)));
  return batch;
}

// The entries of the passes are added up, a refresh follows once the sum is above 20, and the sum
// then starts again at zero. For {21, 20, 1}: 21 refreshes after pass 1, pass 2 brings 20, which
// is not above the threshold, and pass 3 makes 21 and refreshes again.
TEST_F(SpiderTest, RefreshAfterMoreEntriesThanTheThreshold) {
  struct Case {
    std::vector<int> batches;
    bool enabled;
    std::vector<int> refreshed_after;  // pass numbers
  } cases[] = {
      {{21}, true, {1}},           {{20}, true, {}},         {{20, 1}, true, {2}},
      {{21, 20, 1}, true, {1, 3}}, {{10, 10, 1}, true, {3}}, {{50, 50}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.batches));
    config().setting.enable_automatic_refresh_latest = c.enabled;
    config().setting.threshold_automatic_refresh_latest = 20;
    // Each case gets a fresh session, so its calls start from nothing. The heights grow with each
    // pass, so the page does not look finished before the batches are used up.
    auto fake = std::make_shared<testing::FakeSession>();
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      fake->heights.push_back(static_cast<int>(1000 * (i + 1)));
      fake->batches.push_back(filler(c.batches[i]));
    }
    spider._attach_browser(fake);
    // The loop has no end of its own here: when the heights run out, the fake fails the next
    // scroll like a closed window, and that error leaves _scratch().
    EXPECT_THROW(spider._scratch(), DriverError);
    std::vector<int> refreshed;
    int passes = 0;
    // Each pass reads the performance log once, so the number of reads so far is the number of the
    // pass in which a refresh was made.
    for (const auto& call : fake->recorded()) {
      if (call == "log performance") ++passes;
      if (call == "refresh") refreshed.push_back(passes);
    }
    EXPECT_EQ(refreshed, c.refreshed_after);
  }
  // The sum over the cases: 1 + 0 + 1 + 2 + 1 + 0.
  EXPECT_EQ(sink->count("已启用自动抓新, 自动刷新当前页面"), 5);
}

TEST_F(SpiderTest, TheEndIsLoggedOnlyWhenNothingIsLoading) {
  session->bodies["p2"] = [] { return body_result(topics_body(Json::array())); };
  // After the first pass the height stays at 100, so from pass 3 on the page looks finished by its
  // height alone. Only the outstanding request holds the end back in passes 3 and 5, and pass 7 is
  // the first with nothing pending.
  session->heights = {0, 100, 100, 100, 100, 100, 100};
  session->batches = {{},  // a page just (re)loaded: still empty
                      {testing::request_sent(topic_url(), "p2")},
                      {},  // the next page is on its way
                      {log_entry(kResponse, "XHR", topic_url(), "p2")},
                      {},  // its body is not in yet
                      {load_end("p2")},
                      {}};
  spider._attach_browser(session);
  EXPECT_THROW(spider._scratch(), DriverError);
  EXPECT_EQ(session->count("log performance"), 7);
  EXPECT_EQ(session->count("cdp Network.getResponseBody p2"), 1);
  // Three of the seven batches have entries, those of passes 2, 4 and 6.
  EXPECT_EQ(sink->count("开启新一轮数据下载"), 3);
  EXPECT_EQ(sink->count("没有更多内容需要下载"), 1);  // only after the last pass
  EXPECT_EQ(lines().back(), "没有更多内容需要下载");
}

TEST_F(SpiderTest, ARefusedPageIsWarnedAndAskedForAgainUntilItComes) {
  // Keeps the growing waits between attempts in the range of milliseconds, which the log line
  // rounds down to 0 seconds.
  SpiderTestPeer::set_backoff_base(spider, 1ms);
  Json refused = topics_body(Json::array(), false);
  refused["code"] = 1059;
  session->bodies["p2"] = [refused] { return body_result(refused); };
  session->bodies["p3"] = [] { return body_result(topics_body(Json::array())); };
  // A scroll up takes a height too. Passes 1 and 2 and the first scroll up use three, passes 3 to
  // 6 four and the second scroll up one, which makes the eight 100s; passes 7 and 8 use the 200s.
  // The eleventh scroll finds none and ends the loop. A change to the number of attempts needs
  // this list changed with it.
  session->heights = {100, 100, 100, 100, 100, 100, 100, 100, 200, 200};
  session->batches = {loaded({log_entry(kResponse, "XHR", topic_url(), "p1", 429)}),
                      {},  // nothing came: asked again, scrolled up
                      {},  // a pass for the page to ask
                      {},  // it did not ask: refreshed
                      loaded({log_entry(kResponse, "XHR", topic_url(), "p2")}),
                      {},  // asked again, scrolled up
                      loaded({log_entry(kResponse, "XHR", topic_url(), "p3")}),
                      {}};
  spider._attach_browser(session);
  EXPECT_THROW(spider._scratch(), DriverError);
  EXPECT_EQ(
      sink->count("接口 " + topic_url() + " 请求失败, 代码 HTTP 429, 可能已被限流, 稍后重新请求", spdlog::level::warn),
      1);
  EXPECT_EQ(
      sink->count("接口 " + topic_url() + " 请求失败, 代码 1059, 可能已被限流, 稍后重新请求", spdlog::level::warn), 1);
  EXPECT_EQ(session->count("cdp Network.getResponseBody p1"), 0);  // a refusal's body is not read
  // One wait before each new attempt: the scroll up after p1, the refresh when that brought
  // nothing, and the scroll up after p2. The pages were refused in two ways, p1 by its HTTP status
  // and p2 by the code inside a body that did arrive.
  EXPECT_EQ(sink->count("等待0秒后重新请求失败的页面"), 3);
  EXPECT_EQ(session->count("refresh"), 1);
  EXPECT_EQ(session->count("scroll"), 11);            // nine passes (the last finds the window closed), two scrolls up
  EXPECT_EQ(sink->count("没有更多内容需要下载"), 1);  // only once the refused page has come
  EXPECT_EQ(lines().back(), "没有更多内容需要下载");
}

TEST_F(SpiderTest, ARefusedListThePageNoLongerShowsHoldsTheEndOnlyUntilTheReloadedPageAnswers) {
  // A hashtag's list refused, then the page shows the timeline: the reload asks again for what the page shows,
  // and once that answers the refused list of a page left behind no longer holds the loop.
  SpiderTestPeer::set_backoff_base(spider, 1ms);
  const std::string hashtag = config().api_url + "v2/hashtags/9/topics?count=20";
  session->bodies["t"] = [] { return body_result(topics_body(Json::array())); };
  // Five heights of 100 for passes 1 and 2, the scroll up, and passes 3 and 4; then 200 for pass
  // 5, which brings the timeline, and for pass 6, where the end may be logged. Pass 7 finds no
  // height and ends the loop.
  session->heights = {100, 100, 100, 100, 100, 200, 200};
  session->batches = {loaded({log_entry(kResponse, "XHR", hashtag, "h", 429)}),
                      {},  // nothing came: asked again, scrolled up
                      {},  // a pass for the page to ask
                      {},  // it did not ask: reloaded
                      loaded({log_entry(kResponse, "XHR", topic_url(), "t")}),
                      {}};
  spider._attach_browser(session);
  EXPECT_THROW(spider._scratch(), DriverError);
  EXPECT_EQ(session->count("refresh"), 1);
  EXPECT_EQ(sink->count("没有更多内容需要下载"), 1);
  EXPECT_EQ(lines().back(), "没有更多内容需要下载");
}

TEST(Backoff, DoublesFromTheBaseUpToTheLimit) {
  // The wait is the base times two to the power of failures minus one: 5 failures give 30 * 16 =
  // 480 seconds, and 6 would give 960, which the limit cuts to 600. With 60 failures the plain
  // product would not fit into 64 bits, so the limit has to hold without computing it.
  const std::pair<int, std::chrono::seconds> cases[] = {{1, 30s},  {2, 60s},  {3, 120s},
                                                        {5, 480s}, {6, 600s}, {60, 600s}};
  for (auto [failures, wait] : cases) EXPECT_EQ(backoff_after(failures, 30s, 10min), wait) << failures;
}

TEST_F(SpiderTest, AFailedBatchIsLoggedAndTheLoopGoesOn) {
  session->bodies["d"] = []() -> Json { throw SessionLostError("unknown error: target crashed"); };
  session->bodies["j"] = [] { return Json{{"body", "not json"}}; };
  // Three heights allow three passes, one for each batch. The error of a lost browser is raised
  // while the first batch is processed, yet the loop goes on to the second pass; it ends only when
  // a scroll fails, after the third.
  session->heights = {100, 200, 300};
  session->batches = {loaded({log_entry(kResponse, "XHR", topic_url(), "d")}),
                      loaded({log_entry(kResponse, "XHR", topic_url(), "j")}), filler(1)};
  spider._attach_browser(session);
  EXPECT_THROW(spider._scratch(), DriverError);
  int warnings = 0;
  for (auto& [level, text] : sink->records()) {
    // A position of 0 means the line starts with this text; other lines are left alone.
    if (text.rfind("本轮数据处理中断", 0) != 0) continue;
    EXPECT_EQ(level, spdlog::level::warn);
    EXPECT_EQ(text, "本轮数据处理中断: 浏览器已关闭或无法连接");
    ++warnings;
  }
  EXPECT_FALSE(sink->contains("target crashed"));                          // the driver's words are for the log file
  EXPECT_EQ(warnings, 1);                                                  // the lost browser ended its batch
  EXPECT_TRUE(sink->contains("处理接口 " + topic_url() + " 的响应失败"));  // the bad body cost only its reply
  // The batch with the bad body and the last one reach their end. The first was broken off and
  // does not log this line.
  EXPECT_EQ(sink->count("本轮数据处理完毕"), 2);
  EXPECT_EQ(session->count("log performance"), 3);
}

TEST_F(SpiderTest, StartOpensTheLinkAndQuitsWhenTheWindowIsClosed) {
  fs::path download = config().download_dir() / "123";
  // No heights are scripted, so the first scroll already finds the window closed. start() handles
  // that error itself and returns, after quitting the session exactly once.
  spider.start("https://wx.zsxq.com/group/123", download);

  EXPECT_EQ(session->recorded(), (std::vector<std::string>{"get https://wx.zsxq.com/group/123", "scroll", "quit"}));
  EXPECT_EQ(spider.browser(), nullptr);
  EXPECT_TRUE(fs::is_directory(download));
  EXPECT_TRUE(fs::is_directory(config().browser_cache_dir()));
  // The paths handed to the browser are absolute, so they do not depend on the directory it is
  // started in.
  EXPECT_EQ(options.download_dir, fs::absolute(download));
  EXPECT_EQ(options.profile_dir, fs::absolute(config().browser_cache_dir()));
  EXPECT_EQ(options.browser_binary, browser_program(config()));
  EXPECT_EQ(options.driver, config().chrome_driver());
  auto msgs = lines();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "开始启动浏览器");
  EXPECT_EQ(msgs[1], "打开链接: https://wx.zsxq.com/group/123");
  EXPECT_EQ(msgs[2], "等待0秒进行登陆认证");
  // The closed window ends the session with an error the page's log says in Chinese; the driver's words go to
  // the log file alone.
  EXPECT_EQ(sink->records().back(),
            (std::pair{spdlog::level::err, std::string("浏览器会话异常结束: 浏览器已关闭或无法连接, 请重新打开星球")}));
  EXPECT_FALSE(sink->contains("invalid session id"));

  // The wrong-planet check uses the last piece of the link.
  spider._attach_browser(session);
  session->bodies["w"] = [] { return body_result(topics_body(Json::array({talk_with_files(1, {})}))); };
  spider._process_events(loaded({log_entry(kResponse, "XHR", topic_url("456"), "w")}));
  EXPECT_TRUE(sink->contains("监测到浏览器切换到了另一个星球"));
}

TEST_F(SpiderTest, ManualStartWaitsForResume) {
  config().setting.allow_automatic_download = false;
  config().general_sleep_second = 1;
  // One height allows one pass after the resume; the next scroll fails and lets start() return, so
  // that the join ends.
  session->heights = {100};
  // start() blocks until the session is over, so it gets a thread of its own while the test plays
  // the user.
  std::thread worker([&] { spider.start("https://wx.zsxq.com/group/123"); });

  ASSERT_TRUE(
      testing::eventually([&] { return sink->contains("自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮"); }, 20s));
  // Gives a loop that ignored the switch time to scroll, so that the zero below means something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session->count("scroll"), 0);
  EXPECT_TRUE(spider.suspended());

  spider.resume();
  worker.join();  // one pass, then the scripted browser closes
  EXPECT_EQ(session->count("log performance"), 1);
  EXPECT_EQ(sink->count("恢复浏览器"), 1);
  EXPECT_EQ(session->quits, 1);
}

TEST_F(SpiderTest, WithoutTheUserNoTimeIsGivenToLogInAndSilenceIsALoginNeeded) {
  // The window's choices do not hold a run without the user: it neither waits for a login nor for "开始下载".
  config().setting.allow_automatic_download = false;
  // Without a user this setting is not a wait before the loop but the time within which topics
  // have to arrive. One second keeps the test short, and the same number appears in the message
  // below.
  config().setting.time_login_wait = 1;
  config().general_sleep_second = 1;
  // Enough heights for the page to stay open until that second is over. If they ran out first, the
  // run would end as a closed window and last_end() would not be LoginRequired.
  for (int i = 0; i < 1000; ++i) session->heights.push_back(100);  // a page that never answers with topics
  spider.set_unattended(true);
  spider.start("https://wx.zsxq.com/group/123");  // returns by itself
  EXPECT_EQ(spider.last_end(), Spider::SessionEnd::LoginRequired);
  EXPECT_FALSE(sink->contains("等待1秒进行登陆认证"));
  EXPECT_FALSE(sink->contains("自动下载已关闭"));
  EXPECT_TRUE(sink->contains("1秒内没有收到帖子, 可能需要重新登录, 本次更新结束"));
  EXPECT_GE(session->count("scroll"), 1);
  EXPECT_EQ(session->quits, 1);
}

TEST_F(SpiderTest, WithoutTheUserTheLastSessionsFailureIsKept) {
  // A scroll whose answer is not a number is an error of the session, not a height of zero.
  session->heights = {"not a height"};
  spider.set_unattended(true);
  // Long enough that silence cannot end the run first, which would be reported as a login needed
  // and hide the failure this test is about.
  config().setting.time_login_wait = 60;
  spider.start("https://wx.zsxq.com/group/123");
  EXPECT_EQ(spider.last_end(), Spider::SessionEnd::Failed);
  EXPECT_NE(spider.last_failure().find("滚动页面没有得到页面高度"), std::string::npos) << spider.last_failure();
}

TEST_F(SpiderTest, StopInterruptsAWaitAndQuitsOnce) {
  // The idle wait is far longer than the 30 seconds allowed below, so the test can pass only if
  // stop() wakes the loop from its sleep.
  config().idle_sleep_second = 60;
  for (int i = 0; i < 10; ++i) session->heights.push_back(100);  // the page never grows
  std::thread worker([&] { spider.start("https://wx.zsxq.com/group/123"); });
  ASSERT_TRUE(testing::eventually([&] { return sink->contains("没有更多内容需要下载"); }, 20s));

  auto asked = std::chrono::steady_clock::now();
  // stop() returns only after the session has been quit, so the next two checks need no waiting.
  // The count is checked again after the join, because start() runs through its own ending and
  // must not quit a second time.
  spider.stop();
  EXPECT_EQ(session->quits, 1);
  EXPECT_EQ(spider.browser(), nullptr);
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);  // not the 60-second idle wait
  EXPECT_EQ(session->quits, 1);
  EXPECT_EQ(sink->count("等待退出浏览器"), 1);
  EXPECT_EQ(sink->count("退出浏览器"), 1);
  // A stop that was asked for must not be reported as a session that failed, although the browser
  // goes away in both cases.
  for (auto& [level, text] : sink->records()) EXPECT_LT(level, spdlog::level::err) << text;
}

TEST_F(SpiderTest, StopWaitsForTheBatchInProgress) {
  config().general_sleep_second = 1;
  std::promise<void> release;
  // A shared future can be copied, which the callable kept in the session needs; a plain
  // std::future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_batch{false};
  session->bodies["slow"] = [&, released] {
    in_batch = true;
    released.wait();
    return body_result(topics_body(Json::array(), false));
  };
  session->heights = {100, 200, 300};
  session->batches = {loaded({log_entry(kResponse, "XHR", topic_url(), "slow")})};
  std::thread worker([&] { spider.start("https://wx.zsxq.com/group/123"); });
  ASSERT_TRUE(testing::eventually([&] { return in_batch.load(); }, 20s));

  std::atomic<bool> stopped{false};
  // stop() is expected to block until the batch is done, so it runs in a third thread and leaves
  // this one free to release the batch.
  std::thread stopper([&] {
    spider.stop();
    stopped = true;
  });
  // Time for a stop() that does not wait to show itself. The session must not be quit meanwhile,
  // since the batch still holds an unanswered call to it.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(session->quits, 0);
  EXPECT_TRUE(SpiderTestPeer::is_scratching(spider));

  release.set_value();
  stopper.join();
  worker.join();
  EXPECT_EQ(session->quits, 1);
  EXPECT_EQ(sink->count("本轮数据处理完毕"), 1);
  EXPECT_EQ(session->count("scroll"), 1);  // the loop saw the stop before its next pass
}

TEST_F(SpiderTest, StopWhileTheBrowserStartsIsNotLost) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> starting{false};
  // The factory blocks here, which plays a browser that takes long to start. The spider has no
  // session yet when stop() is called.
  before_session = [&, released] {
    starting = true;
    released.wait();
  };
  session->heights = {100, 200, 300};
  std::thread worker([&] { spider.start("https://wx.zsxq.com/group/123"); });
  ASSERT_TRUE(testing::eventually([&] { return starting.load(); }, 20s));
  // This call has to return while the factory is still blocked, since the factory is released only
  // on the next line. The request to stop is kept and seen once the session exists: it is quit
  // without the link having been opened, although there are heights for three passes.
  spider.stop();
  release.set_value();
  worker.join();
  EXPECT_EQ(session->recorded(), (std::vector<std::string>{"quit"}));
  EXPECT_EQ(spider.browser(), nullptr);
}

// No session is attached, so pausing and resuming only set the flag and log; neither needs a
// browser.
TEST_F(SpiderTest, PauseAndResumeFlags) {
  spider.pause();
  EXPECT_TRUE(spider.suspended());
  spider.resume();
  EXPECT_FALSE(spider.suspended());
  EXPECT_EQ(lines(), (std::vector<std::string>{"暂停, 等待滞留任务处理完毕, 请耐心等待", "恢复浏览器"}));
}

// Plays the page and the browser behind it: offer() makes a link findable, offer_button() the
// download button, and a click on the button writes a real file into the folder. The spider
// confirms its downloads on that disk, so these tests depend on files and not just on recorded
// clicks.
class AttachmentTest : public SpiderTest {
 protected:
  void SetUp() override {
    SpiderTest::SetUp();
    dir = config().download_dir() / "123";
    fs::create_directories(dir);
    SpiderTestPeer::set_download_dir(spider, dir);
    // The time the spider waits for a file to appear. The tests in which none does have to sit
    // through it for each attempt.
    SpiderTestPeer::set_download_timeout(spider, 300ms);
    spider._attach_browser(session);
    // The page's download button makes the browser save the file whose link was clicked last.
    session->on_click = [this](const std::string& element) {
      if (element.rfind("link:", 0) == 0) clicked = element.substr(5);
      // The left side is tested first, so saves goes down only for clicks on the button. With
      // saves at 1 the first click writes a file and leaves 0, the second writes nothing. The
      // counter goes on below zero, so a test has to set it anew rather than add to it.
      if (element != "button" || saves-- <= 0) return;
      fs::path name = local_file_name(clicked);
      fs::path target = dir / (name.string() + suffix);
      for (int n = 1; fs::exists(target); ++n)  // another copy gets a number, as the browser does it
        target = dir / (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string() + suffix);
      std::ofstream(target) << "content";
    };
  }
  // The fake finds elements by comparing the whole expression, so this has to equal, character for
  // character, what the spider builds.
  std::string link_xpath(const std::string& name) {
    return "//div[text()=" + xpath_literal(name) + " and (@class='file-name' or @class='name')]";
  }
  void offer(const std::string& name) { session->elements[link_xpath(name)] = "link:" + name; }
  void offer_button() { session->elements[kButton] = "button"; }
  // Leaves out the searches and keeps the clicks in their order, for tests that care about what
  // was pressed and not how it was found.
  std::vector<std::string> clicks() {
    std::vector<std::string> out;
    for (const auto& c : session->recorded())
      if (c.rfind("click ", 0) == 0 || c.rfind("offset ", 0) == 0) out.push_back(c);
    return out;
  }

  static constexpr const char* kButton = "//div[contains(@class, 'download') and text()='下载']";
  fs::path dir;
  std::string clicked;
  int saves = 1000;         // downloads the browser completes
  std::string suffix = "";  // ".crdownload": the download never completes
};

TEST_F(AttachmentTest, ClicksTheLinkThenTheButtonThenBesideIt) {
  offer("data's \"v2\".zip");
  offer_button();
  spider._download_files({talk_with_files(1, {"data's \"v2\".zip"})});
  // The full list of calls fixes the order: the button is looked for only after the click on the
  // link, and the click beside comes last. The name appears with its quotes in the calls and the
  // log, while the XPath holds it as concat().
  EXPECT_EQ(session->recorded(),
            (std::vector<std::string>{"find " + link_xpath("data's \"v2\".zip"), "click link:data's \"v2\".zip",
                                      std::string("find ") + kButton, "click button", "offset 400,0"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"开始下载文件：data's \"v2\".zip", "聚焦 data's \"v2\".zip 文件链接",
                                               "聚焦 data's \"v2\".zip 下载按钮"}));
}

TEST_F(AttachmentTest, TypeFilter) {
  std::vector<std::string> names = {"report.PDF", "data.zip", "README", "trailing.", ".pdf"};
  for (auto& n : names) offer(n);
  offer_button();
  // The filter compares the lowered extension, so report.PDF passes. The three names without an
  // extension are skipped as well, ".pdf" among them.
  config().setting.sift_file_types = {".pdf"};
  spider._download_files({talk_with_files(1, names)});
  EXPECT_EQ(clicks(), (std::vector<std::string>{"click link:report.PDF", "click button", "offset 400,0"}));
  for (const char* skipped : {"data.zip", "README", "trailing.", ".pdf"})
    EXPECT_EQ(sink->count(std::string("根据设置主动跳过下载文件: ") + skipped), 1) << skipped;

  // An empty filter lets every name through, those without an extension too.
  config().setting.sift_file_types.clear();
  session->calls.clear();
  // Saved by the first run. Left in place it would be skipped as existing, and only four of the
  // five downloads would follow.
  fs::remove(dir / "report.PDF");
  spider._download_files({talk_with_files(1, names)});
  EXPECT_EQ(session->count("offset"), 5);
}

// The link is clicked once: a missing button is taken as a planet that forbids downloads, so there
// is no second attempt as there is for a file that does not arrive.
TEST_F(AttachmentTest, NoButtonWarnsAndStillClicksBeside) {
  offer("a.pdf");
  spider._download_files({talk_with_files(1, {"a.pdf"})});
  EXPECT_EQ(clicks(), (std::vector<std::string>{"click link:a.pdf", "offset 400,0"}));
  EXPECT_EQ(sink->count("无法找到文件下载按钮: a.pdf, 很可能是当前星球禁止文件的下载", spdlog::level::warn), 1);
}

TEST_F(AttachmentTest, ExistingFilesAreSkippedUnlessDuplicatesAreAllowed) {
  offer("a.pdf");
  offer_button();
  std::ofstream(dir / "a.pdf") << "x";
  spider._download_files({talk_with_files(1, {"a.pdf"})});
  EXPECT_EQ(sink->count("文件 a.pdf 已存在, 跳过下载"), 1);
  // The check on disk comes before the page is touched, so not even a search for the link is
  // recorded.
  EXPECT_TRUE(session->recorded().empty());

  config().setting.allow_download_duplicates = true;
  spider._download_files({talk_with_files(1, {"a.pdf"})});
  EXPECT_EQ(session->count("offset"), 1);
  EXPECT_TRUE(fs::exists(dir / "a (1).pdf"));  // the new copy confirms the download
}

// The original name is used for finding the link, the local name for looking on disk. The file one
// level up is named so that joining "../evil.pdf" to the folder would hit it and skip the
// download; looking for .._evil.pdf does not.
TEST_F(AttachmentTest, NamesNeverLookOutsideTheFolder) {
  offer("../evil.pdf");
  offer("a/b.pdf");
  offer_button();
  std::ofstream(dir.parent_path() / "evil.pdf") << "outside";  // must not count as downloaded
  std::ofstream(dir / "a_b.pdf") << "inside";                  // the name the check uses for a/b.pdf
  spider._download_files({talk_with_files(1, {"../evil.pdf", "a/b.pdf"})});
  EXPECT_EQ(clicks(), (std::vector<std::string>{"click link:../evil.pdf", "click button", "offset 400,0"}));
  EXPECT_EQ(sink->count("文件 a/b.pdf 已存在, 跳过下载"), 1);
  EXPECT_TRUE(sink->contains("文件名 ../evil.pdf 含有路径字符, 按 .._evil.pdf 查找已下载的文件"));
}

TEST_F(AttachmentTest, LocateFailures) {
  offer("ok.pdf");
  offer_button();
  SpiderTestPeer::set_sticky_files(spider, {"置顶资料.pdf"});

  // A pinned topic's attachment that is not in the page: a warning, and the next one follows; a pinned topic is
  // known by the sticky reply's names, or by its own flag when its page came before the sticky reply.
  Json pinned = talk_with_files(2, {"其他置顶.pdf", "ok.pdf"});
  pinned["sticky"] = true;
  // In the first topic only the name is known as pinned, in the second only the flag is set, so
  // each way is tested without the other. ok.pdf appears in both: the first time it is saved, the
  // second time it is found on disk.
  spider._download_files({talk_with_files(1, {"置顶资料.pdf", "ok.pdf"}), pinned});
  EXPECT_EQ(sink->count("置顶帖附件 置顶资料.pdf 无法自动下载, 请手动下载", spdlog::level::warn), 1);
  EXPECT_EQ(sink->count("置顶帖附件 其他置顶.pdf 无法自动下载, 请手动下载", spdlog::level::warn), 1);
  EXPECT_EQ(session->count("click link:ok.pdf"), 1);
  EXPECT_EQ(sink->count("文件 ok.pdf 已存在, 跳过下载"), 1);

  // Any other: the failure escapes with the expression and the cause, and the rest is not tried.
  session->calls.clear();
  try {
    spider._download_files({talk_with_files(1, {"missing.pdf", "ok.pdf"})});
    FAIL() << "expected LocateError";
  } catch (const LocateError& e) {
    // Only the start of the text is compared, because more of the driver's message may follow the
    // cause.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "missing.pdf 文件链接无法用 " + link_xpath("missing.pdf") + " 定位, 错误原因：no such element", 0),
              0u)
        << e.what();
  }
  EXPECT_EQ(session->count("click link:ok.pdf"), 0);

  // A button that is there but cannot be clicked.
  fs::remove(dir / "ok.pdf");
  session->on_click = [](const std::string& element) {
    if (element == "button") throw DriverError("element click intercepted");
  };
  try {
    spider._download_files({talk_with_files(1, {"ok.pdf"})});
    FAIL() << "expected LocateError";
  } catch (const LocateError& e) {
    EXPECT_NE(std::string(e.what()).find(std::string("ok.pdf 下载链接无法用 ") + kButton +
                                         " 定位, 错误原因：element click intercepted"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(AttachmentTest, TheDownloadIsConfirmedOnDiskAndTriedOnceMore) {
  offer_button();
  struct Case {
    const char* name;
    int saves;  // downloads the browser completes
    std::string suffix;
    int clicks;
    bool retried;
    bool missing;
  } cases[] = {
      {"first.pdf", 1, "", 1, false, false},
      {"second.pdf", 0, "", 2, true, true},
      {"partial.pdf", 2, ".crdownload", 2, true, true},  // a download that never completes is no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.name);
    saves = c.saves;
    suffix = c.suffix;
    // For "partial.pdf" the browser writes a file on both clicks, but each keeps the ending
    // .crdownload, so the confirmation does not accept it and the case ends like "second.pdf",
    // where nothing was written at all.
    spider._download_files({talk_with_files(1, {c.name})});
    EXPECT_EQ(session->count(std::string("click link:") + c.name), c.clicks);
    // The booleans are compared with counts as 0 or 1, so a warning logged twice fails as well.
    EXPECT_EQ(sink->count(std::string("文件 ") + c.name + " 没有下载完成, 再试一次", spdlog::level::warn), c.retried);
    EXPECT_EQ(sink->count(std::string("文件 ") + c.name + " 没有下载到 " + dir.string() + ", 请手动下载",
                          spdlog::level::warn),
              c.missing);
  }
  // Saved on the second try.
  offer("late.pdf");
  saves = 0;
  suffix = "";
  // The handler below counts the clicks on the button from here, so those of the cases above must
  // be gone.
  session->calls.clear();
  // The capture is evaluated before the assignment, so inner is the handler set up by the fixture
  // and not this one calling itself. The count already includes the click being handled, so 2 is
  // the second attempt.
  session->on_click = [this, inner = session->on_click](const std::string& element) {
    if (element == "button" && session->count("click button") == 2) saves = 1;  // this is the second click
    inner(element);
  };
  spider._download_files({talk_with_files(1, {"late.pdf"})});
  EXPECT_TRUE(fs::exists(dir / "late.pdf"));
  EXPECT_EQ(sink->count("文件 late.pdf 没有下载完成, 再试一次"), 1);
  EXPECT_FALSE(sink->contains("late.pdf 没有下载到"));
}

// The download folder on a small file system that is full, or too full for the attachment.
class FullDiskAttachmentTest : public AttachmentTest {
 protected:
  void SetUp() override {
    // Where the small file system cannot be set up, the test is skipped, as a full disk could not
    // be produced.
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    AttachmentTest::SetUp();
  }
  ~FullDiskAttachmentTest() override {
    // Destroying a thread that is still joinable ends the process. The join is in the destructor's
    // body because the members and the base, whose folder the thread writes to, are destroyed only
    // after it.
    if (writer.joinable()) writer.join();
  }
  // What the browser does when the disk fills under a download: its partial file grows until a write is refused,
  // then it removes the file.
  void save_until_full() {
    if (writer.joinable()) writer.join();
    writer = std::thread([this] {
      const fs::path partial = dir / "Unconfirmed 1.crdownload";
      std::ofstream out(partial, std::ios::binary);
      // Blocks of 128 KiB with a pause of 50 ms: 2 MiB take about 16 of them, or some 0.8 seconds,
      // so the partial file is still growing when the fixture's 300 ms are over. The flush after
      // each block makes a refused write show up in the condition of the loop.
      const std::string block(128 << 10, 'a');
      while (out.write(block.data(), block.size()) && out.flush()) std::this_thread::sleep_for(50ms);
      out.close();
      fs::remove(partial);
    });
  }
  Json attachment(const std::string& name, std::uintmax_t size) {
    Json topic = talk_with_files(1, {name});
    // A size of 0 leaves the field out, which stands for a topic that does not tell how large its
    // file is.
    if (size) topic["talk"]["files"][0]["size"] = size;
    return topic;
  }

  // Sits exactly at the folder the base fixture downloads into, with room for 8 MiB. It is built
  // before SetUp() runs, so the folder is already there when the base fixture creates it.
  testing::SmallDisk disk{config().download_dir() / "123", 8 << 20};
  std::thread writer;
};

TEST_F(FullDiskAttachmentTest, AnAttachmentWithoutRoomIsADiskFullError) {
  offer_button();
  // Kept so that clicks on links still work as before while the button is replaced, and to be put
  // back for the last download.
  const auto browser = session->on_click;
  struct Case {
    const char* name;
    std::uintmax_t left;  // bytes left free
    std::uintmax_t size;  // as the topic tells it; 0: not told
    // The first two cases are refused before the page is asked, one for having no room at all, the
    // other because 3 MiB do not fit into 2 MiB. In the third neither is known beforehand, and the
    // error can come only from watching the download.
    bool clicked;         // the browser is asked (and gives the download up)
  } cases[] = {
      {"full.pdf", 0, 0, false},
      {"too-large.pdf", 2 << 20, 3 << 20, false},
      {"filled-up.pdf", 2 << 20, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.name);
    disk.fill(c.left);
    session->calls.clear();
    session->on_click = [&](const std::string& element) {
      if (element == "button")
        save_until_full();
      else
        browser(element);
    };
    try {
      spider._download_files({attachment(c.name, c.size)});
      ADD_FAILURE() << "no DiskFullError";
    } catch (const DiskFullError& e) {
      EXPECT_NE(e.detail().find(c.name), std::string::npos) << e.detail();
      EXPECT_NE(e.detail().find(dir.string()), std::string::npos) << e.detail();
    }
    // The thread has to be done before the space is freed, or it would find room again and go on
    // writing into the next case.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(session->count("click button"), c.clicked ? 1 : 0);  // given up once is enough to know
    EXPECT_FALSE(sink->contains("再试一次"));
    EXPECT_FALSE(sink->contains("请手动下载"));
    disk.free_up();
  }
  // With room again the attachment is saved.
  session->on_click = browser;
  spider._download_files({attachment("full.pdf", 0)});
  // The listing is the whole content of the folder, so this also shows that no partial file of the
  // cases before was left.
  EXPECT_EQ(disk.listing(dir), std::vector<std::string>{"full.pdf"});
}

// Only the files of a talk are taken: the question's q.pdf is left out, and a "talk" that is a
// number is passed over without an error. Repeats stay, as skipping what is already there is left
// to the check on disk.
TEST_F(AttachmentTest, ExtractKeepsOrderAndRepeatsAndSkipsEmptyNames) {
  Topics topics = {talk_with_files(1, {"a", "", "b"}), talk_with_files(2, {"a"}),
                   Json{{"type", "q&a"}, {"question", {{"files", {{{"name", "q.pdf"}}}}}}}, Json{{"talk", 5}}};
  EXPECT_EQ(Spider::_extract_files(topics), (std::vector<std::string>{"a", "b", "a"}));
}

class ImageTest : public SpiderTest {
 protected:
  Json image(std::int64_t id, const std::string& type = "png") {
    Json o = {{"image_id", id}, {"type", type}};
    // Each size has an address made of the id and the size, and the server answers with its path
    // as the content, so a file shows which request it came from.
    for (const char* size : {"thumbnail", "large", "original"})
      o[size] = {{"url", server.url("/img/" + std::to_string(id) + "/" + size)}};
    return o;
  }
  fs::path file(std::int64_t id, const std::string& name) { return config().images_dir() / std::to_string(id) / name; }
  std::string content(const fs::path& p) { return testing::read_text(p); }

  // Declared before the server because the handler reads it: it exists before the first request
  // and is destroyed after the server.
  std::map<std::string, int> status;  // path -> status other than 200; 0: silent
  testing::LoopbackServer server{[this](const testing::HttpRequest& r) -> std::optional<std::string> {
    auto it = status.find(r.path);
    if (it != status.end() && it->second == 0) return std::nullopt;
    int code = it == status.end() ? 200 : it->second;
    return testing::LoopbackServer::response(code, "bytes of " + r.path);
  }};
};

TEST_F(ImageTest, ThreeSizesOfTalkOrQuestionAndAnswerImages) {
  Topics topics = {
      Json{{"type", "talk"}, {"talk", {{"images", {image(1)}}}}, {"question", {{"images", {image(9)}}}}},
      Json{{"type", "q&a"},
           {"question", {{"images", {image(2)}}}},
           {"answer", {{"images", {image(3)}}}},
           {"show_comments", {{{"images", {image(4)}}}}}},
  };
  spider._download_images(topics);
  std::vector<std::string> paths;
  for (auto& r : server.requests()) paths.push_back(r.path);
  // Images 1, 2 and 3 with three sizes each, in the order of the topics. Image 9 is missing
  // because a talk's "question" is not looked at, and image 4 because comments have a method of
  // their own, called below.
  EXPECT_EQ(paths, (std::vector<std::string>{"/img/1/thumbnail", "/img/1/large", "/img/1/original", "/img/2/thumbnail",
                                             "/img/2/large", "/img/2/original", "/img/3/thumbnail", "/img/3/large",
                                             "/img/3/original"}));
  EXPECT_EQ(content(file(1, "thumbnail.png")), "bytes of /img/1/thumbnail");
  EXPECT_EQ(content(file(3, "original.png")), "bytes of /img/3/original");

  spider._download_images_in_comments(topics);
  EXPECT_EQ(server.count("/img/4/large"), 1);
  EXPECT_TRUE(fs::exists(file(4, "large.png")));
}

// Each size is checked for itself, so a stored thumbnail does not keep the larger ones from being
// fetched. The content "old" has no PNG signature although the file is named .png, and it is kept
// all the same.
TEST_F(ImageTest, StoredSizesAreNotFetchedAgain) {
  BaseStorage().save_file("old", file(5, "thumbnail.png"));
  spider._download_images({Json{{"talk", {{"images", {image(5)}}}}}});
  EXPECT_EQ(server.count("/img/5/thumbnail"), 0);
  EXPECT_EQ(server.count("/img/5/large"), 1);
  EXPECT_EQ(content(file(5, "thumbnail.png")), "old");
}

TEST_F(ImageTest, PicturesLeftEmptyOrCutShortAreFetchedAgain) {
  // These texts contain NUL bytes, so their lengths are given; without them the strings would end
  // at the first NUL.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, 'j');
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(200, 'p');
  const std::string iend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  const std::string gif = "GIF89a" + std::string(200, 'g');
  struct Case {
    const char* what;
    std::string type;
    std::string stored;
    bool fetched;
  } cases[] = {
      {"an empty file", "jpg", "", true},
      {"a JPEG cut short", "jpg", jpeg, true},
      {"a whole JPEG", "jpg", jpeg + "\xFF\xD9", false},
      {"a PNG cut short", "png", png, true},
      {"a PNG cut inside its end chunk", "png", png + iend.substr(0, 8), true},
      {"a whole PNG", "png", png + iend, false},
      {"a GIF cut short", "gif", gif, true},
      {"a whole GIF", "gif", gif + ";", false},
      {"an empty file of another kind", "webp", "", true},
      {"a file of another kind", "webp", "RIFF and more", false},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has an id of its own, from 21 on, so neither its file nor its count of requests
    // mixes with another's.
    const fs::path stored = file(++id, "thumbnail." + c.type);
    fs::create_directories(stored.parent_path());
    std::ofstream(stored, std::ios::binary) << c.stored;
    spider._download_images({Json{{"talk", {{"images", {image(id, c.type)}}}}}});
    const std::string path = "/img/" + std::to_string(id) + "/thumbnail";
    EXPECT_EQ(server.count(path), c.fetched ? 1 : 0);
    // A file fetched again is replaced entirely, and one taken as whole is still byte for byte
    // what was stored.
    EXPECT_EQ(content(stored), c.fetched ? "bytes of " + path : c.stored);
  }
}

// The images folder on a small file system that fills up during the harvest.
class FullDiskImageTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  }
  testing::SmallDisk disk{config().images_dir(), 4 << 20};
};

TEST_F(FullDiskImageTest, AFullDiskEndsTheImagesAndTheNextHarvestStoresThemWhole) {
  disk.fill();
  Topics topics = {Json{{"talk", {{"images", {image(1), image(2)}}}}}};
  EXPECT_THROW(spider._download_images(topics), DiskFullError);
  EXPECT_EQ(server.requests().size(), 1u);  // the first size failed: nothing more is fetched
  EXPECT_FALSE(sink->contains("下载图片"));
  // Nothing may remain of the image that did not fit: a size that is already stored is not fetched
  // again, so a remnant could pass for a finished picture.
  EXPECT_EQ(disk.listing(config().images_dir() / "1"), std::vector<std::string>{});

  // Space is freed and the planet harvested again: every size of every image is stored whole.
  disk.free_up();
  // Six files, three sizes of two images, each compared with its full content.
  spider._download_images(topics);
  for (std::int64_t id : {1, 2})
    for (const char* size : {"thumbnail", "large", "original"})
      EXPECT_EQ(content(file(id, std::string(size) + ".png")), "bytes of /img/" + std::to_string(id) + "/" + size);
}

TEST_F(ImageTest, TimeoutsWarnAndGoOnOtherFailuresEscape) {
  config().http_timeout = 1;
  // Image 6 gets its thumbnail, waits one second for the large size and gives up the rest of that
  // image. Image 7 is stored completely. Image 8 gets its thumbnail, then the 404 raises an
  // exception that leaves the method, so image 10 is not reached.
  status["/img/6/large"] = 0;  // silent
  status["/img/8/large"] = 404;
  Topics topics = {Json{{"talk", {{"images", {image(6), image(7), image(8), image(10)}}}}}};
  EXPECT_THROW(spider._download_images(topics), HttpRequestException);
  EXPECT_EQ(sink->count("下载图片超时", spdlog::level::warn), 1);
  EXPECT_TRUE(fs::exists(file(6, "thumbnail.png")));
  EXPECT_EQ(server.count("/img/6/original"), 0);  // the failing size ends that image
  EXPECT_TRUE(fs::exists(file(7, "original.png")));
  EXPECT_TRUE(fs::exists(file(8, "thumbnail.png")));
  EXPECT_FALSE(fs::exists(file(8, "large.png")));
  EXPECT_EQ(server.count("/img/10/thumbnail"), 0);  // the 404 ended the batch's images

  // A refused connection is also only a warning.
  Json refused = image(13);
  refused["thumbnail"]["url"] = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/x";
  spider._download_images({Json{{"talk", {{"images", {refused, image(14)}}}}}});
  // The count runs over the whole test: one warning for the silent server above and one for the
  // refused connection.
  EXPECT_EQ(sink->count("下载图片超时", spdlog::level::warn), 2);
  EXPECT_TRUE(fs::exists(file(14, "original.png")));
}

// The type is checked before anything is requested, and a bad one costs only its own image:
// nothing is fetched for 15, and 16 is stored as usual.
TEST_F(ImageTest, TypesThatAreNotExtensionsAreRefused) {
  Json bad = image(15, "png/../../../../escape");
  spider._download_images({Json{{"talk", {{"images", {bad, image(16)}}}}}});
  EXPECT_EQ(server.count("/img/15/thumbnail"), 0);
  EXPECT_TRUE(sink->contains("图片15的类型 png/../../../../escape 不是有效的文件扩展名, 跳过下载"));
  EXPECT_TRUE(fs::exists(file(16, "large.png")));
  EXPECT_FALSE(fs::exists(config().data_dir() / "escape"));
}

}  // namespace
}  // namespace tarnwick
