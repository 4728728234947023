// Moving a workspace's data across file systems (temporary folder on the root disk <-> /dev/shm): the copy, the
// byte-for-byte check and the removal of the original, against a rename within one file system.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "db/workspace_move.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

constexpr int kImages = 2000;
constexpr std::size_t kImageBytes = 50 * 1024;
constexpr std::size_t kDatabaseBytes = 64 * 1024 * 1024;

// A data directory shaped like an archive's: many small images and one large database file (about 160 MB).
std::uintmax_t make_data(const fs::path& ws) {
  std::string image(kImageBytes, 'i');
  for (int i = 0; i < kImages; ++i) {
    fs::path dir = ws / "data/download/images" / std::to_string(i);
    fs::create_directories(dir);
    std::ofstream(dir / "large.jpg", std::ios::binary) << image;
  }
  fs::create_directories(ws / "data/mongo");
  std::ofstream(ws / "data/mongo/zsxq.sqlite", std::ios::binary) << std::string(kDatabaseBytes, 'd');
  return kImages * kImageBytes + kDatabaseBytes;
}

void move_there_and_back(benchmark::State& state, const fs::path& a, const fs::path& b, std::uintmax_t bytes) {
  for (auto _ : state) {
    move_entries(a, b, {"data"}, nullptr);
    move_entries(b, a, {"data"}, nullptr);
  }
  // A rename carries no bytes; only a copy's throughput means something.
  if (bytes) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * bytes));
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  fs::path disk = testing::make_temp_dir("ws");
  fs::path disk_other = testing::make_temp_dir("ws-other");
  std::string shm_template = "/dev/shm/tarnwick-move-bench-XXXXXX";
  if (!mkdtemp(shm_template.data())) return 1;
  fs::path shm = shm_template;
  std::uintmax_t bytes = make_data(disk);

  benchmark::RegisterBenchmark("move_entries/rename within one file system", move_there_and_back, disk, disk_other,
                               std::uintmax_t(0))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("move_entries/copy+check+remove across file systems (160 MB, 2001 files)",
                               move_there_and_back, disk, shm, bytes)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(shm);
  fs::remove_all(disk);
  return 0;
}
