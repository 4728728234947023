/*
 * Answers n-gram queries with the ascending ids of candidate records. ngram_view takes a snapshot
 * of the memory part and checks that it belongs to the state on the disk; without that match there
 * is no view. NgramView::eval then walks a query, reading the segments in SQLite through their
 * directories and the blocks in memory, and merges the ids. eval_cached keeps a few results for
 * views of the same version and generation. The view also lists the queued and suspect records in
 * checked.
 */
#include "ngram_index.h"

#include <sqlite3.h>

#include <algorithm>

#include "errors.h"
#include "log.h"
#include "ngram_lists.h"
#include "storage.h"

// The n-gram index as queries read it: the blocks in memory, the segments on the disk and their directory.
namespace tarnwick::dbserver {

using namespace ngram_lists;

void PostingBlock::lookup(uint64_t lo, uint64_t hi, std::vector<int64_t>& out) const {
  auto it = std::lower_bound(grams.begin(), grams.end(), lo);
  for (; it != grams.end() && *it <= hi; ++it) {
    size_t k = static_cast<size_t>(it - grams.begin());
    decode_list(data.data() + offs[k], data.data() + offs[k + 1], out);
  }
}

namespace {

// Calls f(list begin, list end) for the list of every gram in [lo, hi] that a chunk holds.
template <class F>
void chunk_lists(std::string_view chunk, uint64_t lo, uint64_t hi, F&& f) {
  // A chunk is a count, the header's size in bytes, the header and the lists. The header has a
  // gram and a list length for each list, the gram as the difference from the one before: 5, 4, 3,
  // 6 means gram 5 with bytes 0 to 4 and gram 8 with bytes 4 to 10.
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  uint64_t n = get_varint(p, end);
  uint64_t header = get_varint(p, end);
  if (header > static_cast<uint64_t>(end - p)) throw CommandError(kInternalError, "n-gram index: a damaged row");
  const char* lists = p + header;
  // The header is read only as far as hi.
  uint64_t gram = 0, off = 0;
  for (uint64_t k = 0; k < n && p < lists; ++k) {
    gram += get_varint(p, lists);
    uint64_t len = get_varint(p, lists);
    if (gram > hi) break;
    if (gram >= lo) {
      if (off + len > static_cast<uint64_t>(end - lists)) {
        throw CommandError(kInternalError, "n-gram index: a damaged row");
      }
      f(lists + off, lists + off + len);
    }
    off += len;
  }
}

// The records of one gram's list and the gram's positions in each: those of ids[i] are
// pos[starts[i]] to pos[starts[i + 1]], ascending.
struct PositionList {
  std::vector<int64_t> ids;
  std::vector<uint32_t> starts, pos;

  // starts opens with a 0 so that record i has both of its bounds; decode relies on this, so clear
  // must run first, on a new object too.
  void clear() {
    ids.clear();
    starts.assign(1, 0);
    pos.clear();
  }
  void decode(const char* p, const char* end) {
    int64_t id = 0;
    while (p < end) {
      // The low bit of v says whether the record has several positions; the rest is the step from
      // the last id. At the start of a list, 11, 0, 3, 4 is id 5 with positions 3 and 7, and 10, 3
      // is id 5 with position 3 alone.
      uint64_t v = get_varint(p, end);
      id += static_cast<int64_t>(v >> 1);
      ids.push_back(id);
      uint64_t n = (v & 1) ? get_varint(p, end) + 2 : 1;
      uint32_t at = 0;
      for (; n > 0 && p < end; --n) {
        at += static_cast<uint32_t>(get_varint(p, end));
        pos.push_back(at);
      }
      starts.push_back(static_cast<uint32_t>(pos.size()));
    }
  }
};

// Appends the records where the grams stand one after another: the list of the phrase's k-th gram is
// lists[which[k]].
void match_phrase(const std::vector<PositionList>& lists, const std::vector<size_t>& which, std::vector<int64_t>& out) {
  const PositionList& first = lists[which[0]];
  std::vector<size_t> at(lists.size(), 0);
  for (size_t r = 0; r < first.ids.size(); ++r) {
    int64_t id = first.ids[r];
    // Where each list holds the record.
    bool everywhere = true;
    // The cursors in at only move forward, so the ids of every list must ascend; a list left
    // behind by an early stop catches up on a later record.
    for (size_t l = 0; l < lists.size() && everywhere; ++l) {
      const auto& ids = lists[l].ids;
      size_t& i = at[l];
      while (i < ids.size() && ids[i] < id) ++i;
      everywhere = i < ids.size() && ids[i] == id;
    }
    if (!everywhere) continue;
    auto positions = [&](size_t l) {
      const PositionList& pl = lists[l];
      return std::pair(pl.pos.begin() + pl.starts[at[l]], pl.pos.begin() + pl.starts[at[l] + 1]);
    };
    auto [from, to] = positions(which[0]);
    bool found = false;
    for (auto p = from; p != to && !found; ++p) {
      found = true;
      // A start at p counts when gram k stands at p + k: starting at 7, the second gram must be at
      // 8 and the third at 9. A gram repeated in the phrase is looked up in the same list again.
      for (size_t k = 1; k < which.size() && found; ++k) {
        auto [b, e] = positions(which[k]);
        found = std::binary_search(b, e, *p + static_cast<uint32_t>(k));
      }
    }
    if (found) out.push_back(id);
  }
}

}  // namespace

void lookup_posting_chunk(std::string_view chunk, uint64_t lo, uint64_t hi, std::vector<int64_t>& out) {
  chunk_lists(chunk, lo, hi, [&](const char* b, const char* e) { decode_list(b, e, out); });
}

std::string ngram_postings_table(int64_t table) {
  return std::string("p").append(std::to_string(table));
}

std::string ngram_suspects_table(int64_t table) {
  return std::string("d").append(std::to_string(table));
}

std::string ngram_directory_table(int64_t table) {
  return std::string("q").append(std::to_string(table));
}

// Whole values are written, without a count; decode_directory reads until the bytes end.
std::string encode_directory(const std::vector<uint64_t>& firsts) {
  std::string out;
  for (uint64_t g : firsts) put_varint(out, g);
  return out;
}

std::vector<uint64_t> decode_directory(std::string_view bytes) {
  std::vector<uint64_t> out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) out.push_back(get_varint(p, end));
  return out;
}

