// Topic capture on a recorded batch: 2,000 performance-log entries of which 20 are topic replies of 20 topics
// each, saved into our database server. Downloads are switched off; the q&a people are already stored, so their
// lookups are part of the work but nothing is fetched.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>

#include "db/repository.h"
#include "db/schemas.h"
#include "harvest/reply_tracker.h"
#include "harvest/spider.h"
#include "harvest_testing.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

constexpr int kEntries = 2000;
constexpr int kReplies = 20;
constexpr int kTopicsPerReply = 20;

Json user(std::int64_t id) {
  return Json{{"user_id", id},      {"name", "用户" + std::to_string(id)},
              {"alias", "别名"},    {"avatar_url", "https://images.example/avatar/" + std::to_string(id) + ".jpg"},
              {"location", "上海"}, {"description", "简介"}};
}

Json image(std::int64_t id) {
  Json o = {{"image_id", id}, {"type", "jpg"}};
  for (const char* size : {"thumbnail", "large", "original"})
    o[size] = {
        {"url", "https://images.example/" + std::to_string(id) + "/" + size + ".jpg"}, {"width", 800}, {"height", 600}};
  return o;
}

// A topic shaped like the community's: text, images, a comment, counters and times.
Json topic(std::int64_t n) {
  std::int64_t id = 214411111182181000 + n * 7;
  Json t = {{"topic_id", id},
            {"group", {{"group_id", 1001}, {"name", "测试星球"}, {"type", "pay"}}},
            {"likes_count", n % 17},
            {"rewards_count", 0},
            {"comments_count", 1},
            {"reading_count", 100 + n},
            {"readers_count", 50 + n},
            {"digested", n % 5 == 0},
            {"sticky", false},
            {"create_time", "2024-03-05T14:22:10.123+0800"},
            {"modify_time", "2024-03-05T15:00:00.000+0800"},
            {"user_specific", {{"liked", false}, {"subscribed", false}}},
            {"show_comments",
             {{{"comment_id", id + 1},
               {"owner", {{"user_id", 900}, {"name", "评论者"}}},
               {"text", "说得好 <e type=\"web\" href=\"https%3A%2F%2Fexample.com\" title=\"%E9%93%BE%E6%8E%A5\" />"},
               {"images", {image(id + 3)}}}}}};
  std::string text(600, 'x');
  if (n % 3 == 2) {
    t["type"] = "q&a";
    t["question"] = {{"owner", user(500 + n % 4)}, {"questionee", user(600)}, {"text", "问题 " + text}};
    t["answer"] = {{"owner", user(600)}, {"text", "回答 " + text}, {"images", {image(id + 2)}}};
    t["answered"] = true;
  } else {
    t["type"] = "talk";
    t["talk"] = {{"owner", {{"user_id", 600}, {"name", "星主"}}},
                 {"text", "主题 " + text},
                 {"images", {image(id), image(id + 1)}},
                 {"files", {{{"file_id", id + 5}, {"name", "资料" + std::to_string(n) + ".pdf"}, {"size", 1024}}}}};
    t["columns"] = {{{"column_id", 1}, {"name", "专栏"}}};
  }
  return t;
}

// Noise around the replies: the requests, chunks and finishes of images and scripts, and preflights.
Json noise(int i) {
  static const char* methods[] = {"Network.requestWillBeSent", "Network.dataReceived", "Network.loadingFinished",
                                  "Network.responseReceived", "Network.responseReceivedExtraInfo"};
  static const char* types[] = {"Image", "Script", "Preflight", "Stylesheet"};
  std::string url = "https://images.example/" + std::to_string(i) + "/thumbnail.jpg";
  return testing::log_entry(methods[i % 5], i % 5 == 4 ? "" : types[i % 4], url, "noise." + std::to_string(i));
}

struct Recording {
  std::vector<Json> batch;
  std::shared_ptr<testing::FakeSession> session = std::make_shared<testing::FakeSession>();

