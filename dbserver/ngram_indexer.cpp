// The n-gram index's indexer: the thread that turns the queued records' words into sorted blocks of postings and
// writes them to the disk as segments.
#include <algorithm>
#include <bit>

#include "errors.h"
#include "log.h"
#include "ngram_index.h"
#include "ngram_lists.h"
#include "storage.h"

namespace tarnwick::dbserver {

using namespace ngram_lists;

namespace {

thread_local bool t_indexer = false;  // set on the indexer's thread (and while any thread flushes)

// What building a block needs, kept from one block to the next (tens of megabytes, which the system would
// otherwise map and clear again each time) and let go when the indexer has nothing left to do.
thread_local std::vector<uint64_t> t_keys, t_buf;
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
  t_scratch.reset();
  t_scratch_size = 0;
}

// Entries per block. Below a gram, a sort key holds the local number of its entry (12 bits) and its
// position (16 bits; a record with a gram past kLastPosition is a suspect, checked by every query).
// A block holds at most kBlockOccurrences grams, or one record's.
constexpr size_t kBlockEntries = 4096;
constexpr int kLocalBits = 28, kPositionBits = 16;
constexpr uint32_t kLastPosition = (1u << kPositionBits) - 1;
constexpr uint64_t kLocalMask = (uint64_t{1} << (kLocalBits - kPositionBits)) - 1;
constexpr size_t kBlockOccurrences = size_t{1} << 26;

// A gram is its field (2 bits) and two 17-bit character codes (ngram.cpp).
constexpr int kCodeBits = 17;
constexpr uint64_t kCodeMask = (uint64_t{1} << kCodeBits) - 1;

// The characters of a block, numbered in the order of their codes: a gram made of their numbers sorts as
// the gram itself does, in fewer bits (some thousands of characters instead of 2^17 codes), so that
// sorting it takes fewer and smaller passes.
struct Alphabet {
  std::vector<uint8_t> seen = std::vector<uint8_t>(size_t{1} << kCodeBits);      // of each code
  std::vector<uint16_t> number = std::vector<uint16_t>(size_t{1} << kCodeBits);  // of each code seen
  std::vector<uint32_t> codes;                                                   // of each number
  int bits = 0;                                                                  // of a number