NgramDiskState read_ngram_state(Conn& c, int64_t table) {
  sqlite3_stmt* s = c.prepare("SELECT upto, seg_max, segs, gen FROM ngram_state WHERE tbl=?1");
  StmtGuard g(s);
  sqlite3_bind_int64(s, 1, table);
  NgramDiskState d;
  if (sqlite3_step(s) == SQLITE_ROW) {
    d.upto = sqlite3_column_int64(s, 0);
    d.seg_max = sqlite3_column_int64(s, 1);
    d.segs = sqlite3_column_int64(s, 2);
    d.gen = sqlite3_column_int64(s, 3);
  }
  return d;
}

namespace {

// The rows of segment seg are keyed seg << 44 | first gram (a gram takes 44 bits).
constexpr int kGramBits = 44;

void sort_unique(std::vector<int64_t>& ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

void NgramView::segment_chunks(Conn& c, size_t seg, uint64_t lo, uint64_t hi,
                               const std::function<void(std::string_view)>& f) const {
  sqlite3_stmt* s = c.prepare("SELECT data FROM " + ngram_postings_table(table) + " WHERE k=?1");
  // The rows that may hold grams in [lo, hi]: from the last starting at or before lo to the last
  // starting at or before hi.
  const std::vector<uint64_t>& firsts = *dirs[seg];
  // With rows starting at 10, 20 and 30, lo 15 and hi 25 read the rows of 10 and 20. The step back
  // matters because 15 can only be in the row that starts at 10; a hi below 10 reads none.
  auto from = std::upper_bound(firsts.begin(), firsts.end(), lo);
  if (from != firsts.begin()) --from;
  auto to = std::upper_bound(firsts.begin(), firsts.end(), hi);
  for (auto it = from; it < to; ++it) {
    StmtGuard g(s);
    // Segment numbers start at 1 on the disk and at 0 in dirs: a row of the first segment starting
    // at gram 5 has key 17592186044421.
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(static_cast<uint64_t>(seg + 1) << kGramBits | *it));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      // SQLite owns these bytes and may free them at the next step, reset or finalize, so f must
      // finish with them before it returns.
      f(std::string_view(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(s, 0))));
    } else if (rc != SQLITE_DONE) {
      throw CommandError(kQueryPlanKilled, std::string("query stopped: ") + sqlite3_errmsg(c.handle()));
    } else {
      throw CommandError(kInternalError, "n-gram index: a row of its directory is missing");
    }
  }
}

std::vector<int64_t> NgramView::range(Conn& c, uint64_t lo, uint64_t hi) const {
  std::vector<int64_t> out;
  for (size_t seg = 0; seg < dirs.size(); ++seg) {
    segment_chunks(c, seg, lo, hi, [&](std::string_view chunk) { lookup_posting_chunk(chunk, lo, hi, out); });
  }
  for (const auto& b : blocks) b->lookup(lo, hi, out);
  // A record can turn up under several grams of the range and in several parts, so the ids are
  // sorted and repeats dropped.
  sort_unique(out);
  return out;
}

