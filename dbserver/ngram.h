// The n-gram index of the text the application searches (talk.text, question.text, answer.text and the
// comments' show_comments.text).
//
// A record's grams are the overlapping pairs of characters (bigrams) of its strings at those paths,
// case-folded as a caseless regular expression folds, each pair a number of the field and the two code
// points, and each occurrence with its position (the number of characters before it in the field's
// strings, one after another). The last character of a string also pairs with an end mark, so the grams
// starting with one character find every string holding it. A regular expression is reduced to the
// literal strings any match must contain; the records holding their bigrams one after another (a literal
// of three or more characters) or at all are the candidates, each of which is then checked with the
// expression itself, unless the literals alone say where it matches. How the grams' postings are kept is
// in ngram_index.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson.h"

namespace tarnwick::dbserver {

// Raised whenever the words of a record or their spelling change: the index is rebuilt at start.
constexpr int kNgramVersion = 3;

// The indexed paths; the index of a path is its field number.
const std::vector<std::string>& ngram_paths();
// The field number of a path, or -1 when it is not indexed.
int ngram_field(std::string_view path);

// The smallest code point of cp's caseless class: two characters a caseless expression treats as equal
// fold to the same value.
uint32_t fold_case(uint32_t cp);

// The indexed values of a document: its strings by field, and the fields holding a stored regular expression.
struct NgramTexts {
  std::vector<std::pair<int, std::string>> strings;
  std::vector<int> regex_fields;
  bool empty() const { return strings.empty() && regex_fields.empty(); }
  bool operator==(const NgramTexts&) const = default;
};
NgramTexts ngram_texts(Doc doc);
// Appends the grams of the values, in text order and with repeats; with positions given, the position
// of each in its field too.
void ngram_grams(const NgramTexts& texts, std::vector<uint64_t>& out, std::vector<uint32_t>* positions = nullptr);

namespace ngram_detail {

// No character from U+2D2E to U+A63F (the Han ideographs among them) has case: neither folds nor is
// folded to.
constexpr uint32_t kNoCaseFirst = 0x2D2D, kNoCaseEnd = 0xA640;

// A gram is made of 17-bit codes: a code point below kFarCode is its own code; every other one (the rare
// planes past emoji) is kFarCode, so that such characters share their grams (more candidates, each of
// them checked); kEndCode follows a string's last character.
constexpr uint32_t kFarCode = 0x1FFFE, kEndCode = 0x1FFFF;

inline uint32_t code(uint32_t cp) {
  return cp < kFarCode ? cp : kFarCode;
}

// A bigram of one field as a number: the field, then the codes of the two characters.
inline uint64_t gram_of_codes(int field, uint32_t a, uint32_t b) {
  return (static_cast<uint64_t>(field) << 34) | (static_cast<uint64_t>(a) << 17) | b;
}

// The one gram of a field whose value is a stored regular expression: the end mark followed by nothing,
// which no text has (an end mark is never a gram's first character).
inline uint64_t regex_gram(int field) {
  return gram_of_codes(field, kEndCode, 0);
}

// Decodes one well-formed UTF-8 sequence at s[i] (as a UTF-8 expression engine accepts it: no overlong
// forms, surrogates or values past U+10FFFF); advances i past it, or by one byte when it is malformed.
std::optional<uint32_t> next_code_point(std::string_view s, size_t& i);

// Calls emit(gram, position) for the grams of one string, the positions counting on from *pos (which is
// left after the string's last character).
template <class Emit>
void add_grams(int field, std::string_view text, uint32_t* pos, Emit& emit) {
  const uint64_t f = static_cast<uint64_t>(field) << 34;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  int64_t prev = -1;  // the code of the character before, or -1 (at the start, after a malformed byte)
  size_t i = 0;
  uint32_t at = *pos;
  while (i < n) {
    uint8_t b = s[i];
    std::optional<uint32_t> cp;
    if (b < 0x80) {
      cp = b >= 'a' && b <= 'z' ? b - 32u : b;
      ++i;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      // Three bytes, as most Chinese text: checked as next_code_point checks it.
      uint32_t v = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v > kNoCaseFirst && v < kNoCaseEnd ? v : fold_case(v);
        i += 3;
      } else {
        cp = next_code_point(text, i);
        if (cp) cp = fold_case(*cp);
      }
    } else {
      cp = next_code_point(text, i);
      if (cp) cp = fold_case(*cp);
    }
    if (prev >= 0) emit(f | static_cast<uint64_t>(prev) << 17 | (cp ? code(*cp) : kEndCode), at - 1);
    prev = cp ? static_cast<int64_t>(code(*cp)) : -1;
    ++at;  // a malformed byte takes a position of its own, so that nothing pairs across it
  }
  if (prev >= 0) emit(f | static_cast<uint64_t>(prev) << 17 | kEndCode, at - 1);
  *pos = at;
}

}  // namespace ngram_detail

// Calls emit(gram, position) for the grams of the values, as ngram_grams lists them.
template <class Emit>
void ngram_each_gram(const NgramTexts& texts, Emit&& emit) {
  // Positions count through the strings of a field one after another (they are listed by field); the end
  // mark after each string keeps its last gram from running on into the next one.
  uint32_t pos = 0;
  int current = -1;
  for (const auto& [field, text] : texts.strings) {
    if (field != current) pos = 0;
    current = field;
    ngram_detail::add_grams(field, text, &pos, emit);
  }
  for (int f : texts.regex_fields) emit(ngram_detail::regex_gram(f), 0);
}

// What the candidates of a query are: the records with a gram in [lo, hi], the intersection or union of
// the kids', or (Phrase) the records holding the kids' grams (each a range of one gram) at consecutive
// positions of one field, the first kid's at some position p, the next one's at p + 1, and so on.
struct NgramQuery {
  enum Kind { Range, And, Or, Phrase } kind = Range;
  uint64_t lo = 0, hi = 0;
  std::vector<NgramQuery> kids;
  static NgramQuery range(uint64_t lo, uint64_t hi) { return NgramQuery{Range, lo, hi, {}}; }
};

// One alternative of a condition: a regular expression on an indexed field.
struct NgramAlternative {
  int field;
  std::string_view pattern, options;
};

// The query whose candidates include every record where one of the alternatives matches; nothing when
// some alternative requires no literal (or cannot be read with certainty), so only a scan answers.
// With exact given, it is set when the records the query finds (leaving aside stored regular expression
// values) are exactly those where an alternative matches: each is a literal of characters without case,
// alone or between ".*".
std::optional<NgramQuery> ngram_query(const std::vector<NgramAlternative>& alternatives, bool* exact = nullptr);

// The query of the records holding a stored regular expression (not a string) at an alternative's field.
NgramQuery ngram_regex_value_query(const std::vector<NgramAlternative>& alternatives);

}  // namespace tarnwick::dbserver
