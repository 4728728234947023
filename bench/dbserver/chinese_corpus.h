// Generated text with the statistics of Chinese posts, for loading the server with data whose character
// pairs are as varied as real talks': a fixed inventory of 4,000 ideographs drawn Zipf-distributed, a
// vocabulary of 50,000 words of one to four of them (also drawn Zipf-distributed, each word mostly followed
// by one of a fixed set of successors), Chinese punctuation every 5 to 20 characters, a line break every few
// sentences, and about one word in 50 an ASCII word or a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace tarnwick::dbserver::bench {

class ChineseCorpus {
 public:
  // The language (inventory and vocabulary) is the same for every seed; the seed picks the text.
  explicit ChineseCorpus(uint64_t seed);

  // At least `chars` characters (code points: ideographs, punctuation, line breaks, ASCII), ending at the
  // end of a word. None of 鲲鹏饕餮盛宴氪金麒麟瑞兽 nor the ASCII letters of "nvidia" in that order ever
  // appear, so words made of them can be planted at exact rates.
  std::string text(std::size_t chars);

  // Sizes of the language, for reports.
  static std::size_t inventory_size();
  static std::size_t vocabulary_size();

  struct Language;

 private:
  const Language& _lang;
  std::mt19937_64 _rng;
};

}  // namespace tarnwick::dbserver::bench
