#include "chinese_corpus.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick::dbserver::bench {

namespace {

// The language is built once from its own seed, so every corpus (whatever its seed) writes the same one.
constexpr uint64_t kLanguageSeed = 0x5a4e47524f555053ULL;
constexpr char32_t kFirstIdeograph = 0x4E00, kLastIdeograph = 0x9FA5;
constexpr std::size_t kInventory = 4000;
constexpr std::size_t kVocabulary = 50000;
constexpr double kCharExponent = 1.0, kWordExponent = 1.0;
// Word lengths of the vocabulary, in characters: 1 (25%), 2 (60%), 3 (10%), 4 (5%).
constexpr double kLengthShares[] = {0.25, 0.85, 0.95, 1.0};
// Words follow one another as in a language, not at random (which would make the character pairs across
// word boundaries millions over a million posts): within a clause a word is one of the fixed successors of
// the word before it, kSuccessorScale / rank of them (the most common words can be followed by thousands,
// the rarest by kMinSuccessors), each drawn by frequency; kFreshPerMille of the time, and after each
// punctuation mark, any word. Over 1,000,000 posts of 600 characters that gives about 850,000 distinct
// character pairs, still growing as in a real corpus.
constexpr uint32_t kSuccessorScale = 30000, kMinSuccessors = 3;
constexpr uint32_t kFreshPerMille = 5;
// Characters of the words the benchmark plants at known rates: kept out of the inventory, so each appears
// exactly where it is planted.
constexpr char32_t kPlanted[] = {U'鲲', U'鹏', U'饕', U'餮', U'盛', U'宴', U'氪', U'金', U'麒', U'麟', U'瑞', U'兽'};

// A uniform integer below n (n < 2^32) from one draw; the same on every standard library, unlike
// std::uniform_int_distribution.
uint32_t below(std::mt19937_64& rng, uint64_t n) {
  return static_cast<uint32_t>(((rng() >> 32) * n) >> 32);
}
double unit(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::vector<double> zipf_weights(std::size_t n, double exponent) {
  std::vector<double> w(n);
  for (std::size_t r = 0; r < n; ++r) w[r] = 1.0 / std::pow(static_cast<double>(r + 1), exponent);
  return w;
}

// ASCII words and mixed ones as they turn up in posts about markets and technology (none holds "nvidia").
constexpr std::string_view kAsciiWords[] = {
    "ETF", "AI",    "A股",  "H股",  "K线",    "B站",   "5G",      "GPT",    "CPU",  "GPU", "PE",  "PB",  "ROE",
    "IPO", "GDP",   "CPI",  "PPI",  "MACD",   "KDJ",   "App",     "VIP",    "PDF",  "OK",  "CEO", "PPT", "Excel",
    "LOF", "REITs", "QDII", "MSCI", "iPhone", "Tesla", "ChatGPT", "Python", "SaaS", "FOF", "T+0", "ST",  "EPS",
};

}  // namespace

struct ChineseCorpus::Language {
  // Walker's alias table: a draw from a fixed discrete distribution in constant time, from one 64-bit
  // number (its high half picks the column, its low half decides between the column and its alias).
  class AliasTable {
   public:
    explicit AliasTable(const std::vector<double>& weights) : _n(weights.size()), _cut(_n), _alias(_n) {
      double total = 0;
      for (double w : weights) total += w;
      std::vector<double> scaled(_n);
      std::vector<uint32_t> small, large;
      for (std::size_t i = 0; i < _n; ++i) {
        scaled[i] = weights[i] * static_cast<double>(_n) / total;
        (scaled[i] < 1.0 ? small : large).push_back(static_cast<uint32_t>(i));
      }
      while (!small.empty() && !large.empty()) {
        uint32_t s = small.back(), l = large.back();
        small.pop_back();
        _cut[s] = static_cast<uint64_t>(scaled[s] * 0x1.0p32);
        _alias[s] = l;
        scaled[l] -= 1.0 - scaled[s];
        if (scaled[l] < 1.0) {
          large.pop_back();
          small.push_back(l);
        }
      }
      // What is left is (up to rounding) exactly full: never its alias.
      for (uint32_t i : small) _cut[i] = uint64_t{1} << 32, _alias[i] = i;
      for (uint32_t i : large) _cut[i] = uint64_t{1} << 32, _alias[i] = i;
    }

