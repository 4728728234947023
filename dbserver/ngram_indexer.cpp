// The n-gram index's indexer: the thread that turns the queued records' words into sorted blocks of postings and
// writes them to the disk as segments.
#include <algorithm>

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
