// The repository's speed against our database server: bulk saves of realistic topics and the search page's
// count plus one page of ten over 100,000 stored talks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "db/repository.h"
#include "shell/config.h"
#include "testsupport/chinese_text.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

// Twenty groups share the topics evenly: of the 100,000 talks stored before the benchmarks, 5,000
// belong to each.
constexpr int kGroups = 20;
// Keep this a multiple of 1,000: the setup in main stores whole batches of 1,000 and would
// overshoot otherwise.
constexpr int kStoredTalks = 100000;
const char* kKeyword = "量化交易";  // in about one talk in a hundred

// A topic shaped like the community's, about 4 KB.
Json topic(std::mt19937_64& rng, std::int64_t n, bool qa) {
  // Everything numbered hangs on n, so two topics with different n never share an id. The image
  // ids below are id * 10 + i, about 8.9e17, which still fits a signed 64-bit integer (9.2e18).
  std::int64_t id = 88855545424521142 + n;
  std::string text = testing::chinese_text(rng, 500);
  if (rng() % 100 == 0) text.insert(text.size() / 2, kKeyword);
  char time[40];
  // Days stop at 28, so the date is valid in any month. For n = 13 this gives
  // 2024-02-14T13:13:00.000+0800.
  std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:%02d:00.000+0800", static_cast<int>(1 + n % 12),
                static_cast<int>(1 + n % 28), static_cast<int>(n % 24), static_cast<int>(n % 60));
  Json owner = {
      {"user_id", 585221212 + n % 50}, {"name", "作者" + std::to_string(n % 50)}, {"avatar_url", "https://a/x.jpg"}};
  Json images = Json::array();
  for (int i = 0; i < 2; ++i)
    images.push_back({{"image_id", id * 10 + i},
                      {"type", "jpg"},
                      {"thumbnail", {{"url", "https://images/t.jpg"}, {"width", 200}, {"height", 150}}},
                      {"large", {{"url", "https://images/l.jpg"}, {"width", 800}, {"height", 600}}},
                      {"original", {{"url", "https://images/o.jpg"}, {"width", 1600}, {"height", 1200}}}});
  // The group follows n % kGroups, so n = 3, 23, 43 and so on fall into group 51122188845427, the
  // one the planet benchmarks ask for.
  Json t = {{"topic_id", id},
            {"group", {{"group_id", 51122188845424 + n % kGroups}, {"name", "测试星球"}, {"type", "pay"}}},
            {"type", qa ? "q&a" : "talk"}};
  // The two kinds differ in shape: a q&a topic has question and answer and no columns, a talk has
  // its text under talk and one of five column names.
  if (qa) {
    t["question"] = {{"owner", owner}, {"questionee", owner}, {"text", text}, {"images", images}};
    t["answer"] = {{"owner", owner}, {"text", testing::chinese_text(rng, 200)}};
  } else {
    t["talk"] = {{"owner", owner}, {"text", text}, {"images", images}};
    t["columns"] = Json::array({Json{{"column_id", 1}, {"name", "专栏" + std::to_string(n % 5)}}});
  }
  t["show_comments"] = Json::array({Json{{"owner", owner}, {"text", testing::chinese_text(rng, 30)}}});
  t["likes_count"] = static_cast<int>(n % 40);
  t["comments_count"] = 1;
  t["reading_count"] = 300;
  t["digested"] = false;
  t["sticky"] = false;
  t["create_time"] = time;
  t["modify_time"] = time;
  return t;
}

// Starts far above the numbers 0 to 99,999 stored by main, and lives outside the benchmark because
// the library may call that function several times while it settles the iteration count. Starting
// again from the same number would save existing ids again instead of new topics.
std::int64_t next_id = 10'000'000;

void BM_BulkSaveTopics(benchmark::State& state, testing::TestDatabase*) {
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // Generating a thousand topics is costly in itself, so the clock stands still while the batch
    // is made and only the save is timed.
    state.PauseTiming();
    Topics batch;
    // Even i gives a q&a and odd i a talk, 500 of each in a batch.
    for (int i = 0; i < 1000; ++i) batch.push_back(topic(rng, next_id++, i % 2 == 0));
    state.ResumeTiming();
    auto result = bulk_save_topics(batch);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_CountAndPageWithKeyword(benchmark::State& state, testing::TestDatabase*) {
  for (auto _ : state) {
    auto n = count_talk(kKeyword);
    auto page = search_talk(kKeyword, 0, 10).to_vector();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(page);
  }
}

void BM_CountOfAPlanet(benchmark::State& state, testing::TestDatabase*) {
  for (auto _ : state) benchmark::DoNotOptimize(count_talk("", 51122188845424 + 3));
}

void BM_PageOfAPlanet(benchmark::State& state, testing::TestDatabase*) {
  for (auto _ : state) benchmark::DoNotOptimize(search_talk("", 20, 10, 51122188845424 + 3).to_vector());
}

// Times both queries together, as one view of a planet needs them; BM_CountOfAPlanet and
// BM_PageOfAPlanet time the halves, to show which one a change affects.
void BM_CountAndPageOfAPlanet(benchmark::State& state, testing::TestDatabase*) {
  for (auto _ : state) {
    auto n = count_talk("", 51122188845424 + 3);
    auto page = search_talk("", 20, 10, 51122188845424 + 3).to_vector();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(page);
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  // HOME is redirected before the configuration is set up, so whatever is derived from it later
  // lands in a temporary folder.
  setenv("HOME", testing::make_temp_dir("home").c_str(), 1);
  set_application_dir(testing::make_app_dir());
  init_config();
  // Declared in main's outer scope so that it outlives the benchmarks, which receive its address.
  testing::TestDatabase db;
  {
    // The fixed seed gives the same stored talks on each run. This filling happens before the
    // flags are parsed, so a filtered run pays for it too.
    std::mt19937_64 rng(1);
    for (int start = 0; start < kStoredTalks; start += 1000) {
      Topics batch;
      for (int i = start; i < start + 1000; ++i) batch.push_back(topic(rng, i, false));
      bulk_save_topics(batch);
    }
  }
  benchmark::RegisterBenchmark("bulk_save_topics/1000 (half q&a)", BM_BulkSaveTopics, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("count_talk+search_talk/keyword over 100k", BM_CountAndPageWithKeyword, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("count_talk+search_talk/planet over 100k", BM_CountAndPageOfAPlanet, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("count_talk/planet over 100k", BM_CountOfAPlanet, &db)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search_talk page/planet over 100k", BM_PageOfAPlanet, &db)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
