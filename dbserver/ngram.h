// The n-gram index of the text the application searches (talk.text, question.text, answer.text).
//
// Each collection has a contentless SQLite full-text table n<N> whose rows are the record ids; a record's
// row lists the overlapping pairs of characters (bigrams) of its strings at those paths, case-folded as a
// caseless regular expression folds, each pair spelt as one ASCII word: the field's letter, then the two
// code points in four base-36 digits each. The last character of a string also pairs with an end mark,
// so the words starting with one character find every string holding it. A regular expression is reduced
// to the literal strings any match must contain; the records holding all their bigrams are the
// candidates, each of which is then checked with the expression itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson.h"

namespace tarnwick::dbserver {

// Raised whenever the words of a record or their spelling change: the index is rebuilt at start.
constexpr int kNgramVersion = 1;

// The indexed paths; the index of a path is its field number.
const std::vector<std::string>& ngram_paths();
// The field number of a path, or -1 when it is not indexed.
int ngram_field(std::string_view path);

// The smallest code point of cp's caseless class: two characters a caseless expression treats as equal
// fold to the same value.
uint32_t fold_case(uint32_t cp);

// The words of a document, each once, separated by spaces; empty when it has no indexed text.
std::string ngram_words(Doc doc);

// One alternative of a condition: a regular expression on an indexed field.
struct NgramAlternative {
  int field;
  std::string_view pattern, options;
};

// The full-text query whose matches include every record where one of the alternatives matches; empty
// when some alternative requires no literal (or cannot be read with certainty), so only a scan answers.
// With exact given, it is set when the records matching the query (leaving aside stored regular expression
// values) are exactly those where an alternative matches: each is one or two characters without case,
// alone or between ".*".
std::string ngram_query(const std::vector<NgramAlternative>& alternatives, bool* exact = nullptr);

// The query word of records holding a stored regular expression (not a string) at an indexed field.
std::string ngram_regex_value_query(const std::vector<NgramAlternative>& alternatives);

}  // namespace tarnwick::dbserver
