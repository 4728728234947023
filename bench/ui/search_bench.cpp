// The search page over 100,000 stored talks (TARNWICK_SEARCH_BENCH_TALKS sets another number; the target of
// 150 ms is for 1,000,000): from "搜索" to ten cards laid out, with and without a keyword, and the memory held
// after paging through 50 pages. Offscreen, against our database server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "db/repository.h"
#include "shell/config.h"
#include "testsupport/chinese_text.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/app_font.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/topic_card.h"

namespace tarnwick {
namespace {

int stored_talks() {
  const char* v = std::getenv("TARNWICK_SEARCH_BENCH_TALKS");
  return v ? std::max(1000, std::atoi(v)) : 100000;
}
constexpr int kPictures = 40;       // image ids shared by all talks, every thumbnail on disk
const char* kKeyword = "量化交易";  // in about one talk in a hundred

Json image(std::int64_t id) {
  return {{"image_id", id},
          {"type", "jpg"},
          {"thumbnail", {{"url", "https://images/t.jpg"}}},
          {"large", {{"url", "https://images/l.jpg"}}},
          {"original", {{"url", "https://images/o.jpg"}}}};
}

Json talk(std::mt19937_64& rng, std::int64_t n) {
  std::string text = testing::chinese_text(rng, 300);
  if (rng() % 100 == 0) text.insert(text.size() / 2, kKeyword);
  char time[40];
  std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:%02d:00.000+0800", static_cast<int>(1 + n % 12),
                static_cast<int>(1 + n % 28), static_cast<int>(n % 24), static_cast<int>(n % 60));
  Json images = Json::array();
  for (int i = 0; i < static_cast<int>(n % 4); ++i) images.push_back(image(1 + (n + i) % kPictures));
  return {
      {"topic_id", 77000000000 + n},
      {"group", {{"group_id", 51122188845424 + n % 20}, {"name", "测试星球"}}},
      {"type", "talk"},
      {"talk",
       {{"owner", {{"user_id", 585221212 + n % 50}, {"name", "作者" + std::to_string(n % 50)}}},
        {"text", text},
        {"images", images}}},
      {"show_comments", Json::array({Json{{"owner", {{"name", "读者"}}}, {"text", testing::chinese_text(rng, 20)}}})},
      {"create_time", time}};
}

void store_pictures() {
  QImage picture(200, 150, QImage::Format_RGB32);
  for (int id = 1; id <= kPictures; ++id) {
    picture.fill(QColor(id * 5, 100, 200));
    Image img = Image::from_dict(image(id));
    std::filesystem::create_directories(img.thumbnail_file().parent_path());
    picture.save(QString::fromStdString(img.thumbnail_file().string()), "JPG");
  }
}

// Resident memory in KiB.
long resident_kib() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Until the loading window has gone and the cards are laid out.
void wait_for_cards(SearchFrame& page) {
  while (page.loading_window() || page.cards().empty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::processEvents();
}

void BM_SearchToTenCards(benchmark::State& state, SearchFrame* page, const char* keyword) {
  page->keyword_entry->setText(QString::fromUtf8(keyword));
  for (auto _ : state) {
    page->_on_search();
    wait_for_cards(*page);
    if (page->cards().size() != 10) state.SkipWithError("not ten cards");
  }
}

// Where the time of a search goes: the count, the first page's records, and the ten cards built from them.
void BM_Count(benchmark::State& state, const char* keyword) {
  for (auto _ : state) benchmark::DoNotOptimize(count_talk(keyword));
}

void BM_FirstPage(benchmark::State& state, const char* keyword) {
  for (auto _ : state) benchmark::DoNotOptimize(search_talk(keyword, 0, SearchFrame::page_size).to_vector());
}

void BM_TenCards(benchmark::State& state, QWidget* parent) {
  std::vector<Talk> talks = search_talk("", 0, SearchFrame::page_size).to_vector();
  for (auto _ : state) {
    std::vector<TopicCard*> cards;
    for (const Talk& t : talks) cards.push_back(new CTkTalkCard(parent, t, Qt::white));
    for (TopicCard* card : cards) card->show();
    QCoreApplication::processEvents();
    for (TopicCard* card : cards) delete card;
  }
}

void BM_FiftyPages(benchmark::State& state, SearchFrame* page) {
  page->keyword_entry->clear();
  page->_on_search();
  wait_for_cards(*page);
  long before = resident_kib();
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      page->_on_next();
      wait_for_cards(*page);
    }
    page->_on_first();
    wait_for_cards(*page);
  }
  state.counters["rss_kib_after"] = static_cast<double>(resident_kib());
  state.counters["rss_kib_growth"] = static_cast<double>(resident_kib() - before);
  state.counters["cards_alive"] = static_cast<double>(page->findChildren<TopicCard*>().size());
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("HOME", testing::make_temp_dir("home").c_str(), 1);
  QApplication app(argc, argv);
  set_application_dir(testing::make_app_dir());
  init_config();
  register_application_fonts();
  testing::TestDatabase db;
  {
    std::mt19937_64 rng(1);
    for (int start = 0; start < stored_talks(); start += 1000) {
      Topics batch;
      for (int i = start; i < start + 1000; ++i) batch.push_back(talk(rng, i));
      bulk_save_topics(batch);
    }
  }
  store_pictures();

  QWidget main;
  main.resize(1100, 800);
  main.show();
  auto* page = new SearchFrame(&main);
  page->resize(1100, 800);
  page->show();

  std::string over = " over " + std::to_string(stored_talks() / 1000) + "k";
  benchmark::RegisterBenchmark(("search to ten cards/keyword" + over).c_str(), BM_SearchToTenCards, page, kKeyword)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("search to ten cards/no keyword" + over).c_str(), BM_SearchToTenCards, page, "")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const char* keyword : {kKeyword, ""}) {
    std::string which = *keyword ? "keyword" : "no keyword";
    benchmark::RegisterBenchmark(("count/" + which).c_str(), BM_Count, keyword)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("first page records/" + which).c_str(), BM_FirstPage, keyword)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ten cards built", BM_TenCards, page)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("fifty pages then the first", BM_FiftyPages, page)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
