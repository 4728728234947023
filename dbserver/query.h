// Running a filter over a collection: plan choice (collection scan, index scan, index order for the sort,
// or an in-memory sort of keys), skip and limit. A query keeps no SQLite statement between requests, only
// the position it reached, so a cursor can continue later on any connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matcher.h"
#include "storage.h"

namespace tarnwick::dbserver {

struct SortSpec {
  struct Key {
    Path path;
    bool descending;
  };
  std::vector<Key> keys;
  bool empty() const { return keys.empty(); }
};

// Throws BadValue unless every value is 1 or -1.
SortSpec parse_sort(Doc sort);
// The sort key of a document: memcmp order is the requested order (arrays by their smallest element
// ascending, by their largest descending; missing fields as null).
std::string sort_key(const SortSpec& spec, Doc doc);

struct Interval {
  std::string lo, hi;
  bool lo_incl = true, hi_incl = false;
};

class Source;

// What a query has read so far, for explain.
struct ExecStats {
  int64_t keys_examined = 0;
  int64_t docs_examined = 0;
  // The records the n-gram index gave as candidates; -1 when it did not serve the query.
  int64_t ngram_candidates = -1;
  int64_t ngram_checked = 0;  // of which fetched and checked with the filter
};

class QueryExec {
 public:
  // limit 0 means none.
  QueryExec(std::shared_ptr<const CollectionInfo> coll, std::string filter, std::string sort, int64_t skip,
            int64_t limit);
  ~QueryExec();
  QueryExec(const QueryExec&) = delete;
  QueryExec& operator=(const QueryExec&) = delete;

  // The next matching document; the view lasts until the next call or suspend(). False when exhausted.
  bool next(Conn& c, Doc* out, int64_t* record_id = nullptr);
  // Ends the use of the connection; the query can resume on another one.
  void suspend();
  bool exhausted() const { return _done; }
  // Chooses the plan without reading a document (for explain); next() does it otherwise.
  void prepare(Conn& c);
  // The plan in a few words, e.g. "IXSCAN create_time_1 (backward)" or "COLLSCAN + SORT".
  const std::string& plan() const { return _plan; }
  // The index the plan walks (null for a collection scan), its direction, and whether matches are sorted
  // in memory.
  const std::shared_ptr<IndexInfo>& plan_index() const { return _plan_index; }
  bool plan_backward() const { return _plan_backward; }
  bool plan_sorts() const { return _plan_sorts; }
  const ExecStats& stats() const { return _stats; }
  const std::string& filter() const { return _filter_bytes; }
  const std::string& sort() const { return _sort_bytes; }
  const std::shared_ptr<const CollectionInfo>& collection() const { return _coll; }

 private:
  void choose(Conn& c);
  std::shared_ptr<const CollectionInfo> _coll;
  std::string _filter_bytes, _sort_bytes;
  Matcher _matcher;
  SortSpec _sort;
  int64_t _skip, _limit, _returned = 0;
  std::unique_ptr<Source> _source;
  std::string _plan;
  std::shared_ptr<IndexInfo> _plan_index;
  bool _plan_backward = false, _plan_sorts = false;
  ExecStats _stats;
  bool _done = false;
};

// The count of a filter that is one regular expression whose n-gram words say exactly where it matches
// (one or two characters without case): the records with those words, where only records holding a stored
// regular expression value are checked (their number goes to checked). Nothing when the index cannot say.
std::optional<int64_t> exact_ngram_count(Conn& c, const CollectionInfo& coll, const Matcher& m,
                                         int64_t* checked = nullptr);

// Number of documents matching filter (skip and limit applied), answered from an index alone when it can.
int64_t count_matching(Conn& c, std::shared_ptr<const CollectionInfo> coll, Doc filter, int64_t skip, int64_t limit);

}  // namespace tarnwick::dbserver