  // The replies go to `path` under the API base: the topic list, or another API reply that is not saved.
  explicit Recording(const std::string& path) {
    int every = kEntries / kReplies;
    std::int64_t n = 0;
    for (int i = 0; i < kEntries; ++i) {
      // Each reply is followed by the end of its load, as the browser logs it once the body is in.
      std::string id = "reply." + std::to_string(i / every);
      if (i % every == every - 1) {
        batch.push_back(testing::load_end(id));
        continue;
      }
      if (i % every != every - 2) {
        batch.push_back(noise(i));
        continue;
      }
      Json topics = Json::array();
      for (int k = 0; k < kTopicsPerReply; ++k) topics.push_back(topic(n++));
      Json result = testing::body_result(testing::topics_body(topics));
      session->bodies[id] = [result] { return result; };
      batch.push_back(testing::log_entry("Network.responseReceived", "XHR", config().api_url + path, id));
    }
  }
};

void switch_downloads_off() {
  config().setting.skip_download_images = true;
  config().setting.skip_download_images_in_comments = true;
  config().setting.skip_download_files = true;
}

void store_people() {
  for (std::int64_t id : {500, 501, 502, 503, 600}) save_account(Account(user(id), "avatar", id == 600));
}

void BM_ProcessEventsNewTopics(benchmark::State& state, testing::TestDatabase* db) {
  switch_downloads_off();
  Recording recording("v2/groups/1001/topics?count=20&end_time=2024-03-05T14%3A22%3A10.123%2B0800");
  Spider spider;
  spider._attach_browser(recording.session);
  for (auto _ : state) {
    state.PauseTiming();
    db->clear();
    store_people();
    state.ResumeTiming();
    benchmark::DoNotOptimize(spider._process_events(recording.batch));
  }
  state.counters["topics"] = kReplies * kTopicsPerReply;
  state.counters["entries"] = kEntries;
}

void BM_ProcessEventsAllDuplicates(benchmark::State& state, testing::TestDatabase* db) {
  switch_downloads_off();
  Recording recording("v2/groups/1001/topics?count=20");
  Spider spider;
  spider._attach_browser(recording.session);
  db->clear();
  store_people();
  spider._process_events(recording.batch);
  for (auto _ : state) benchmark::DoNotOptimize(spider._process_events(recording.batch));
}

// The same batch whose replies are not topic lists: reading and parsing without any save.
void BM_ProcessEventsWithoutSave(benchmark::State& state) {
  switch_downloads_off();
  Recording recording("v2/groups/1001/topics/digests?count=20");
  Spider spider;
  spider._attach_browser(recording.session);
  for (auto _ : state) benchmark::DoNotOptimize(spider._process_events(recording.batch));
}

// The bookkeeping beside the save of one page of 20 topics: what a harvest adds per saved page for the planet's
// coverage and for the history of changed topics, next to the save itself.
constexpr int kPage = 20;

Topics page_of(std::int64_t first) {
  Topics topics;
  for (std::int64_t n = first; n < first + kPage; ++n) topics.push_back(topic(n));
  return topics;
}

// Each benchmark below builds its page while the clock is stopped and keeps it until the clock is stopped again,
// so that neither building nor freeing the page is counted.

// The save of a page of new topics (fresh ids each time).
void BM_SavePage(benchmark::State& state, testing::TestDatabase* db) {
  db->clear();
  std::int64_t next = 0;
  Topics topics;
  for (auto _ : state) {
    state.PauseTiming();
    topics = page_of(next);
    next += kPage;
    state.ResumeTiming();
    benchmark::DoNotOptimize(bulk_save_topics(topics));
  }
}

