// Query filters: parsed once into a tree of predicates, then applied to raw documents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bson.h"
#include "query_regex.h"

namespace tarnwick::dbserver {

// A dotted path split once into its parts.
struct Path {
  std::string text;
  std::vector<std::string> parts;
  explicit Path(std::string_view p);
};

// Every value a path reaches in a document, fanning out through arrays of documents; a terminal array
// contributes its elements (and, with whole_arrays, itself). saw_array reports any array on the way.
void collect_values(Doc d, const Path& path, std::vector<Element>& out, bool whole_arrays = false,
                    bool* saw_array = nullptr);

// A condition on one field that an index may answer: equality, $in or a range, with values that are
// plain scalars. The planner reads these from the top-level conjunction of a filter.
struct IndexableCondition {
  std::string path;
  enum Kind { Eq, In, Range } kind;
  std::vector<Element> values;  // Eq: one; In: several
  Element lower, upper;         // Range: either may be Eoo (open)
  bool lower_inclusive = false, upper_inclusive = false;
};

// A regular expression on one path, as a condition of a filter.
struct RegexCondition {
  std::string path;
  const Regex* regex;
};

class Matcher {
 public:
  struct Node;

  Matcher();                     // matches everything
  explicit Matcher(Doc filter);  // throws CommandError for a malformed filter
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  bool matches(Doc doc) const;
  bool matches_all() const;
  const std::vector<IndexableCondition>& indexable() const { return _indexable; }
  // Equality fields of the top-level conjunction ({a: 1, b: {$eq: 2}}), for building upserted documents.
  const std::vector<std::pair<std::string, Element>>& equalities() const { return _equalities; }
  // True when the filter consists only of the conditions in indexable() on the given path (so an index
  // on a path that holds no arrays answers it exactly).
  bool only_condition_on(const std::string& path) const;
  // The regular expressions a match must satisfy: every term of the top-level conjunction that is a
  // $regex on a path ({path: /re/}) or a $or of only such conditions, each as its list of alternatives.
  std::vector<std::vector<RegexCondition>> regex_terms() const;
  // The number of terms of the top-level conjunction.
  size_t top_level_terms() const { return _top_level_terms; }
  // True when every term of the top-level conjunction is one of regex_terms() or an equality on path
  // ({path: v} or {path: {$eq: v}}).
  bool only_regex_terms_and_equality_on(const std::string& path) const;

 private:
  std::unique_ptr<Node> _root;
  std::vector<IndexableCondition> _indexable;
  std::vector<std::pair<std::string, Element>> _equalities;
  size_t _top_level_terms = 0;
};

}  // namespace tarnwick::dbserver
