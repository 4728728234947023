// The export page's month-merged job over 1,000 stored talks with one picture each, against the three writers
// alone on the same articles grouped the same way. The difference is the job's own cost: the queries, the
// chunking, the records turned into articles and the progress messages.
//
// Run: bench/export_page_bench   (wall time; CPU time is this process's, the database server is another one)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <map>

#include "db/repository.h"
#include "db/storage.h"
#include "export/articles.h"
#include "export/export_jobs.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/app_font.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr int kTalks = 1000;

QDateTime range_start() {
  return QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0), CST());
}
QDateTime range_end() {
  return QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59), CST());
}

std::string photo_bytes() {
  QImage picture(640, 480, QImage::Format_RGB32);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 640, 480);
  gradient.setColorAt(0, QColor(40, 120, 200));
  gradient.setColorAt(1, QColor(230, 180, 60));
  painter.fillRect(picture.rect(), gradient);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "JPG", 85);
  return bytes.toStdString();
}

// 1,000 talks spread over three months of Beijing time, each with its own stored picture.
void store_talks() {
  std::string photo = photo_bytes();
  BaseStorage storage;
  Topics topics;
  for (int i = 0; i < kTalks; ++i) {
    std::int64_t image_id = 900000 + i;
    Image image;
    image.image_id = image_id;
    image.type = "jpg";
    storage.save_file(photo, image.original_file());
    QDateTime at = range_start().addSecs(static_cast<qint64>(i) * 7776);  // about 90 days / 1,000
    std::string text;
    for (int line = 0; line < 4; ++line) text += "第" + std::to_string(i) + "条话题的正文，用来衡量导出的开销。\n";
    topics.push_back(Json{{"topic_id", 100000 + i},
                          {"group", {{"group_id", 9}}},
                          {"type", "talk"},
                          {"talk",
                           {{"owner", {{"user_id", 1}, {"name", "星主"}}},
                            {"text", text},
                            {"images", Json::array({{{"image_id", image_id}, {"type", "jpg"}}})}}},
                          {"create_time", at.toUTC().toString(Qt::ISODateWithMs).toStdString()}});
  }
  bulk_save_topics(topics);
}

ExportRequest month_request() {
  Json filter = create_time_filter(range_start(), range_end());
  return ExportRequest{range_start(), range_end(), 9, false, count_talk("", 9, false, filter), {}};
}

fs::path fresh_dir(const char* name) {
  fs::path dir = config().export_dir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_MonthMergeJob(benchmark::State& state) {
  ExportRequest request = month_request();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = fresh_dir("job");
    auto queue = std::make_shared<ProgressQueue>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    state.ResumeTiming();
    ExportJob job(request, queue, running);
    job._export_by_month_merge(out, TopicType::TALK);
    if (job.success() != kTalks) state.SkipWithError("not every talk was written");
  }
  state.counters["talks"] = kTalks;
}

// The same articles in the same monthly groups, read and converted before the clock starts.
std::map<std::string, std::vector<ArticleEntity>> monthly_articles() {
  std::map<std::string, std::vector<ArticleEntity>> months;
  for (const TimeChunk& chunk : month_chunks(range_start(), range_end())) {
    auto talks = search_talk("", 0, 0, 9, false, create_time_filter(chunk.start, chunk.end), 1).to_vector();
    for (const Talk& talk : talks) months[chunk.label].push_back(talk_article(talk));
  }
  return months;
}

void write_months(const std::map<std::string, std::vector<ArticleEntity>>& months, const fs::path& out) {
  for (const auto& [label, articles] : months) convergent_export_all_format(out, label, label, articles);
}

void BM_WritersAlone(benchmark::State& state) {
  auto months = monthly_articles();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = fresh_dir("writers");
    state.ResumeTiming();
    write_months(months, out);
  }
  state.counters["talks"] = kTalks;
}

// Both in turn within each iteration, so a shared machine's changing load falls on both alike; the time is the
// job's, and the counters give both sums and the job's overhead over the writers in percent.
void BM_JobAgainstWriters(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto months = monthly_articles();
  ExportRequest request = month_request();
  double job_s = 0, writers_s = 0;
  for (auto _ : state) {
    fs::path writers_out = fresh_dir("writers"), job_out = fresh_dir("job");
    auto t0 = Clock::now();
    write_months(months, writers_out);
    auto t1 = Clock::now();
    ExportJob job(request, std::make_shared<ProgressQueue>(), std::make_shared<std::atomic<bool>>(true));
    job._export_by_month_merge(job_out, TopicType::TALK);
    auto t2 = Clock::now();
    writers_s += std::chrono::duration<double>(t1 - t0).count();
    job_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["job_s"] = job_s;
  state.counters["writers_s"] = writers_s;
  state.counters["overhead_pct"] = writers_s > 0 ? 100.0 * (job_s - writers_s) / writers_s : 0;
}

BENCHMARK(BM_MonthMergeJob)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_WritersAlone)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_JobAgainstWriters)->Unit(benchmark::kSecond)->UseManualTime()->MeasureProcessCPUTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = testing::make_temp_dir("home");
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  set_application_dir(testing::make_app_dir());
  init_config();
  register_application_fonts();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    testing::TestDatabase database;
    store_talks();
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  // The exported documents of every run are large; the program's temporary folder goes with it.
  std::error_code ignored;
  fs::remove_all(home.parent_path(), ignored);
  return 0;
}