    uint32_t draw(uint64_t u) const {
      auto column = static_cast<uint32_t>(((u >> 32) * _n) >> 32);
      return (u & 0xFFFFFFFFu) < _cut[column] ? column : _alias[column];
    }

   private:
    uint64_t _n;
    std::vector<uint64_t> _cut;  // of 2^32: the share of the column that is its own
    std::vector<uint32_t> _alias;
  };

  std::vector<char32_t> inventory;  // by rank, most frequent first
  std::string word_bytes;           // the vocabulary's UTF-8, word after word
  struct Word {
    uint32_t offset;
    uint32_t successors;
    uint8_t bytes, chars;
  };
  std::vector<Word> words;  // by rank
  AliasTable word_draw;
  std::vector<std::pair<std::string_view, std::size_t>> ascii;  // word and its characters

  Language() : inventory(pick_inventory()), word_draw(zipf_weights(kVocabulary, kWordExponent)) {
    std::mt19937_64 rng(kLanguageSeed + 1);
    AliasTable char_draw(zipf_weights(inventory.size(), kCharExponent));
    std::unordered_set<std::string> seen;
    seen.reserve(kVocabulary * 2);
    words.reserve(kVocabulary);
    std::string w;
    while (words.size() < kVocabulary) {
      double x = unit(rng);
      int length = 1;
      while (x >= kLengthShares[length - 1]) ++length;
      for (int attempt = 0;; ++attempt) {
        // Once the characters common enough to be words on their own are all taken, a two-character word.
        if (length == 1 && attempt == 16) length = 2;
        w.clear();
        for (int k = 0; k < length; ++k) append_utf8(w, inventory[char_draw.draw(rng())]);
        if (seen.insert(w).second) break;
      }
      auto successors = std::max(kMinSuccessors, static_cast<uint32_t>(kSuccessorScale / (words.size() + 1)));
      words.push_back({static_cast<uint32_t>(word_bytes.size()), successors, static_cast<uint8_t>(w.size()),
                       static_cast<uint8_t>(length)});
      word_bytes += w;
    }
    for (std::string_view a : kAsciiWords) ascii.emplace_back(a, code_points(a));
  }

  // The rank of the word to write after the one of rank prev (none: -1).
  uint32_t next_word(int64_t prev, std::mt19937_64& rng) const {
    if (prev < 0) return word_draw.draw(rng());
    uint64_t u = rng();
    if ((u & 0xFFFFFFFFu) % 1000 < kFreshPerMille) return word_draw.draw(rng());
    // The successor is the same word for each (prev, slot): a draw of word_draw from a hash of the two.
    uint64_t slot = ((u >> 32) * words[static_cast<std::size_t>(prev)].successors) >> 32;
    uint64_t h = (static_cast<uint64_t>(prev) << 32 | slot) ^ kLanguageSeed;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
    return word_draw.draw(h ^ (h >> 31));
  }

