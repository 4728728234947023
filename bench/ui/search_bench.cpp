// The search page over 100,000 stored talks (TARNWICK_SEARCH_BENCH_TALKS sets another number): from "搜索" to ten
// cards laid out, with and without a keyword; from the last keystroke of a keyword never searched before to its
// ten cards (the median and 95th percentile of 20 keywords); ten cards built with and without marked hits; and
// the memory held after paging through 50 pages. Offscreen, against our database server; with
// TARNWICK_SEARCH_BENCH_SCAN=1 the server keeps no text index and every keyword search reads every talk.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>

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
// Twenty words typed in the search-as-you-type bench, each in about one talk in 2,000.
const char* kTypedWords[] = {"雪山飞狐", "长河落日", "春江花月", "青梅竹马", "山高水长", "风和日丽", "一帆风顺",
                             "鸟语花香", "海阔天空", "画龙点睛", "千里之行", "百花齐放", "万紫千红", "金玉满堂",
                             "锦绣前程", "龙马精神", "心想事成", "马到成功", "步步高升", "年年有余"};

// The addresses are the same for each id, so image_id alone tells two pictures apart.
// store_pictures() derives its file paths from this same record.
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
  if (rng() % 100 == 0) text.insert(text.size() / 3, kTypedWords[n % 20]);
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
  // The first two numbers of statm are the total and the resident size, in pages. If the file
  // cannot be read both stay 0, and so does the result.
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Until the loading window has gone and the cards are laid out.
void wait_for_cards(SearchFrame& page) {
  while (page.loading_window() || page.cards().empty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // One more pass handles events still queued when the condition turned false, so their work
  // counts towards the search being timed.
  QCoreApplication::processEvents();
}

// Until the cards of this search, typed, are shown.
void wait_for_typed_cards(SearchFrame& page, int searches_before) {
  while (page.searches_started() == searches_before || page.searches_pending() > 0 || page.cards().empty())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::processEvents();
}

// Each word is typed but for its last character with no search, then the last key is pressed: from there to its
// ten cards laid out. Every word is new to the server.
void BM_TypedToTenCards(benchmark::State& state, SearchFrame* page) {
  std::vector<double> ms;
  for (auto _ : state) {
    for (const char* word : kTypedWords) {
      const QString typed = QString::fromUtf8(word);
      page->keyword_entry->setText(typed.left(typed.size() - 1));  // not an edit: nothing is searched
      const int before = page->searches_started();
      QElapsedTimer timer;
      timer.start();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, typed.right(1));
      QCoreApplication::sendEvent(page->keyword_entry, &press);
      wait_for_typed_cards(*page, before);
      ms.push_back(timer.nsecsElapsed() / 1e6);
      if (page->cards().size() != 10) state.SkipWithError("not ten cards");
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_SearchToTenCards(benchmark::State& state, SearchFrame* page, const char* keyword) {
  // The benchmarks share one page, so the entry may still hold an earlier run's text; an empty
  // keyword clears it.
  page->keyword_entry->setText(QString::fromUtf8(keyword));
  for (auto _ : state) {
    page->_on_search();
    // This relies on _on_search() having raised the loading window or dropped the old cards before
    // it returns; otherwise the previous result's cards would end the wait at once.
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

// Ten cards: the first page of all talks, or of the keyword with its hits marked.
void BM_TenCards(benchmark::State& state, QWidget* parent, bool marked) {
  std::vector<Talk> talks = search_talk(marked ? kKeyword : "", 0, SearchFrame::page_size).to_vector();
  const SearchKeyword keyword(marked ? kKeyword : "");
  for (auto _ : state) {
    std::vector<TopicCard*> cards;
    for (const Talk& t : talks) cards.push_back(new CTkTalkCard(parent, t, Qt::white, keyword));
    for (TopicCard* card : cards) card->show();
    QCoreApplication::processEvents();
    for (TopicCard* card : cards) delete card;
  }
}

void BM_FiftyPages(benchmark::State& state, SearchFrame* page) {
  page->keyword_entry->clear();
  page->_on_search();
  wait_for_cards(*page);
  // Taken with the first page on screen, and the loop ends on the first page again, so the growth
  // compares like with like.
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
  // findChildren() searches all levels, so cards of earlier pages that are still alive count here
  // along with those shown.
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
  const char* scan = std::getenv("TARNWICK_SEARCH_BENCH_SCAN");
  testing::TestDatabase db(scan && std::string(scan) == "1" ? std::vector<std::string>{"--noNgramIndex"}
                                                            : std::vector<std::string>{});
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
  benchmark::RegisterBenchmark(("last keystroke to ten cards/20 new words" + over).c_str(), BM_TypedToTenCards, page)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  for (bool marked : {false, true})
    benchmark::RegisterBenchmark(marked ? "ten cards built/hits marked" : "ten cards built/plain", BM_TenCards, page,
                                 marked)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("fifty pages then the first", BM_FiftyPages, page)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