  void clear() { std::fill(seen.begin(), seen.end(), 0); }
  void add(uint64_t gram) {
    seen[gram >> kCodeBits & kCodeMask] = 1;
    seen[gram & kCodeMask] = 1;
  }
  // Numbers the codes seen; false when there are too many for 16 bits.
  bool number_codes() {
    codes.clear();
    for (uint32_t c = 0; c < seen.size(); ++c) {
      if (!seen[c]) continue;
      if (codes.size() > 0xFFFF) return false;
      number[c] = static_cast<uint16_t>(codes.size());
      codes.push_back(c);
    }
    bits = std::max(1, static_cast<int>(std::bit_width(codes.size() - 1)));
    return true;
  }
  uint64_t dense(uint64_t gram) const {
    return (gram >> (2 * kCodeBits)) << (2 * bits) | uint64_t{number[gram >> kCodeBits & kCodeMask]} << bits |
           number[gram & kCodeMask];
  }
  uint64_t gram(uint64_t dense) const {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    return (dense >> (2 * bits)) << (2 * kCodeBits) | uint64_t{codes[dense >> bits & mask]} << kCodeBits |
           codes[dense & mask];
  }
};

// Sorts keys by their bits from kLocalBits up to kLocalBits + gram_bits, keeping the order of equal ones
// (which is that of their lower bits too: entries one after another, each one's positions ascending, so
// that whole keys in order are the same order). With an alphabet, each key's gram is first made dense
// (the pass that counts the first digits does it). The first pass spreads them by their highest bits into
// parts (few enough at once for the processor to write well); each part, small enough to stay in its
// cache, is then sorted by the lower bits, least significant digit first (the digits of every pass counted
// in one reading), or by insertion when it is short.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& buf, int gram_bits, const Alphabet* alphabet) {
  constexpr int kTopBits = 11, kMostPasses = 3, kShort = 48;
  constexpr uint64_t kLowMask = (uint64_t{1} << kLocalBits) - 1;
  static thread_local std::vector<uint32_t> count, bounds, low_counts;
  const size_t n = keys.size();
  buf.resize(n);
  const int top_bits = std::min(gram_bits, kTopBits), top = kLocalBits + gram_bits - top_bits;
  const uint64_t top_mask = (uint64_t{1} << top_bits) - 1;
  count.assign((size_t{1} << top_bits) + 1, 0);
  uint64_t* const k = keys.data();
  if (alphabet) {
    for (size_t i = 0; i < n; ++i) {
      k[i] = alphabet->dense(k[i] >> kLocalBits) << kLocalBits | (k[i] & kLowMask);
      ++count[((k[i] >> top) & top_mask) + 1];
    }
  } else {
    for (size_t i = 0; i < n; ++i) ++count[((k[i] >> top) & top_mask) + 1];
  }
  for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
  bounds = count;
  {
    uint64_t* dst = buf.data();
    uint32_t* at = count.data();
    for (size_t i = 0; i < n; ++i) dst[at[(k[i] >> top) & top_mask]++] = k[i];
  }
  // Now in buf; each part is sorted there, through keys and back.
  const int low_bits = top - kLocalBits;
  const int passes = (low_bits + 9) / 10;
  const int digit = passes ? (low_bits + passes - 1) / passes : 0;
  if (passes > kMostPasses) throw std::logic_error("n-gram index: a gram of too many bits");
  const size_t digits = size_t{1} << digit;
  uint64_t* const a = buf.data();
  for (size_t p = 0; p + 1 < bounds.size(); ++p) {
    const size_t from = bounds[p], to = bounds[p + 1];
    if (to - from < 2 || low_bits == 0) continue;
    if (to - from <= kShort) {
      for (size_t i = from + 1; i < to; ++i) {
        uint64_t v = a[i];
        size_t j = i;
        for (; j > from && a[j - 1] > v; --j) a[j] = a[j - 1];
        a[j] = v;
      }
      continue;
    }
    low_counts.assign(digits * kMostPasses, 0);
    const uint64_t mask = digits - 1;
    if (passes == 2) {
      for (size_t i = from; i < to; ++i) {
        ++low_counts[(a[i] >> kLocalBits) & mask];
        ++low_counts[digits + ((a[i] >> (kLocalBits + digit)) & mask)];
      }
    } else {
      for (size_t i = from; i < to; ++i) {
        for (int pass = 0; pass < passes; ++pass)
          ++low_counts[static_cast<size_t>(pass) * digits + ((a[i] >> (kLocalBits + pass * digit)) & mask)];
      }
    }
    uint64_t* src = a;
    uint64_t* dst = k;
    for (int pass = 0, shift = kLocalBits; pass < passes; ++pass, shift += digit) {
      uint32_t* at = low_counts.data() + static_cast<size_t>(pass) * digits;
      uint32_t sum = static_cast<uint32_t>(from);
      for (size_t d = 0; d < digits; ++d) {
        uint32_t c = at[d];
        at[d] = sum;
        sum += c;
      }
      for (size_t i = from; i < to; ++i) dst[at[(src[i] >> shift) & mask]++] = src[i];
      std::swap(src, dst);
    }
    if (src != a) std::copy(src + from, src + to, a + from);
  }
  keys.swap(buf);
}

// put_varint without a branch on the length of the values most lists hold (below 2^14).
inline char* put_varint_fast(char* out, uint64_t v) {
  if (v >= 0x4000) return put_varint(out, v);
  const auto big = static_cast<uint32_t>(v >= 0x80);
  out[0] = static_cast<char>((v & 0x7F) | big << 7);
  out[1] = static_cast<char>(v >> 7);
  return out + 1 + big;
}

}  // namespace