std::vector<int64_t> NgramView::phrase(Conn& c, const std::vector<uint64_t>& grams) const {
  std::vector<uint64_t> distinct = grams;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<size_t> which;
  for (uint64_t g : grams) {
    // which gives each place in the phrase its list, so that a repeated gram is read once: AA, AA,
    // AB gives 0, 0, 1.
    which.push_back(static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), g) - distinct.begin()));
  }
  std::vector<PositionList> lists(distinct.size());
  std::vector<int64_t> out;
  // A record's words are all in one segment or block (a suspect's older words may be in another, and it
  // is checked anyway): each is matched on its own, and left as soon as one of the grams is missing.
  auto match_part = [&](const std::function<void(uint64_t, PositionList&)>& read) {
    for (size_t l = 0; l < distinct.size(); ++l) {
      lists[l].clear();
      read(distinct[l], lists[l]);
      // Lists further on may still hold an earlier part's records, but match_phrase is not reached
      // with them.
      if (lists[l].ids.empty()) return;
    }
    match_phrase(lists, which, out);
  };
  for (size_t seg = 0; seg < dirs.size(); ++seg) {
    check_interrupt();
    match_part([&](uint64_t g, PositionList& into) {
      segment_chunks(c, seg, g, g, [&](std::string_view chunk) {
        chunk_lists(chunk, g, g, [&](const char* b, const char* e) { into.decode(b, e); });
      });
    });
  }
  for (const auto& block : blocks) {
    match_part([&](uint64_t g, PositionList& into) {
      auto it = std::lower_bound(block->grams.begin(), block->grams.end(), g);
      if (it == block->grams.end() || *it != g) return;
      auto k = static_cast<size_t>(it - block->grams.begin());
      into.decode(block->data.data() + block->offs[k], block->data.data() + block->offs[k + 1]);
    });
  }
  sort_unique(out);
  return out;
}

std::vector<int64_t> NgramView::eval(Conn& c, const NgramQuery& q) const {
  check_interrupt();
  if (q.kind == NgramQuery::Range) return range(c, q.lo, q.hi);
  if (q.kind == NgramQuery::Phrase) {
    std::vector<uint64_t> grams;
    for (const NgramQuery& kid : q.kids) grams.push_back(kid.lo);
    return phrase(c, grams);
  }
  std::vector<int64_t> acc;
  // The first result is taken as it is, because an intersection with an empty acc would stay
  // empty. Every eval result ascends without repeats, as both set operations need.
  bool first = true;
  for (const NgramQuery& kid : q.kids) {
    std::vector<int64_t> ids = eval(c, kid), merged;
    if (first) {
      acc = std::move(ids);
      first = false;
    } else if (q.kind == NgramQuery::And) {
      std::set_intersection(acc.begin(), acc.end(), ids.begin(), ids.end(), std::back_inserter(merged));
      acc = std::move(merged);
    } else {
      std::set_union(acc.begin(), acc.end(), ids.begin(), ids.end(), std::back_inserter(merged));
      acc = std::move(merged);
    }
    if (q.kind == NgramQuery::And && acc.empty()) break;
  }
  return acc;
}

namespace {

// An Or of 5 to 5 and 7 to 9 becomes 2(05-5,07-9,). The digit in front is the kind. The order of
// kids counts, so the same kids in another order make another key.
void query_key(const NgramQuery& q, std::string& out) {
  out += static_cast<char>('0' + q.kind);
  if (q.kind == NgramQuery::Range) {
    out += std::to_string(q.lo) + "-" + std::to_string(q.hi);
    return;
  }
  out += '(';
  for (const auto& k : q.kids) {
    query_key(k, out);
    out += ',';
  }
  out += ')';
}

}  // namespace

std::shared_ptr<const std::vector<int64_t>> NgramView::eval_cached(Conn& c, const NgramQuery& q) const {
  std::string key;
  query_key(q, key);
  if (memory) {
    std::lock_guard g(memory->mutex);
    for (const auto& e : memory->cache) {
      if (e.query == key && e.version == version && e.gen == disk.gen) return e.ids;
    }
  }
  // Runs without the mutex, so others can use the memory meanwhile; two threads may work out the
  // same query.
  auto ids = std::make_shared<const std::vector<int64_t>>(eval(c, q));
  if (memory) {
    std::lock_guard g(memory->mutex);
    // If the memory has moved on since the view was taken, the result is returned but not kept, as
    // it would only push out newer ones.
    if (memory->version == version && memory->disk.gen == disk.gen) {
      memory->cache.push_front(NgramMemory::Cached{key, version, disk.gen, ids});
      if (memory->cache.size() > 4) memory->cache.pop_back();
    }
  }
  return ids;
}

std::optional<NgramView> ngram_view(Conn& c, NgramMemory& m) {
  NgramView v;
  v.memory = &m;
  v.table = m.table;
  v.disk = read_ngram_state(c, m.table);
  {
    std::lock_guard g(m.mutex);
    if (m.disk.gen != v.disk.gen || m.dropped || m.dirs.size() != static_cast<size_t>(v.disk.segs)) {
      return std::nullopt;
    }
    // The version, directories and blocks are copied under one lock, so that they belong together
    // and the version can stand for them in the cache.
    v.version = m.version;
    v.dirs = m.dirs;
    v.blocks = m.blocks;
    for (const auto& e : m.queue) v.checked.push_back(e->id);
    v.checked.insert(v.checked.end(), m.suspects.begin(), m.suspects.end());
  }
  // The suspects on the disk join those in memory; the same id may come from both, hence the
  // sort_unique below.
  sqlite3_stmt* s = c.prepare("SELECT id FROM " + ngram_suspects_table(m.table));
  StmtGuard g(s);
  while (sqlite3_step(s) == SQLITE_ROW) v.checked.push_back(sqlite3_column_int64(s, 0));
  sort_unique(v.checked);
  return v;
}

}  // namespace tarnwick::dbserver