  // kInventory ideographs of U+4E00..U+9FA5 but the planted ones, in an order fixed by the seed.
  static std::vector<char32_t> pick_inventory() {
    std::vector<char32_t> all;
    for (char32_t c = kFirstIdeograph; c <= kLastIdeograph; ++c) {
      if (std::find(std::begin(kPlanted), std::end(kPlanted), c) == std::end(kPlanted)) all.push_back(c);
    }
    std::mt19937_64 rng(kLanguageSeed);
    for (std::size_t i = 0; i < kInventory; ++i) std::swap(all[i], all[i + below(rng, all.size() - i)]);
    all.resize(kInventory);
    return all;
  }
};

namespace {

const ChineseCorpus::Language& language() {
  static const ChineseCorpus::Language l;
  return l;
}

// Punctuation marks by their share in percent; the sentence ends first.
struct Mark {
  std::string_view text;
  uint32_t percent;
};
constexpr Mark kMarks[] = {{"。", 30}, {"！", 5}, {"？", 5}, {"，", 45}, {"、", 8}, {"；", 4}, {"：", 3}};
constexpr std::size_t kSentenceEnds = 3;

}  // namespace

ChineseCorpus::ChineseCorpus(uint64_t seed) : _lang(language()), _rng(seed) {}

std::size_t ChineseCorpus::inventory_size() {
  return language().inventory.size();
}
std::size_t ChineseCorpus::vocabulary_size() {
  return language().words.size();
}

std::string ChineseCorpus::text(std::size_t chars) {
  std::string out;
  out.reserve(chars * 3 + 32);
  std::size_t n = 0;                                     // characters written
  int clause = 5 + static_cast<int>(below(_rng, 16));    // characters left before the next punctuation mark
  int sentences = 2 + static_cast<int>(below(_rng, 4));  // sentences left before the next line break
  int quoted = 0;                                        // words left before the open quotation closes
  int to_ascii = 2 + static_cast<int>(below(_rng, 97));  // words left before an ASCII word or a number
  int64_t prev = -1;                                     // rank of the word just written, if any
  auto put = [&](std::string_view s, std::size_t c) {
    out += s;
    n += c;
  };
  while (n < chars) {
    if (--to_ascii == 0) {
      // Never two in a row, so ASCII words never run together.
      to_ascii = 2 + static_cast<int>(below(_rng, 97));
      std::size_t before = n;
      uint64_t u = _rng();
      bool spaced = (u & 3) == 0;
      if (spaced) put(" ", 1);
      uint32_t kind = static_cast<uint32_t>((u >> 2) & 0xFF) % 100;
      uint32_t v = static_cast<uint32_t>(u >> 32);
      std::string number;
      if (kind < 55) {
        const auto& a = _lang.ascii[(static_cast<uint64_t>(v) * _lang.ascii.size()) >> 32];
        put(a.first, a.second);
      } else if (kind < 70) {
        number = std::to_string(2000 + v % 26);  // a year
      } else if (kind < 85) {
        number = std::to_string(1 + v % 999);
      } else if (kind < 93) {
        number = std::to_string(v % 100) + "." + std::to_string((v >> 8) % 100);  // a price
      } else {
        number = std::to_string(v % 60) + "." + std::to_string((v >> 8) % 10) + "%";
      }
      if (!number.empty()) put(number, number.size());
      if (spaced) put(" ", 1);
      clause -= static_cast<int>(n - before);
      prev = -1;
    } else {
      uint32_t r = _lang.next_word(prev, _rng);
      const Language::Word& w = _lang.words[r];
      prev = r;
      put(std::string_view(_lang.word_bytes).substr(w.offset, w.bytes), w.chars);
      clause -= w.chars;
    }
    if (quoted > 0 && --quoted == 0) put("”", 1);
    if (clause > 0 || n >= chars) continue;

    uint32_t p = below(_rng, 100);
    std::size_t m = 0;
    while (p >= kMarks[m].percent) p -= kMarks[m++].percent;
    if (m < kSentenceEnds && quoted > 0) {
      put("”", 1);
      quoted = 0;
    }
    put(kMarks[m].text, 1);
    prev = -1;
    if (m < kSentenceEnds && --sentences == 0) {
      put("\n", 1);
      sentences = 2 + static_cast<int>(below(_rng, 4));
    }
    clause = 5 + static_cast<int>(below(_rng, 16));
    // A quotation now and then, most often after a colon.
    if (quoted == 0 && below(_rng, kMarks[m].text == "：" ? 2 : 25) == 0) {
      put("“", 1);
      quoted = 1 + static_cast<int>(below(_rng, 6));
    }
  }
  if (quoted > 0) put("”", 1);
  return out;
}

}  // namespace tarnwick::dbserver::bench
