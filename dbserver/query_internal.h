// What the query's own files share: the source a plan reads from, the key intervals of an index and the
// candidates of the n-gram index. Not part of its interface.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matcher.h"
#include "ngram.h"
#include "query.h"
#include "storage.h"

namespace tarnwick::dbserver {

class Source {
 public:
  virtual ~Source() = default;
  // The next matching document and its record id; the view lasts until the next call or suspend().
  virtual bool next(Conn& c, int64_t* id, Doc* out) = 0;
  virtual void suspend() = 0;
  // Where the keys and documents this source reads are counted.
  virtual void attach(ExecStats* stats) { _stats = stats; }

 protected:
  ExecStats* _stats = nullptr;
};

namespace query_detail {

inline Doc column_doc(sqlite3_stmt* s, int col) {
  return Doc(static_cast<const uint8_t*>(sqlite3_column_blob(s, col)), sqlite3_column_bytes(s, col));
}

// ---- key intervals (query_bounds.cpp) ----

// Builds the key intervals of a condition for an index whose single field is ascending or descending.
std::vector<Interval> intervals_for(const IndexableCondition& c, bool descending);
// Every key of an index.
Interval full_interval();
// " FROM x<N> WHERE k ...": the keys of an interval, whose bounds are bound as ?1 and ?2.
std::string range_sql(const IndexInfo& idx, const Interval& iv);
// The number of keys in an interval, counted no further than cap when it is positive.
int64_t count_interval(Conn& c, const IndexInfo& idx, const Interval& iv, int64_t cap);

// ---- the n-gram index's candidates (query_ngram.cpp) ----

// The query of the n-gram index whose candidates include every match of the filter, or nothing when the
// filter's regular expressions require no literal the index knows.
std::optional<NgramQuery> ngram_filter_query(const Matcher& m);
// The ids of the records the n-gram index gives for a query, ascending (with those it has not indexed
// and its suspects); nothing when the index cannot answer in this read, so that the query scans.
std::optional<std::vector<int64_t>> ngram_candidates(Conn& c, const CollectionInfo& coll, const NgramQuery& query);
// The ids an index lists under the intervals, ascending and each once; nothing when there are more than
// limit keys.
std::optional<std::vector<int64_t>> interval_ids(Conn& c, const IndexInfo& idx, const std::vector<Interval>& ivs,
                                                 size_t limit = SIZE_MAX);
// The candidates in id order, each fetched and checked with the whole filter.
std::unique_ptr<Source> candidate_source(const CollectionInfo& coll, std::vector<int64_t> ids, const Matcher& m);
// The one number a statement gives; text is bound as ?1 unless it is empty.
int64_t single_number(Conn& c, const std::string& sql, const std::string& text);

}  // namespace query_detail
}  // namespace tarnwick::dbserver
