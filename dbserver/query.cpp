#include "query.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "errors.h"
#include "keystring.h"
#include "query_internal.h"

namespace tarnwick::dbserver {

using namespace query_detail;

// Accepts only numeric 1 or -1 as a direction. $natural is dropped, so a sort on it alone yields
// an empty spec and no sort step is planned.
SortSpec parse_sort(Doc sort) {
  SortSpec spec;
  for (const Element& e : sort) {
    if (e.key.empty()) throw CommandError(kBadValue, "FieldPath cannot be constructed with empty string");
    if (e.key == "$natural") continue;
    double d = e.is_number() ? e.as_double() : 0;
    if (d != 1 && d != -1) {
      throw CommandError(kBadValue, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    spec.keys.push_back(SortSpec::Key{Path(e.key), d < 0});
  }
  return spec;
}

// Builds one byte string whose plain comparison gives the order of the whole spec. A path with
// several values is represented by its smallest one when ascending and its largest when
// descending: for values 3 and 8, 3 or 8. A path without values sorts as null.
std::string sort_key(const SortSpec& spec, Doc doc) {
  std::string out;
  std::vector<Element> vals;
  for (const auto& k : spec.keys) {
    vals.clear();
    collect_values(doc, k.path, vals);
    size_t at = out.size();
    if (vals.empty()) {
      out += null_key();
    } else {
      const Element* best = &vals.front();
      for (const Element& v : vals) {
        int c = compare_values(v, *best);
        if (k.descending ? c > 0 : c < 0) best = &v;
      }
      append_key(out, *best);
    }
    // Only the bytes from this field on are inverted, so fields appended earlier keep their own
    // direction.
    if (k.descending) invert_key(out, at);
  }
  return out;
}

// ---- sources ----

namespace {

// A source that reads through one SQLite statement; suspending resets it, so the connection can serve
// others, and the next read opens it again where the source stopped.
class StatementSource : public Source {
 public:
  void suspend() override {
    if (_stmt) sqlite3_reset(_stmt);
    _stmt = nullptr;
    _conn = nullptr;
  }

 protected:
  // After the last row: an interrupted or failed statement ends the query with an error.
  static void check_finished(int rc, Conn& c) {
    if (rc != SQLITE_DONE)
      throw CommandError(kQueryPlanKilled, std::string("query stopped: ") + sqlite3_errmsg(c.handle()));
  }

  sqlite3_stmt* _stmt = nullptr;
  Conn* _conn = nullptr;
};

class CollScan : public StatementSource {
 public:
  CollScan(const CollectionInfo& coll, const Matcher& m)
      : _sql("SELECT id, doc FROM " + coll.table_name() + " WHERE id > ?1 ORDER BY id"), _m(m) {}

  bool next(Conn& c, int64_t* id, Doc* out) override {
    if (_done) return false;
    if (!_stmt || _conn != &c) {
      _stmt = c.prepare(_sql);
      _conn = &c;
      sqlite3_bind_int64(_stmt, 1, _last);
    }
    int rc;
    while ((rc = sqlite3_step(_stmt)) == SQLITE_ROW) {
      if ((++_steps & 1023) == 0) check_interrupt();
      _last = sqlite3_column_int64(_stmt, 0);
      ++_stats->docs_examined;
      Doc d = column_doc(_stmt, 1);
      if (_m.matches(d)) {
        *id = _last;
        *out = d;
        return true;
      }
    }
    check_finished(rc, c);
    _done = true;
    suspend();
    return false;
  }

 private:
  std::string _sql;
  const Matcher& _m;
  int64_t _last = std::numeric_limits<int64_t>::min();
  uint64_t _steps = 0;
  bool _done = false;
};

class IndexScan : public StatementSource {
 public:
  IndexScan(const CollectionInfo& coll, std::shared_ptr<IndexInfo> idx, std::vector<Interval> ivs, bool reverse,
            const Matcher& m)
      : _fetch_sql("SELECT doc FROM " + coll.table_name() + " WHERE id=?1"),
        _idx(std::move(idx)),
        _ivs(std::move(ivs)),
        _reverse(reverse),
        _dedupe(_idx->multikey.load()),
        _m(m) {
    // A backward walk has to visit the highest interval first, as open() reverses the order only
    // within one interval.
    if (_reverse) std::reverse(_ivs.begin(), _ivs.end());
    restart_interval();
  }

  // Only records whose ids another index lists under these intervals are read: the walk follows this
  // index's order but skips non-members without fetching them.
  void restrict_to(std::shared_ptr<IndexInfo> idx, std::vector<Interval> ivs) {
    _member_idx = std::move(idx);
    _member_ivs = std::move(ivs);
  }
  // Likewise for the candidates of the n-gram index (sorted ids).
  void restrict_to(std::vector<int64_t> ids) { _candidates = std::move(ids); }

  bool next(Conn& c, int64_t* id, Doc* out) override {
    if (_member_idx && !_members) load_members(c);
    while (_pos < _ivs.size()) {
      if (!_stmt || _conn != &c) open(c);
      int rc;
      while ((rc = sqlite3_step(_stmt)) == SQLITE_ROW) {
        if ((++_steps & 1023) == 0) check_interrupt();
        const void* k = sqlite3_column_blob(_stmt, 0);
        _last_key.assign(k ? static_cast<const char*>(k) : "", sqlite3_column_bytes(_stmt, 0));
        _last_id = sqlite3_column_int64(_stmt, 1);
        ++_stats->keys_examined;
        if (_dedupe && !_seen.insert(_last_id).second) continue;
        if (_members && !_members->count(_last_id)) continue;
        if (_candidates && !std::binary_search(_candidates->begin(), _candidates->end(), _last_id)) continue;
        sqlite3_stmt* f = c.prepare(_fetch_sql);
        sqlite3_bind_int64(f, 1, _last_id);
        if (sqlite3_step(f) != SQLITE_ROW) continue;
        ++_stats->docs_examined;
        if (_candidates) ++_stats->ngram_checked;
        Doc d = column_doc(f, 0);
        if (_m.matches(d)) {
          *id = _last_id;
          *out = d;
          return true;
        }
      }
      check_finished(rc, c);
      suspend();
      ++_pos;
      restart_interval();
    }
    return false;
  }

 private:
  // Runs once, on the first next(). An empty set still counts as loaded and then rejects every
  // record.
  void load_members(Conn& c) {
    _members = std::make_unique<std::unordered_set<int64_t>>();
    for (const Interval& iv : _member_ivs) {
      sqlite3_stmt* s = c.prepare("SELECT id" + range_sql(*_member_idx, iv));
      StmtGuard g(s);
      bind_blob(s, 1, iv.lo);
      bind_blob(s, 2, iv.hi);
      while (sqlite3_step(s) == SQLITE_ROW) _members->insert(sqlite3_column_int64(s, 0));
    }
  }

  // Sets the resume point to an extreme on the side where the walk begins, so the extra (k, id)
  // condition in open() does not cut into the interval.
  void restart_interval() {
    _last_key = _reverse ? std::string("\xFF") : std::string();
    _last_id = _reverse ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }

  // Starts or resumes the current interval. The pair (k, id) is compared as a whole because many
  // records can share a key: after key K with id 7, a forward walk goes on with K and id 8 or
  // higher, then with larger keys.
  void open(Conn& c) {
    const Interval& iv = _ivs[_pos];
    std::string sql =
        "SELECT k, id" + range_sql(*_idx, iv) +
        (_reverse ? " AND (k, id) < (?3, ?4) ORDER BY k DESC, id DESC" : " AND (k, id) > (?3, ?4) ORDER BY k, id");
    _stmt = c.prepare(sql);
    _conn = &c;
    bind_blob(_stmt, 1, iv.lo);
    bind_blob(_stmt, 2, iv.hi);
    // The resume key must outlive the statement's use of it.
    _bound_key = _last_key;
    // next() overwrites _last_key on each row while ?3 is still bound without a copy, hence the
    // separate string.
    bind_blob(_stmt, 3, _bound_key);
    sqlite3_bind_int64(_stmt, 4, _last_id);
  }

  std::string _fetch_sql;
  std::shared_ptr<IndexInfo> _idx;
  std::vector<Interval> _ivs;
  bool _reverse;
  bool _dedupe;
  std::shared_ptr<IndexInfo> _member_idx;
  std::vector<Interval> _member_ivs;
  std::unique_ptr<std::unordered_set<int64_t>> _members;
  std::optional<std::vector<int64_t>> _candidates;
  const Matcher& _m;
  size_t _pos = 0;
  std::string _last_key, _bound_key;
  int64_t _last_id = 0;
  std::unordered_set<int64_t> _seen;
  uint64_t _steps = 0;
};

// Collects the sort keys of every match first, then returns the documents in key order.
class SortedIds : public Source {
 public:
  SortedIds(const CollectionInfo& coll, std::unique_ptr<Source> inner, const SortSpec& spec, int64_t top,
            const Matcher& m)
      : _fetch_sql("SELECT doc FROM " + coll.table_name() + " WHERE id=?1"),
        _inner(std::move(inner)),
        _spec(spec),
        _top(top),
        _m(m) {}

  bool next(Conn& c, int64_t* id, Doc* out) override {
    if (!_sorted) fill(c);
    while (_pos < _rows.size()) {
      int64_t rid = _rows[_pos++].id;
      sqlite3_stmt* f = c.prepare(_fetch_sql);
      sqlite3_bind_int64(f, 1, rid);
      if (sqlite3_step(f) != SQLITE_ROW) continue;  // deleted meanwhile
      ++_stats->docs_examined;
      Doc d = column_doc(f, 0);
      if (!_m.matches(d)) continue;
      *id = rid;
      *out = d;
      return true;
    }
    return false;
  }

  void suspend() override { _inner->suspend(); }
  void attach(ExecStats* stats) override {
    Source::attach(stats);
    _inner->attach(stats);
  }

 private:
  struct Row {
    std::string key;
    uint64_t seq;
    int64_t id;
    // The arrival number breaks ties, so equal keys keep the inner source's order although
    // std::sort is not stable.
    bool operator<(const Row& o) const { return key != o.key ? key < o.key : seq < o.seq; }
  };

  void fill(Conn& c) {
    int64_t id;
    Doc d;
    uint64_t seq = 0;
    while (_inner->next(c, &id, &d)) {
      _rows.push_back(Row{sort_key(_spec, d), seq++, id});
      // Bounded memory for a top-k: keep only the best rows once twice as many have gathered.
      if (_top > 0 && _rows.size() >= static_cast<size_t>(_top) * 2 + 1024) prune();
    }
    _inner->suspend();
    if (_top > 0) {
      prune();
    } else {
      std::sort(_rows.begin(), _rows.end());
    }
    _sorted = true;
  }

  // Leaves the best _top rows in sorted order. With _top 10, fill() prunes at 1044 rows and goes
  // back to 10, which spreads the cost of sorting over many rows.
  void prune() {
    auto k = std::min(_rows.size(), static_cast<size_t>(_top));
    std::partial_sort(_rows.begin(), _rows.begin() + static_cast<std::ptrdiff_t>(k), _rows.end());
    _rows.resize(k);
  }

  std::string _fetch_sql;
  std::unique_ptr<Source> _inner;
  const SortSpec& _spec;
  int64_t _top;
  const Matcher& _m;
  std::vector<Row> _rows;
  size_t _pos = 0;
  bool _sorted = false;
};

// The single-field index that serves a condition, if any.
std::shared_ptr<IndexInfo> index_for(const CollectionInfo& coll, const std::string& path) {
  return coll.index_on(path);
}

}  // namespace

// ---- QueryExec ----

QueryExec::QueryExec(std::shared_ptr<const CollectionInfo> coll, std::string filter, std::string sort, int64_t skip,
                     int64_t limit)
    : _coll(std::move(coll)),
      _filter_bytes(std::move(filter)),
      _sort_bytes(std::move(sort)),
      _matcher(Doc(_filter_bytes)),
      _sort(parse_sort(Doc(_sort_bytes))),
      _skip(std::max<int64_t>(skip, 0)),
      _limit(std::max<int64_t>(limit, 0)) {
  // choose() dereferences the collection, so a missing one has to end the query here; it then
  // yields no documents.
  if (!_coll) _done = true;
}

QueryExec::~QueryExec() = default;

void QueryExec::choose(Conn& c) {
  const CollectionInfo& coll = *_coll;
  int64_t top = _limit > 0 ? _skip + _limit : 0;

  // The most selective indexed condition, by a capped count of its keys.
  constexpr int64_t kCap = 5000;
  std::shared_ptr<IndexInfo> best;
  std::vector<Interval> best_ivs;
  int64_t best_count = std::numeric_limits<int64_t>::max();
  for (const IndexableCondition& cond : _matcher.indexable()) {
    auto idx = index_for(coll, cond.path);
    if (!idx) continue;
    auto ivs = intervals_for(cond, idx->fields.front().descending);
    int64_t n = 0;
    if (idx->unique && cond.kind != IndexableCondition::Range) {
      n = static_cast<int64_t>(ivs.size());
    } else {
      for (const auto& iv : ivs) n += count_interval(c, *idx, iv, kCap);
    }
    if (n < best_count) {
      best = idx;
      best_ivs = std::move(ivs);
      best_count = n;
    }
  }

  // The n-gram index, unless a regular index narrows the records down further.
  std::optional<std::vector<int64_t>> candidates;
  std::optional<std::vector<int64_t>> found;
  if (auto q = coll.ngram && !coll.ngram_building ? ngram_filter_query(_matcher) : std::nullopt) {
    found = ngram_candidates(c, coll, *q);
  }
  // The number of records (the highest id), read once when needed.
  std::optional<double> record_count;
  auto records = [&] {
    if (!record_count) {
      record_count = static_cast<double>(single_number(c, "SELECT coalesce(max(id), 0) FROM " + coll.table_name(), ""));
    }
    return *record_count;
  };
  // The share of the records another condition leaves, as far as an index tells (at least kCap of them
  // when the count stopped there).
  double others_share = 1;
  if (found) {
    auto ids = std::move(*found);
    if (!best || best_count >= kCap || best_count >= static_cast<int64_t>(ids.size())) {
      if (best) others_share = std::min(1.0, static_cast<double>(best_count) / std::max(1.0, records()));
      _stats.ngram_candidates = static_cast<int64_t>(ids.size());
      candidates = std::move(ids);
      best = nullptr;
    }
  }

  // An index that yields the requested order, when the sort is on one field of a path without arrays.
  if (_sort.keys.size() == 1) {
    const auto& key = _sort.keys.front();
    auto idx = index_for(coll, key.path.text);
    if (idx && !idx->multikey.load()) {
      bool reverse = key.descending != idx->fields.front().descending;
      std::vector<Interval> ivs{full_interval()};
      for (const IndexableCondition& cond : _matcher.indexable()) {
        if (cond.path == key.path.text && cond.kind == IndexableCondition::Range) {
          ivs = intervals_for(cond, idx->fields.front().descending);
        }
      }
      // A small candidate set from another index is cheaper to sort than walking the order; a large one
      // restricts the walk, so that records outside it are skipped without being read.
      bool use_order = !best || best == idx || best_count > std::max<int64_t>(2000, top);
      if (candidates) {
        // Walking the order until the page is full reads about top * records / (candidates * the share
        // other conditions leave) keys; fetching every candidate costs a page read each (taken as 80 keys).
        auto n = static_cast<double>(candidates->size());
        use_order = top > 0 ? n * n * 80 * others_share > static_cast<double>(top) * records() : n > 2000;
      }
      if (use_order) {
        auto scan = std::make_unique<IndexScan>(coll, idx, std::move(ivs), reverse, _matcher);
        _plan = "IXSCAN " + idx->name + (reverse ? " (backward)" : "");
        _plan_index = idx;
        _plan_backward = reverse;
        if (candidates) {
          scan->restrict_to(std::move(*candidates));
          _plan += " within NGRAM";
        } else if (best && best != idx) {
          scan->restrict_to(best, best_ivs);
          _plan += " within " + best->name;
        }
        _source = std::move(scan);
        _source->attach(&_stats);
        return;
      }
    }
  }

  std::unique_ptr<Source> src;
  if (candidates) {
    src = candidate_source(coll, std::move(*candidates), _matcher);
    _plan = "NGRAM";
  } else if (best) {
    src = std::make_unique<IndexScan>(coll, best, std::move(best_ivs), false, _matcher);
    _plan = "IXSCAN " + best->name;
    _plan_index = best;
  } else {
    src = std::make_unique<CollScan>(coll, _matcher);
    _plan = "COLLSCAN";
  }
  if (!_sort.empty()) {
    src = std::make_unique<SortedIds>(coll, std::move(src), _sort, top, _matcher);
    _plan += " + SORT";
    _plan_sorts = true;
  }
  _source = std::move(src);
  _source->attach(&_stats);
}

bool QueryExec::next(Conn& c, Doc* out, int64_t* record_id) {
  if (_done) return false;
  if (!_source) choose(c);
  int64_t id;
  while (true) {
    // Tested before pulling, so no further document is searched for once the limit is reached.
    if (_limit > 0 && _returned >= _limit) break;
    if (!_source->next(c, &id, out)) break;
    if (_skip > 0) {
      --_skip;
      continue;
    }
    ++_returned;
    if (record_id) *record_id = id;
    return true;
  }
  _done = true;
  _source->suspend();
  return false;
}

void QueryExec::prepare(Conn& c) {
  if (!_done && !_source) choose(c);
}

void QueryExec::suspend() {
  if (_source) _source->suspend();
}

int64_t count_matching(Conn& c, std::shared_ptr<const CollectionInfo> coll, Doc filter, int64_t skip, int64_t limit) {
  if (!coll) return 0;
  Matcher m(filter);
  auto finish = [&](int64_t n) {
    n = std::max<int64_t>(0, n - std::max<int64_t>(skip, 0));
    if (limit > 0) n = std::min(n, limit);
    return n;
  };
  if (m.matches_all()) {
    // Every record has exactly one _id key; that index's pages are a small fraction of the records' own.
    auto ids = coll->index_named("_id_");
    return finish(single_number(c, "SELECT count(*) FROM " + (ids ? ids->table_name() : coll->table_name()), ""));
  }
  if (!m.indexable().empty()) {
    const IndexableCondition& cond = m.indexable().front();
    auto idx = coll->index_on(cond.path);
    // Bounds of two different types match nothing, while their key interval would span other types.
    bool one_type = cond.kind != IndexableCondition::Range || !cond.lower || !cond.upper ||
                    canonical_rank(cond.lower.type) == canonical_rank(cond.upper.type);
    if (idx && !idx->multikey.load() && one_type && m.only_condition_on(cond.path)) {
      int64_t n = 0;
      for (const auto& iv : intervals_for(cond, idx->fields.front().descending)) n += count_interval(c, *idx, iv, 0);
      return finish(n);
    }
  }
  if (auto n = exact_ngram_count(c, *coll, m)) return finish(*n);
  QueryExec q(coll, std::string(filter.bytes()), Builder().finish(), skip, limit);
  int64_t n = 0;
  Doc d;
  while (q.next(c, &d)) ++n;
  return n;
}

}  // namespace tarnwick::dbserver
