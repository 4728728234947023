// The n-gram index's part in a query: the candidates of a filter's keywords, each checked with the whole
// filter, and counts answered from the index's words.
#include <algorithm>

#include "errors.h"
#include "ngram.h"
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

std::string ngram_filter_query(const Matcher& m) {
  std::string q;
  for (const auto& term : m.regex_terms()) {
    std::string part = ngram_query(ngram_alternatives(term));
    if (part.empty()) continue;
    q += (q.empty() ? "(" : " AND (") + part + ")";
  }
  return q;
}

std::vector<int64_t> ngram_candidates(Conn& c, const CollectionInfo& coll, const std::string& query) {
  std::string t = coll.ngram_table();
  sqlite3_stmt* s = c.prepare("SELECT rowid FROM " + t + " WHERE " + t + " MATCH ?1");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
  std::vector<int64_t> ids;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if ((ids.size() & 0xFFFF) == 0) check_interrupt();
    ids.push_back(sqlite3_column_int64(s, 0));
  }
  if (rc != SQLITE_DONE)
    throw CommandError(kQueryPlanKilled, std::string("query stopped: ") + sqlite3_errmsg(c.handle()));
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

int64_t single_number(Conn& c, const std::string& sql, const std::string& text) {
  sqlite3_stmt* s = c.prepare(sql);
  StmtGuard g(s);
  if (!text.empty()) sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_ROW) throw CommandError(kInternalError, sqlite3_errmsg(c.handle()));
  return sqlite3_column_int64(s, 0);
}

std::unique_ptr<Source> candidate_source(const CollectionInfo& coll, std::vector<int64_t> ids, const Matcher& m) {
  return std::make_unique<CandidateSource>(coll, std::move(ids), m);
}

}  // namespace query_detail

std::optional<int64_t> exact_ngram_count(Conn& c, const CollectionInfo& coll, const Matcher& m, int64_t* checked) {
  if (!coll.ngram || coll.ngram_building || m.top_level_terms() != 1) return std::nullopt;
  auto terms = m.regex_terms();
  if (terms.size() != 1) return std::nullopt;
  auto alts = ngram_alternatives(terms.front());
  bool exact = false;
  std::string q = ngram_query(alts, &exact);
  if (q.empty() || !exact) return std::nullopt;
  std::string t = coll.ngram_table();
  int64_t n = single_number(c, "SELECT count(*) FROM " + t + " WHERE " + t + " MATCH ?1", q);
  auto odd = ngram_candidates(c, coll, ngram_regex_value_query(alts));
  n -= static_cast<int64_t>(odd.size());
  Doc d;
  int64_t id;
  ExecStats stats;
  CandidateSource check(coll, std::move(odd), m);
  check.attach(&stats);
  while (check.next(c, &id, &d)) ++n;
  if (checked) *checked = stats.ngram_checked;
  return n;
}

}  // namespace tarnwick::dbserver
