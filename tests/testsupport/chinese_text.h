#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tarnwick::testing {

// At least `chars` Chinese characters of common two-character words, for bulk test and bench data.
std::string chinese_text(std::mt19937_64& rng, std::size_t chars);

}  // namespace tarnwick::testing
