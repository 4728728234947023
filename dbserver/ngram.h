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
