// The fuzz entry points over the stored corpus (seeds plus inputs kept by libFuzzer runs) and a fixed set of
// mutations of it: malformed input may be refused, but must never crash the parser, the command layer or
// the matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace tarnwick::dbserver {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> load(const std::string& sub) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(std::string(FUZZ_CORPUS_DIR) + "/" + sub)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    out.push_back(s.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Byte flips, truncations, duplications and rewritten length fields: the kinds of damage that reach the
// length checks of every layer.
std::string mutate(std::string s, std::mt19937& rng) {
  if (s.empty()) return s;
  int kind = static_cast<int>(rng() % 5);
  size_t at = rng() % s.size();
  switch (kind) {
    case 0:
      s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
      break;
    case 1:
      s.resize(at);
      break;
    case 2:
      s.insert(at, s.substr(at, rng() % 16));
      break;
    case 3:
      if (at + 4 <= s.size()) {
        int32_t v = static_cast<int32_t>(rng() % 3 == 0 ? rng() : rng() % 64);
        std::memcpy(s.data() + at, &v, 4);
      }
      break;
    default:
      s[at] = static_cast<char>(rng());
      break;
  }
  return s;
}

void run_all(const std::vector<std::string>& seeds, void (*target)(const uint8_t*, size_t), int rounds) {
  std::mt19937 rng(20240611);
  for (const auto& seed : seeds) {
    target(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < rounds; ++i) {
      std::string m = mutate(seed, rng);
      if (rng() % 2) m = mutate(m, rng);
      target(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

TEST(FuzzCorpus, WireMessagesNeverCrashTheServer) {
  auto seeds = load("wire");
  ASSERT_FALSE(seeds.empty());
  run_all(seeds, fuzz_wire, 40);
  // Enough of them are well-formed to exercise the commands, not only the parser.
  EXPECT_GT(fuzz_wire_commands_run(), 1000u);
}

TEST(FuzzCorpus, QueriesNeverCrashTheMatcher) {
  auto seeds = load("query");
  ASSERT_FALSE(seeds.empty());
  run_all(seeds, fuzz_query, 150);
}

}  // namespace
}  // namespace tarnwick::dbserver
