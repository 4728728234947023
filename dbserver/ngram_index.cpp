#include "ngram_index.h"

#include <sqlite3.h>

#include <algorithm>

#include "errors.h"
#include "log.h"
#include "storage.h"

namespace tarnwick::dbserver {

namespace {

// Writes v as a varint at out; returns the end.
char* put_varint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, put_varint(buf, v));
}

uint64_t get_varint(const char*& p, const char* end) {
  uint64_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// A gram's list: for each record holding it, ascending, a varint of the id's delta from the one before (the
// first from zero) shifted left once, its low bit set when the record holds the gram more than once (then
// a varint of the count less two follows); then the gram's positions in the record, ascending, the first as
// it is and each other as a delta from the one before.

// Skips n varints.
void skip_varints(const char*& p, const char* end, uint64_t n) {
  for (; n > 0 && p < end; --n) {
    while (p < end && (static_cast<uint8_t>(*p) & 0x80)) ++p;
    ++p;
  }
}

// Appends the ids of one list.
void decode_list(const char* p, const char* end, std::vector<int64_t>& out) {
  int64_t id = 0;
  while (p < end) {
    uint64_t v = get_varint(p, end);
    id += static_cast<int64_t>(v >> 1);
    out.push_back(id);
    skip_varints(p, end, (v & 1) ? get_varint(p, end) + 2 : 1);
  }
}

// Appends one record's entry of a list.
char* put_record(char* out, int64_t delta, const uint32_t* positions, size_t n) {
  out = put_varint(out, static_cast<uint64_t>(delta) << 1 | (n > 1 ? 1 : 0));
  if (n > 1) out = put_varint(out, n - 2);
  uint32_t prev = 0;
  for (size_t k = 0; k < n; ++k) {
    out = put_varint(out, positions[k] - prev);
    prev = positions[k];
  }
  return out;
}

thread_local bool t_indexer = false;  // set on the indexer's thread (and while any thread flushes)

// What building a block needs, kept from one block to the next (tens of megabytes, which the system would
// otherwise map and clear again each time) and let go when the indexer has nothing left to do.
thread_local std::vector<uint64_t> t_keys, t_buf;
thread_local std::vector<uint32_t> t_positions;  // of each occurrence, by its number
thread_local std::unique_ptr<char[]> t_scratch;
thread_local size_t t_scratch_size = 0;

// While it lives, this thread's write transactions are not held back by the indexer's queue.
struct NotHeldBack {
  bool was = t_indexer;
  NotHeldBack() { t_indexer = true; }
  ~NotHeldBack() { t_indexer = was; }
  NotHeldBack(const NotHeldBack&) = delete;
  NotHeldBack& operator=(const NotHeldBack&) = delete;
};

void release_scratch() {
  std::vector<uint64_t>().swap(t_keys);
  std::vector<uint64_t>().swap(t_buf);
  std::vector<uint32_t>().swap(t_positions);
  t_scratch.reset();
  t_scratch_size = 0;
}

// Entries per block. Below a gram's 36 bits, a sort key holds the local number of its entry (12 bits) and
// its position (16 bits; a record with a gram past kLastPosition is a suspect, checked by every query).
// A block holds at most kBlockOccurrences grams, or one record's.
constexpr size_t kBlockEntries = 4096;
constexpr int kLocalBits = 28, kPositionBits = 16;
constexpr uint32_t kLastPosition = (1u << kPositionBits) - 1;
constexpr size_t kBlockOccurrences = size_t{1} << 26;

// One stable counting pass of keys[from, to) into out[from, to) by the digit of `bits` bits at shift;
// false (and nothing moved) when every key has the same digit there.
bool radix_pass(const uint64_t* keys, uint64_t* out, size_t from, size_t to, int shift, int bits,
                std::vector<size_t>& count) {
  const size_t digits = size_t{1} << bits, mask = digits - 1;
  count.assign(digits + 1, 0);
  for (size_t i = from; i < to; ++i) ++count[((keys[i] >> shift) & mask) + 1];
  for (size_t d = 1; d <= digits; ++d) {
    if (count[d] == to - from) return false;
  }
  count[0] = from;
  for (size_t d = 1; d <= digits; ++d) count[d] += count[d - 1];
  for (size_t i = from; i < to; ++i) out[count[(keys[i] >> shift) & mask]++] = keys[i];
  return true;
}

// Sorts keys by their bits from kLocalBits up (a gram takes 36), keeping the order of equal ones. The
// first pass spreads them by their highest 10 bits into parts (few enough at once for the processor to
// write well); each part, small enough to stay in its cache, is then sorted by the lower 26 bits, least
// significant digit first.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& buf) {
  static thread_local std::vector<size_t> count, bounds;
  constexpr int kTopBits = 10, kLowBits = 13;
  buf.resize(keys.size());
  const int top = kLocalBits + 2 * kLowBits;
  if (!radix_pass(keys.data(), buf.data(), 0, keys.size(), top, kTopBits, count)) {
    std::copy(keys.begin(), keys.end(), buf.begin());
    bounds.assign({0, keys.size()});
  } else {
    bounds.assign(count.begin(), count.begin() + (1 << kTopBits));
    bounds.insert(bounds.begin(), 0);
  }
  // Now in buf; each part is sorted back and forth and ends in buf again.
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    size_t from = bounds[b], to = bounds[b + 1];
    if (to - from < 2) continue;
    bool moved = radix_pass(buf.data(), keys.data(), from, to, kLocalBits, kLowBits, count);
    const uint64_t* src = moved ? keys.data() : buf.data();
    uint64_t* dst = moved ? buf.data() : keys.data();
    if (radix_pass(src, dst, from, to, kLocalBits + kLowBits, kLowBits, count)) {
      if (!moved) std::copy(keys.begin() + from, keys.begin() + to, buf.begin() + from);
    } else if (moved) {
      std::copy(keys.begin() + from, keys.begin() + to, buf.begin() + from);
    }
  }
  keys.swap(buf);
}

}  // namespace

