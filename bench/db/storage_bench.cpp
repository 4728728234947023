// The image store's write as a harvest does it, thousands of pictures each stored once: a thumbnail, a large and
// an original size, each into a new file of the image's folder on the temporary disk.
#include <benchmark/benchmark.h>

#include <string>

#include "db/storage.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 500;  // then the folders are emptied, untimed, so that every write makes a new file

void save_pictures(benchmark::State& state) {
  const fs::path root = testing::make_temp_dir("images");
  const std::string picture(static_cast<std::size_t>(state.range(0)), 'p');
  BaseStorage storage;
  int n = 0;
  for (auto _ : state) {
    storage.save_file(picture, root / std::to_string(n) / "original.jpg");
    if (++n == kFolders) {
      state.PauseTiming();
      fs::remove_all(root);
      fs::create_directories(root);
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick

BENCHMARK(tarnwick::save_pictures)->Arg(20 << 10)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
