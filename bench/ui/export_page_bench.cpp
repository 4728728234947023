// The export page's month-merged job over 1,000 stored talks with one picture each, against the three writers
// alone on the same articles grouped the same way. The difference is the job's own cost: the queries, the
// chunking, the records turned into articles and the progress messages.
//
// Run: bench/export_page_bench --benchmark_repetitions=3   (wall time; the database server is another process)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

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
  return ExportRequest{range_start(), range_end(), 9, false, count_talk("", 9, false, filter)};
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

void BM_WritersAlone(benchmark::State& state) {
  // The same articles in the same monthly groups, read and converted before the clock starts.
  std::map<std::string, std::vector<ArticleEntity>> months;
  for (const TimeChunk& chunk : month_chunks(range_start(), range_end())) {
    auto talks = search_talk("", 0, 0, 9, false, create_time_filter(chunk.start, chunk.end), 1).to_vector();
    for (const Talk& talk : talks) months[chunk.label].push_back(talk_article(talk));
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = fresh_dir("writers");
    state.ResumeTiming();
    for (const auto& [label, articles] : months) convergent_export_all_format(out, label, label, articles);
  }
  state.counters["talks"] = kTalks;
}

BENCHMARK(BM_MonthMergeJob)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WritersAlone)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = testing::make_temp_dir("home");
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  set_application_dir(testing::make_app_dir());
  init_config();
  register_application_fonts();
  testing::TestDatabase database;
  store_talks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
