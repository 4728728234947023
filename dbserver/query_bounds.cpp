// Key intervals of the conditions an index serves, and counts of the keys within them.
#include <algorithm>

#include "errors.h"
#include "keystring.h"
#include "query_internal.h"

namespace tarnwick::dbserver::query_detail {

// The intervals are disjoint and ascend in the index's stored byte order. A range gives one; other
// kinds give one per distinct key, so no values means no intervals.
std::vector<Interval> intervals_for(const IndexableCondition& c, bool descending) {
  struct Raw {
    Interval iv;
    bool lo_bracket = false, hi_bracket = false;
  };
  std::vector<Raw> raw;
  if (c.kind == IndexableCondition::Range) {
    Raw r;
    // An open side takes the type bracket of the bound that is set, so a range needs at least one.
    const Element& ref = c.lower ? c.lower : c.upper;
    if (c.lower) {
      r.iv.lo = encode_key(c.lower);
      r.iv.lo_incl = c.lower_inclusive;
    } else {
      r.iv.lo = bracket_start(ref);
      r.iv.lo_incl = true;
      r.lo_bracket = true;
    }
    if (c.upper) {
      r.iv.hi = encode_key(c.upper);
      r.iv.hi_incl = c.upper_inclusive;
    } else {
      r.iv.hi = bracket_end(ref);
      r.iv.hi_incl = false;
      r.hi_bracket = true;
    }
    raw.push_back(r);
  } else {
    std::vector<std::string> points;
    for (const Element& v : c.values) points.push_back(encode_key(v));
    // Values that encode to the same key must become one interval, or its keys would be counted
    // twice.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (auto& p : points) raw.push_back(Raw{Interval{p, p, true, true}});
  }
  std::vector<Interval> out;
  for (auto& r : raw) {
    if (!descending) {
      out.push_back(r.iv);
      continue;
    }
    // Keys of a descending index are inverted: the bounds swap, and a bound that stands for a whole
    // type bracket becomes the inverted bracket's byte range.
    Interval d;
    // The bracket's end is exclusive, so one less is its last leading byte: with hi[0] at 0x31,
    // 0x30 inverts to the inclusive lower bound 0xCF.
    if (r.hi_bracket) {
      d.lo = std::string(1, static_cast<char>(~static_cast<uint8_t>(r.iv.hi[0] - 1)));
      d.lo_incl = true;
    } else {
      d.lo = r.iv.hi;
      invert_key(d.lo);
      d.lo_incl = r.iv.hi_incl;
    }
    // The mirror case: 0x30 inverts to 0xCF, and one more gives the exclusive end 0xD0.
    if (r.lo_bracket) {
      d.hi = std::string(1, static_cast<char>(static_cast<uint8_t>(~static_cast<uint8_t>(r.iv.lo[0])) + 1));
      d.hi_incl = false;
    } else {
      d.hi = r.iv.lo;
      invert_key(d.hi);
      d.hi_incl = r.iv.lo_incl;
    }
    out.push_back(d);
  }
  // Inversion turns a < b into ~b < ~a, so the list is reversed to ascend again.
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

Interval full_interval() {
  return Interval{"", "\xFF", true, false};
}

std::string range_sql(const IndexInfo& idx, const Interval& iv) {
  return std::string(" FROM ") + idx.table_name() + " WHERE k " + (iv.lo_incl ? ">=" : ">") + " ?1 AND k " +
         (iv.hi_incl ? "<=" : "<") + " ?2";
}

int64_t count_interval(Conn& c, const IndexInfo& idx, const Interval& iv, int64_t cap) {
  // The inner LIMIT stops the scan early: with cap 100 and 5000 keys the result is 100, which then
  // means "at least 100".
  std::string sql = cap > 0
                        ? "SELECT count(*) FROM (SELECT 1" + range_sql(idx, iv) + " LIMIT " + std::to_string(cap) + ")"
                        : "SELECT count(*)" + range_sql(idx, iv);
  sqlite3_stmt* s = c.prepare(sql);
  StmtGuard g(s);
  bind_blob(s, 1, iv.lo);
  bind_blob(s, 2, iv.hi);
  if (sqlite3_step(s) != SQLITE_ROW) throw CommandError(kInternalError, sqlite3_errmsg(c.handle()));
  return sqlite3_column_int64(s, 0);
}

}  // namespace tarnwick::dbserver::query_detail