PostingBlock build_posting_block(const std::vector<std::shared_ptr<const NgramEntry>>& entries) {
  std::vector<uint64_t>& keys = t_keys;
  std::vector<uint64_t>& buf = t_buf;
  static thread_local Alphabet alphabet;
  keys.clear();
  alphabet.clear();
  PostingBlock b;
  size_t taken = 0;
  for (; taken < entries.size() && taken < kBlockEntries; ++taken) {
    const size_t from = keys.size();
    const uint64_t entry = static_cast<uint64_t>(taken) << kPositionBits;
    // A string has at most a gram per byte and its end mark.
    const NgramTexts& texts = entries[taken]->texts;
    size_t most = from + texts.regex_fields.size();
    for (const auto& str : texts.strings) most += str.second.size() + 1;
    if (keys.capacity() < most) keys.reserve(std::max(most, keys.capacity() * 2));
    keys.resize(most);
    uint64_t* out = keys.data() + from;
    uint32_t last_position = 0;
    ngram_each_gram(texts, [&](uint64_t g, uint32_t pos) {
      last_position = std::max(last_position, pos);
      alphabet.add(g);
      *out++ = g << kLocalBits | entry | std::min(pos, kLastPosition);
    });
    keys.resize(static_cast<size_t>(out - keys.data()));
    if (taken > 0 && keys.size() > kBlockOccurrences) {
      keys.resize(from);  // for the next block
      break;
    }
    if (last_position >= kLastPosition) b.suspects.push_back(entries[taken]->id);
  }
  // The grams in the numbers of their characters, when these take fewer bits than the codes.
  const bool dense = alphabet.number_codes() && alphabet.bits < kCodeBits;
  radix_sort(keys, buf, 2 + 2 * (dense ? alphabet.bits : kCodeBits), dense ? &alphabet : nullptr);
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
  // g: the sort key's gram, in the numbers of the alphabet when the sort took them.
  auto end_gram = [&](uint64_t g, size_t count) {
    b.grams.push_back(dense ? alphabet.gram(g) : g);
    b.offs.push_back(static_cast<uint32_t>(out - start));
    b.postings += count;
  };
  const uint64_t* const kp = keys.data();
  const size_t nk = keys.size();
  if (ascending) {
    // The sort kept the order in which the grams were written: entry after entry (ids ascending), each
    // entry's positions ascending. A run of one gram and one entry is one record of the gram's list.
    const int64_t* const ids = local.data();
    for (size_t k = 0; k < nk;) {
      const uint64_t g = kp[k] >> kLocalBits;
      int64_t last = 0;
      size_t count = 0;
      do {
        const uint64_t run = kp[k] >> kPositionBits;  // gram and entry
        size_t j = k + 1;
        while (j < nk && kp[j] >> kPositionBits == run) ++j;
        const int64_t id = ids[run & kLocalMask];
        const size_t n = j - k;
        out = put_varint_fast(out, static_cast<uint64_t>(id - last) << 1 | (n > 1 ? 1 : 0));
        if (n > 1) out = put_varint_fast(out, n - 2);
        uint32_t prev = 0;
        for (; k < j; ++k) {
          auto pos = static_cast<uint32_t>(kp[k] & kLastPosition);
          out = put_varint_fast(out, pos - prev);
          prev = pos;
        }
        last = id;
        ++count;
      } while (k < nk && kp[k] >> kLocalBits == g);
      end_gram(g, count);
    }
  } else {
    // One gram's (record id, position) pairs, sorted by id.
    std::vector<std::pair<int64_t, uint32_t>> occ;
    std::vector<uint32_t> record_positions;
    for (size_t k = 0; k < nk;) {
      uint64_t g = kp[k] >> kLocalBits;
      occ.clear();
      for (; k < nk && kp[k] >> kLocalBits == g; ++k) {
        occ.emplace_back(local[(kp[k] >> kPositionBits) & kLocalMask], static_cast<uint32_t>(kp[k] & kLastPosition));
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
