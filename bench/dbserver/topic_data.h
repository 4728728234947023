// Realistic topics for the server's benchmarks: about 4 KB each, Chinese text, 64-bit ids, dates and
// nested arrays, shaped like what the application stores.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <random>
#include <string>

namespace tarnwick::dbserver::bench {

constexpr int kGroups = 20;
// Appears in about one topic in a hundred.
inline const char* kKeyword = "量化交易";

class TopicGenerator {
 public:
  explicit TopicGenerator(uint64_t seed) : _rng(seed) {}

  // Fills b (initialised by the caller) with topic number i.
  void topic(bson_t* b, int64_t i);

 private:
  std::string chinese(size_t chars);
  std::mt19937_64 _rng;
};

}  // namespace tarnwick::dbserver::bench