// Coverage per saved page: the page's stretch of the timeline worked out (from the times the save has read) and
// merged into the stored coverage. The work reads only the topics' times, so the pages of a pass down the timeline
// are made beforehand with nothing else in them, and the clock stops only when a new pass begins.
void BM_CoveragePerPage(benchmark::State& state, testing::TestDatabase* db) {
  constexpr int kPass = 500;
  auto at = [](std::int64_t hour) {
    return QDateTime::fromMSecsSinceEpoch(1709650800000 - hour * 3600000, QTimeZone::utc())
        .toString(Qt::ISODateWithMs)
        .toStdString();
  };
  // A pass: each page asks below the oldest topic of the one before, an hour per topic.
  std::vector<std::pair<std::string, Topics>> pass;
  for (int page = 0; page < kPass; ++page) {
    Topics topics;
    for (int k = 0; k < kPage; ++k)
      topics.push_back(Json{{"topic_id", page * kPage + k}, {"create_time", at(page * kPage + k)}});
    RecordTransformer::transform_time_field(topics);  // as the harvester leaves them before the save
    std::string url = config().api_url + "v2/groups/1001/topics?count=20";
    if (page > 0) url += "&end_time=" + at(page * kPage - 1);
    pass.emplace_back(std::move(url), std::move(topics));
  }
  std::unique_ptr<Spider> spider;
  std::unique_ptr<ReplyTracker> tracker;
  int page = kPass;
  for (auto _ : state) {
    if (page == kPass) {
      state.PauseTiming();
      db->clear();
      spider = std::make_unique<Spider>();
      SpiderTestPeer::set_group_id(*spider, "1001");
      tracker = std::make_unique<ReplyTracker>(get_logger("spider"));
      page = 0;
      state.ResumeTiming();
    }
    const auto& [url, topics] = pass[page++];
    auto span = tracker->timeline_page(url, "1001", topics);
    if (state.range(0)) spider->_record_coverage(*span);
  }
}

// A page of 20 topics stored already: unchanged; read again (counters refreshed in place); edited (each topic
// replaced and its earlier version kept).
Topics page_again(std::int64_t round, int change) {
  Topics again = page_of(1000000);
  for (auto& t : again) {
    if (change >= 1) t["reading_count"] = 1000 + round;
    if (change == 2) t["show_comments"][0]["text"] = "第" + std::to_string(round) + "次";
  }
  return again;
}

// The history bookkeeping alone (from topics not yet encoded).
void BM_HistoryPerPage(benchmark::State& state, testing::TestDatabase* db, int change) {
  db->clear();
  Topics stored = page_of(1000000);
  bulk_save_topics(stored);
  std::int64_t round = 0;
  Topics talks, qas;
  for (auto _ : state) {
    state.PauseTiming();
    Topics again = page_again(++round, change);
    RecordTransformer::transform_time_field(again);
    talks.clear();
    qas.clear();
    for (auto& t : again) (t["type"] == "talk" ? talks : qas).push_back(t);
    state.ResumeTiming();
    _refresh_stored(TALK_COLLECTION, talks);
    _refresh_stored(QA_COLLECTION, qas);
  }
}

// The whole save of such a page: the insert refused as duplicates, then the history bookkeeping.
void BM_SaveAgain(benchmark::State& state, testing::TestDatabase* db, int change) {
  db->clear();
  Topics stored = page_of(1000000);
  bulk_save_topics(stored);
  std::int64_t round = 0;
  Topics again;
  for (auto _ : state) {
    state.PauseTiming();
    again = page_again(++round, change);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bulk_save_topics(again));
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  setenv("HOME", testing::make_temp_dir("home").c_str(), 1);
  set_application_dir(testing::make_app_dir());
  init_config();
  testing::TestDatabase db;
  benchmark::RegisterBenchmark("process_events/new_topics", BM_ProcessEventsNewTopics, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("process_events/all_duplicates", BM_ProcessEventsAllDuplicates, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("process_events/without_save", BM_ProcessEventsWithoutSave)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("page/save", BM_SavePage, &db)->Unit(benchmark::kMicrosecond);
  // Arg 0: the page's stretch worked out only; 1: also merged and stored.
  benchmark::RegisterBenchmark("page/coverage", BM_CoveragePerPage, &db)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/history_unchanged", BM_HistoryPerPage, &db, 0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/history_read_again", BM_HistoryPerPage, &db, 1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/history_edited", BM_HistoryPerPage, &db, 2)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/save_again_unchanged", BM_SaveAgain, &db, 0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/save_again_read_again", BM_SaveAgain, &db, 1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("page/save_again_edited", BM_SaveAgain, &db, 2)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
