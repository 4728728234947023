// The n-gram index's part in a query: the candidates of a filter's keywords, each checked with the whole
// filter, and counts answered from the index's words.
#include <algorithm>

#include "errors.h"
#include "ngram.h"
#include "ngram_index.h"
#include "query_internal.h"

namespace tarnwick::dbserver {

using namespace query_detail;

namespace {

// The candidates of the n-gram index in id order, each checked with the whole filter.
class CandidateSource : public Source {
 public:
  CandidateSource(const CollectionInfo& coll, std::vector<int64_t> ids, const Matcher& m)
      : _fetch_sql("SELECT doc FROM " + coll.table_name() + " WHERE id=?1"), _ids(std::move(ids)), _m(m) {}

  bool next(Conn& c, int64_t* id, Doc* out) override {
    while (_pos < _ids.size()) {
      if ((++_steps & 1023) == 0) check_interrupt();
      int64_t rid = _ids[_pos++];
      sqlite3_stmt* f = c.prepare(_fetch_sql);
      sqlite3_bind_int64(f, 1, rid);
      if (sqlite3_step(f) != SQLITE_ROW) continue;  // deleted meanwhile
      ++_stats->docs_examined;
      ++_stats->ngram_checked;
      Doc d = column_doc(f, 0);
      if (_m.matches(d)) {
        *id = rid;
        *out = d;
        return true;
      }
    }
    return false;
  }
  void suspend() override {}