void PostingBlock::lookup(uint64_t lo, uint64_t hi, std::vector<int64_t>& out) const {
  auto it = std::lower_bound(grams.begin(), grams.end(), lo);
  for (; it != grams.end() && *it <= hi; ++it) {
    size_t k = static_cast<size_t>(it - grams.begin());
    decode_list(data.data() + offs[k], data.data() + offs[k + 1], out);
  }
}

PostingBlock build_posting_block(const std::vector<std::shared_ptr<const NgramEntry>>& entries) {
  std::vector<uint64_t>& keys = t_keys;
  std::vector<uint64_t>& buf = t_buf;
  std::vector<uint32_t>& positions = t_positions;
  keys.clear();
  PostingBlock b;
  size_t taken = 0;
  for (; taken < entries.size() && taken < kBlockEntries; ++taken) {
    size_t from = keys.size();
    positions.clear();
    ngram_grams(entries[taken]->texts, keys, &positions);
    if (taken > 0 && keys.size() > kBlockOccurrences) {
      keys.resize(from);  // for the next block
      break;
    }
    bool too_long = false;
    for (size_t k = from; k < keys.size(); ++k) {
      uint32_t pos = positions[k - from];
      too_long = too_long || pos >= kLastPosition;
      keys[k] = keys[k] << kLocalBits | static_cast<uint64_t>(taken) << kPositionBits | std::min(pos, kLastPosition);
    }
    if (too_long) b.suspects.push_back(entries[taken]->id);
  }
  radix_sort(keys, buf);
  std::vector<int64_t> local(taken);
  bool ascending = true;
  for (size_t i = 0; i < taken; ++i) {
    local[i] = entries[i]->id;
    if (i > 0 && local[i] <= local[i - 1]) ascending = false;
  }
  // Each occurrence takes at most 10 bytes of id, 5 of count and 5 of position.
  if (t_scratch_size < keys.size() * 20) {
    t_scratch_size = keys.size() * 20;
    t_scratch = std::make_unique_for_overwrite<char[]>(t_scratch_size);
  }
  b.offs.push_back(0);
  char* const start = t_scratch.get();
  char* out = start;
  constexpr uint64_t kLocalMask = (uint64_t{1} << (kLocalBits - kPositionBits)) - 1;
  auto end_gram = [&](uint64_t g, size_t count) {
    b.grams.push_back(g);
    b.offs.push_back(static_cast<uint32_t>(out - start));
    b.postings += count;
  };
  if (ascending) {
    // The sort kept the order in which the grams were written: entry after entry (ids ascending), each
    // entry's positions ascending. A run of one gram and one entry is one record of the gram's list.
    for (size_t k = 0; k < keys.size();) {
      const uint64_t g = keys[k] >> kLocalBits;
      int64_t last = 0;
      size_t count = 0;
      for (; k < keys.size() && keys[k] >> kLocalBits == g; ++count) {
        const uint64_t run = keys[k] >> kPositionBits;  // gram and entry
        size_t j = k + 1;
        while (j < keys.size() && keys[j] >> kPositionBits == run) ++j;
        int64_t id = local[run & kLocalMask];
        const size_t n = j - k;
        out = put_varint(out, static_cast<uint64_t>(id - last) << 1 | (n > 1 ? 1 : 0));
        if (n > 1) out = put_varint(out, n - 2);
        uint32_t prev = 0;
        for (; k < j; ++k) {
          auto pos = static_cast<uint32_t>(keys[k] & kLastPosition);
          out = put_varint(out, pos - prev);
          prev = pos;
        }
        last = id;
      }
      end_gram(g, count);
    }
  } else {
    // One gram's (record id, position) pairs, sorted by id.
    std::vector<std::pair<int64_t, uint32_t>> occ;
    std::vector<uint32_t> record_positions;
    for (size_t k = 0; k < keys.size();) {
      uint64_t g = keys[k] >> kLocalBits;
      occ.clear();
      for (; k < keys.size() && keys[k] >> kLocalBits == g; ++k) {
        occ.emplace_back(local[(keys[k] >> kPositionBits) & kLocalMask],
                         static_cast<uint32_t>(keys[k] & kLastPosition));
      }
      std::sort(occ.begin(), occ.end());
      occ.erase(std::unique(occ.begin(), occ.end()), occ.end());
      int64_t last = 0;
      size_t count = 0;
      for (size_t i = 0; i < occ.size();) {
        int64_t id = occ[i].first;
        record_positions.clear();
        for (; i < occ.size() && occ[i].first == id; ++i) record_positions.push_back(occ[i].second);
        out = put_record(out, id - last, record_positions.data(), record_positions.size());
        last = id;
        ++count;
      }
      end_gram(g, count);
    }
  }
  b.data.assign(start, out);
  b.ids = std::move(local);
  return b;
}

