// The download page's log poll: 1,000 queued harvester records drained into a log box that already holds
// 100,000 lines, which must fit in one frame (16 ms). Also the memory the box takes for 100,000 lines.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <fstream>
#include <string>

#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/frame/download_frame.h"

namespace tarnwick {
namespace {

constexpr int kStoredLines = 100000;
constexpr int kQueuedRecords = 1000;

// Resident memory of the process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void log_records(int count) {
  auto logger = get_logger("spider");
  for (int i = 0; i < count; ++i) {
    if (i % 50 == 49)
      logger->error("本轮数据处理中断\ntarnwick::DriverError: chrome not reachable");
    else
      logger->info("成功保存了20条数据, 其中有{}条重复", i % 20);
  }
}

// A shown page whose box holds kStoredLines lines.
std::unique_ptr<DownloadFrame> page_with_full_box() {
  auto page = std::make_unique<DownloadFrame>(nullptr);
  page->resize(800, 600);
  page->show();
  for (int written = 0; written < kStoredLines; written += 10000) {
    log_records(10000);
    page->_poll_log_queue();
  }
  QApplication::processEvents();
  return page;
}

// The poll alone (format, insert, scroll), then with the repaint the event loop does afterwards.
void BM_PollIntoFullBox(benchmark::State& state) {
  bool repaint = state.range(0) != 0;
  auto page = page_with_full_box();
  for (auto _ : state) {
    state.PauseTiming();
    log_records(kQueuedRecords);
    state.ResumeTiming();
    page->_poll_log_queue();
    if (repaint) QApplication::processEvents();
  }
  state.counters["lines_at_end"] = page->log_box->blockCount();
}

void BM_MemoryOfAFullBox(benchmark::State& state) {
  for (auto _ : state) {
    long before = resident_kib();
    auto page = page_with_full_box();
    state.counters["box_MiB"] = static_cast<double>(resident_kib() - before) / 1024.0;
    state.counters["lines"] = page->log_box->blockCount();
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  setenv("HOME", testing::make_temp_dir("home").c_str(), 1);
  set_application_dir(testing::make_app_dir());
  init_config();
  testing::TestDatabase db;  // the page's planet chooser reads the stored links
  // First, while the heap holds nothing of the other runs that the box could reuse.
  benchmark::RegisterBenchmark("memory of the log box at 100k lines", BM_MemoryOfAFullBox)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("log poll: 1000 records into 100k lines", BM_PollIntoFullBox)
      ->Arg(0)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("log poll + repaint: 1000 records into 100k lines", BM_PollIntoFullBox)
      ->Arg(1)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