 private:
  std::string _fetch_sql;
  std::vector<int64_t> _ids;
  const Matcher& _m;
  size_t _pos = 0;
  uint64_t _steps = 0;
};

std::vector<NgramAlternative> ngram_alternatives(const std::vector<RegexCondition>& term) {
  std::vector<NgramAlternative> alts;
  for (const RegexCondition& r : term) {
    alts.push_back(NgramAlternative{ngram_field(r.path), r.regex->pattern(), r.regex->options()});
  }
  return alts;
}

}  // namespace

namespace query_detail {

std::optional<NgramQuery> ngram_filter_query(const Matcher& m) {
  NgramQuery q{NgramQuery::And, 0, 0, {}};
  for (const auto& term : m.regex_terms()) {
    if (auto part = ngram_query(ngram_alternatives(term))) q.kids.push_back(std::move(*part));
  }
  if (q.kids.empty()) return std::nullopt;
  // One term (the usual keyword search) is the query a count of it asks too.
  if (q.kids.size() == 1) return std::move(q.kids.front());
  return q;
}

std::optional<std::vector<int64_t>> ngram_candidates(Conn& c, const CollectionInfo& coll, const NgramQuery& query) {
  if (!coll.ngram_memory) return std::nullopt;
  auto view = ngram_view(c, *coll.ngram_memory);
  if (!view) return std::nullopt;
  auto found = view->eval_cached(c, query);
  const std::vector<int64_t>& ids = *found;
  std::vector<int64_t> out;
  // Records not indexed yet, and those the postings may hold other words of, are checked like the others.
  std::set_union(ids.begin(), ids.end(), view->checked.begin(), view->checked.end(), std::back_inserter(out));
  return out;
}

int64_t single_number(Conn& c, const std::string& sql, const std::string& text) {
  sqlite3_stmt* s = c.prepare(sql);
  StmtGuard g(s);
  if (!text.empty()) sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_ROW) throw CommandError(kInternalError, sqlite3_errmsg(c.handle()));
  return sqlite3_column_int64(s, 0);
}

std::optional<std::vector<int64_t>> interval_ids(Conn& c, const IndexInfo& idx, const std::vector<Interval>& ivs,
                                                 size_t limit) {
  std::vector<int64_t> out;
  for (const Interval& iv : ivs) {
    sqlite3_stmt* s = c.prepare("SELECT id" + range_sql(idx, iv));
    StmtGuard g(s);
    bind_blob(s, 1, iv.lo);
    bind_blob(s, 2, iv.hi);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (out.size() == limit) return std::nullopt;
      out.push_back(sqlite3_column_int64(s, 0));
    }
    if (rc != SQLITE_DONE)
      throw CommandError(kQueryPlanKilled, std::string("query stopped: ") + sqlite3_errmsg(c.handle()));
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<Source> candidate_source(const CollectionInfo& coll, std::vector<int64_t> ids, const Matcher& m) {
  return std::make_unique<CandidateSource>(coll, std::move(ids), m);
}

}  // namespace query_detail

std::optional<int64_t> exact_ngram_count(Conn& c, const CollectionInfo& coll, const Matcher& m, int64_t* checked) {
  if (!coll.ngram_memory || coll.ngram_building) return std::nullopt;
  auto terms = m.regex_terms();
  if (terms.size() != 1) return std::nullopt;
  // Beside the keyword, at most one equality that an index on a path without arrays answers exactly (the
  // search page's planet).
  const IndexableCondition* equality = nullptr;
  std::shared_ptr<IndexInfo> idx;
  if (m.top_level_terms() == 2) {
    if (m.indexable().size() != 1 || m.indexable().front().kind != IndexableCondition::Eq) return std::nullopt;
    equality = &m.indexable().front();
    idx = coll.index_on(equality->path);
    if (!idx || idx->multikey.load() || !m.only_regex_terms_and_equality_on(equality->path)) return std::nullopt;
  } else if (m.top_level_terms() != 1) {
    return std::nullopt;
  }
  auto alts = ngram_alternatives(terms.front());
  bool exact = false;
  auto q = ngram_query(alts, &exact);
  if (!q || !exact) return std::nullopt;
  auto view = ngram_view(c, *coll.ngram_memory);
  if (!view) return std::nullopt;
  auto found = view->eval_cached(c, *q);
  const std::vector<int64_t>& ids = *found;
  // Stored expressions, records not indexed yet and the suspects are checked; the others are counted.
  std::vector<int64_t> odd = view->eval(c, ngram_regex_value_query(alts)), check;
  std::set_union(odd.begin(), odd.end(), view->checked.begin(), view->checked.end(), std::back_inserter(check));
  std::vector<int64_t> counted;
  std::set_difference(ids.begin(), ids.end(), check.begin(), check.end(), std::back_inserter(counted));
  if (equality) {
    // A few are checked one by one; more are met with the ids the index lists under the value.
    constexpr size_t kFewToCheck = 256;
    if (counted.size() <= kFewToCheck) {
      std::vector<int64_t> all;
      std::set_union(check.begin(), check.end(), counted.begin(), counted.end(), std::back_inserter(all));
      check = std::move(all);
      counted.clear();
    } else {
      // Every record has one key in an index without arrays (null when the path is missing): those that are
      // not under the value are read instead when they are fewer than the ones counted (most records are in
      // the planet searched).
      std::vector<Interval> ivs = intervals_for(*equality, idx->fields.front().descending);
      std::optional<std::vector<int64_t>> others;
      if (ivs.size() == 1) {
        const Interval& v = ivs.front();
        const Interval all = full_interval();
        others = interval_ids(
            c, *idx, {Interval{all.lo, v.lo, all.lo_incl, !v.lo_incl}, Interval{v.hi, all.hi, !v.hi_incl, all.hi_incl}},
            counted.size());
      }
      std::vector<int64_t> kept;
      if (others) {
        std::set_difference(counted.begin(), counted.end(), others->begin(), others->end(), std::back_inserter(kept));
      } else {
        std::vector<int64_t> members = *interval_ids(c, *idx, ivs);
        std::set_intersection(counted.begin(), counted.end(), members.begin(), members.end(), std::back_inserter(kept));
      }
      counted = std::move(kept);
    }
  }
  auto n = static_cast<int64_t>(counted.size());
  Doc d;
  int64_t id;
  ExecStats stats;
  CandidateSource source(coll, std::move(check), m);
  source.attach(&stats);
  while (source.next(c, &id, &d)) ++n;
  if (checked) *checked = stats.ngram_checked;
  return n;
}

}  // namespace tarnwick::dbserver