// A chunk: the number of grams and the length of its header; the header, which gives for each gram the
// gram (a delta from the one before) and the length of its list; then the lists.
std::vector<std::pair<uint64_t, std::string>> posting_chunks(const PostingBlock& b, size_t target) {
  std::vector<std::pair<uint64_t, std::string>> out;
  size_t from = 0;
  while (from < b.grams.size()) {
    size_t to = from;
    while (to < b.grams.size() && b.offs[to] - b.offs[from] < target) ++to;
    std::string header;
    uint64_t prev = 0;
    for (size_t k = from; k < to; ++k) {
      put_varint(header, b.grams[k] - prev);
      prev = b.grams[k];
      put_varint(header, b.offs[k + 1] - b.offs[k]);
    }
    std::string chunk;
    put_varint(chunk, to - from);
    put_varint(chunk, header.size());
    chunk += header;
    chunk.append(b.data, b.offs[from], b.offs[to] - b.offs[from]);
    out.emplace_back(b.grams[from], std::move(chunk));
    from = to;
  }
  return out;
}

namespace {

// Calls f(list begin, list end) for the list of every gram in [lo, hi] that a chunk holds.
template <class F>
void chunk_lists(std::string_view chunk, uint64_t lo, uint64_t hi, F&& f) {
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

  void clear() {
    ids.clear();
    starts.assign(1, 0);
    pos.clear();
  }
  void decode(const char* p, const char* end) {
    int64_t id = 0;
    while (p < end) {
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
  auto from = std::upper_bound(firsts.begin(), firsts.end(), lo);
  if (from != firsts.begin()) --from;
  auto to = std::upper_bound(firsts.begin(), firsts.end(), hi);
  for (auto it = from; it < to; ++it) {
    StmtGuard g(s);
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(static_cast<uint64_t>(seg + 1) << kGramBits | *it));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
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
  sort_unique(out);
  return out;
}

std::vector<int64_t> NgramView::phrase(Conn& c, const std::vector<uint64_t>& grams) const {
  std::vector<uint64_t> distinct = grams;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<size_t> which;
  for (uint64_t g : grams) {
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
  auto ids = std::make_shared<const std::vector<int64_t>>(eval(c, q));
  if (memory) {
    std::lock_guard g(memory->mutex);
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
    v.version = m.version;
    v.dirs = m.dirs;
    v.blocks = m.blocks;
    for (const auto& e : m.queue) v.checked.push_back(e->id);
    v.checked.insert(v.checked.end(), m.suspects.begin(), m.suspects.end());
  }
  sqlite3_stmt* s = c.prepare("SELECT id FROM " + ngram_suspects_table(m.table));
  StmtGuard g(s);
  while (sqlite3_step(s) == SQLITE_ROW) v.checked.push_back(sqlite3_column_int64(s, 0));
  sort_unique(v.checked);
  return v;
}

// ---- NgramIndexer ----

void NgramIndexer::start() {
  _thread = std::thread([this] { run(); });
}

void NgramIndexer::add(std::shared_ptr<NgramMemory> m) {
  std::lock_guard g(_mutex);
  _memories.erase(std::remove_if(_memories.begin(), _memories.end(), [](const auto& w) { return w.expired(); }),
                  _memories.end());
  _memories.push_back(m);
}

std::vector<std::shared_ptr<NgramMemory>> NgramIndexer::memories() {
  std::lock_guard g(_mutex);
  std::vector<std::shared_ptr<NgramMemory>> out;
  for (const auto& w : _memories) {
    if (auto m = w.lock()) out.push_back(m);
  }
  return out;
}

void NgramIndexer::notify() {
  {
    std::lock_guard g(_mutex);
    _wake = true;
  }
  _cv.notify_one();
}

bool NgramIndexer::index_some(NgramMemory& m) {
  std::vector<std::shared_ptr<const NgramEntry>> entries;
  {
    std::lock_guard g(m.mutex);
    size_t n = std::min(m.queue.size(), kBlockEntries);
    entries.assign(m.queue.begin(), m.queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (entries.empty()) return false;
  auto block = std::make_shared<PostingBlock>(build_posting_block(entries));
  std::lock_guard g(m.mutex);
  m.queue.erase(m.queue.begin(), m.queue.begin() + static_cast<std::ptrdiff_t>(block->ids.size()));
  m.suspects.insert(block->suspects.begin(), block->suspects.end());
  ++m.version;
  m.block_postings += block->postings;
  m.blocks.push_back(std::move(block));
  return true;
}

void NgramIndexer::flush(NgramMemory& m) {
  std::lock_guard flushing(_flush_mutex);  // one flush at a time: each writes the blocks it found first
  std::vector<std::shared_ptr<const PostingBlock>> blocks;
  {
    std::lock_guard g(m.mutex);
    blocks = m.blocks;
  }
  if (blocks.empty()) return;
  // Each block becomes a segment as it is: merging them would take the indexer half as long again as
  // building them, for lookups of one row each (its place is known from the segment's directory).
  std::vector<std::vector<std::pair<uint64_t, std::string>>> segments;
  int64_t max_id = 0;
  for (const auto& b : blocks) {
    segments.push_back(posting_chunks(*b, 2 << 10));
    for (int64_t id : b->ids) max_id = std::max(max_id, id);
  }
  // The flush's own transaction is never held back by the queue: the indexer may be waiting for this
  // flush to finish before it reads more.
  NotHeldBack not_held_back;
  _s.write_ngram_segments(m, segments, max_id);
}

void NgramIndexer::run() {
  t_indexer = true;
  std::unique_lock lock(_mutex);
  while (!_stop) {
    // After a second without work the buffers of the last blocks are let go.
    if (!_cv.wait_for(lock, std::chrono::seconds(1), [&] { return _wake || _stop; })) {
      release_scratch();
      _cv.wait(lock, [&] { return _wake || _stop; });
    }
    _wake = false;
    if (_stop) break;
    lock.unlock();
    try {
      for (const auto& m : memories()) {
        while (!_stop && index_some(*m)) {
          _idle_cv.notify_all();  // writers held back by a long queue go on
          if (m->block_postings >= _flush_postings) flush(*m);
        }
      }
    } catch (const std::exception& e) {
      server_log().error(std::string("the n-gram indexer: ") + e.what());
    }
    lock.lock();
    _idle_cv.notify_all();
  }
  _idle_cv.notify_all();
}

void NgramIndexer::hold_back_writer(size_t at_most_queued) {
  if (!t_indexer) wait_indexed(at_most_queued);
}

void NgramIndexer::wait_indexed(size_t at_most_queued) {
  for (;;) {
    size_t queued = 0;
    for (const auto& m : memories()) {
      std::lock_guard g(m->mutex);
      if (!m->dropped) queued += m->queue.size();
    }
    if (queued <= at_most_queued) return;
    std::unique_lock lock(_mutex);
    if (_stop || !_thread.joinable()) return;
    _wake = true;
    _cv.notify_one();
    _idle_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void NgramIndexer::flush_all() {
  for (const auto& m : memories()) flush(*m);
}

void NgramIndexer::stop(bool flush_blocks) {
  {
    std::lock_guard g(_mutex);
    _stop = true;
  }
  _cv.notify_all();
  if (_thread.joinable()) _thread.join();
  if (!flush_blocks) return;
  NotHeldBack not_held_back;  // this thread now does the indexer's work
  for (const auto& m : memories()) {
    while (index_some(*m)) {
    }
    flush(*m);
  }
}

}  // namespace tarnwick::dbserver
