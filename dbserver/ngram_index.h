// How the n-gram index keeps its postings (the record ids of each gram, ngram.h).
//
// Writes do not index: each write transaction hands the indexed text of the records it changed to the
// collection's NgramMemory at commit, and the indexer thread turns it into sorted blocks of postings
// in memory. When those hold enough postings each is written as a segment to the collection's table
// p<N> (rows of about 2 KB keyed by segment and first gram; q<N> lists each segment's first grams) in
// one transaction that also advances the collection's row of ngram_state:
//   upto     every record with an id up to it has its words in the segments (or is in d<N>);
//   seg_max  the highest id any segment mentions;
//   segs     the number of segments; gen counts the flushes.
// Segments are never changed, so a record whose words change (or which is removed) after a segment
// holds its old ones is a suspect: its id goes to d<N> in the same transaction as the write (and to the
// memory's suspects while only memory holds its postings). Suspects and records not yet in a block are
// candidates of every query and are checked; counts from the index alone leave them out and check them.
// After a crash the records past upto are read again at start, and queries scan until that is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ngram.h"

namespace tarnwick::dbserver {

class Conn;
class Storage;

// Sorted postings: grams ascending, each with its record ids ascending as delta-coded varints, and with
// each record the gram's positions in it.
struct PostingBlock {
  std::vector<uint64_t> grams;
  std::vector<uint32_t> offs;  // grams.size() + 1 offsets into data
  std::string data;
  std::vector<int64_t> ids;  // the records whose grams the block holds (memory blocks only)
  // Of those, the ones with a text too long for the positions the block keeps: always checked.
  std::vector<int64_t> suspects;
  size_t postings = 0;

  // Appends the ids of every gram in [lo, hi].
  void lookup(uint64_t lo, uint64_t hi, std::vector<int64_t>& out) const;
};

// A record's indexed values, as the write that changed it left them.
struct NgramEntry {
  int64_t id;
  NgramTexts texts;
};

// The postings of the records' grams: of all of them, or of as many of the first as make a block (ids
// lists them).
PostingBlock build_posting_block(const std::vector<std::shared_ptr<const NgramEntry>>& entries);
// The block cut into rows of about target bytes, each with its first gram.
std::vector<std::pair<uint64_t, std::string>> posting_chunks(const PostingBlock& b, size_t target);
// Appends the ids of every gram in [lo, hi] that a chunk holds, reading it where it lies.
void lookup_posting_chunk(std::string_view chunk, uint64_t lo, uint64_t hi, std::vector<int64_t>& out);

// The state of a collection's index on the disk, as one row of ngram_state.
struct NgramDiskState {
  int64_t upto = 0, seg_max = 0, segs = 0, gen = 0;
};

// What memory holds of one collection's index. Guarded by mutex, except disk, which changes only under
// the storage's write lock (and under mutex).
struct NgramMemory {
  int64_t table = 0;
  std::mutex mutex;
  NgramDiskState disk;
  // The first gram of each row of each segment on the disk (q<N>), so that a lookup reads one row.
  std::vector<std::shared_ptr<const std::vector<uint64_t>>> dirs;
  std::deque<std::shared_ptr<const NgramEntry>> queue;  // written, not yet in a block
  std::vector<std::shared_ptr<const PostingBlock>> blocks;
  std::unordered_set<int64_t> ids;       // the records with an entry in the queue or a block
  std::unordered_set<int64_t> suspects;  // of those, the ones whose blocks may hold words no longer theirs
  size_t block_postings = 0;
  bool dropped = false;
  // Counts every change of what queries read from memory (queue, blocks, suspects, a flush): results
  // computed at one count hold for every read until the next.
  uint64_t version = 0;
  // The candidates of the last queries (the search page asks for a count and then a page of the same
  // keyword), each with the version and flush count it was computed at.
  struct Cached {
    std::string query;
    uint64_t version;
    int64_t gen;
    std::shared_ptr<const std::vector<int64_t>> ids;
  };
  std::deque<Cached> cache;  // newest first
};

// The index as one query reads it: the disk state of its snapshot and what memory held then.
struct NgramView {
  NgramMemory* memory = nullptr;
  uint64_t version = 0;
  int64_t table = 0;
  NgramDiskState disk;
  std::vector<std::shared_ptr<const std::vector<uint64_t>>> dirs;
  std::vector<std::shared_ptr<const PostingBlock>> blocks;
  // The records every query checks: not in a block yet, or suspects; ascending.
  std::vector<int64_t> checked;

  // The records with a gram in [lo, hi], ascending.
  std::vector<int64_t> range(Conn& c, uint64_t lo, uint64_t hi) const;
  // The records holding the grams one after another in one field, ascending.
  std::vector<int64_t> phrase(Conn& c, const std::vector<uint64_t>& grams) const;
  std::vector<int64_t> eval(Conn& c, const NgramQuery& q) const;
  // eval, answered from the memory's cache when the same query was evaluated at the same version.
  std::shared_ptr<const std::vector<int64_t>> eval_cached(Conn& c, const NgramQuery& q) const;

 private:
  // Calls f with each row of segment seg that may hold grams in [lo, hi].
  void segment_chunks(Conn& c, size_t seg, uint64_t lo, uint64_t hi,
                      const std::function<void(std::string_view)>& f) const;
};

// Reads the index of a collection in a read transaction; nothing when memory has moved past the
// transaction's snapshot (a flush committed meanwhile), so that the query scans.
std::optional<NgramView> ngram_view(Conn& c, NgramMemory& m);

std::string ngram_postings_table(int64_t table);
std::string ngram_suspects_table(int64_t table);
// The directory of the segments: the first gram of each row of a segment, a row per segment.
std::string ngram_directory_table(int64_t table);
std::string encode_directory(const std::vector<uint64_t>& firsts);
std::vector<uint64_t> decode_directory(std::string_view bytes);
NgramDiskState read_ngram_state(Conn& c, int64_t table);

// The thread that builds blocks and flushes them to the disk.
class NgramIndexer {
 public:
  explicit NgramIndexer(Storage& s, size_t flush_postings) : _s(s), _flush_postings(flush_postings) {}
  ~NgramIndexer() { stop(false); }
  void start();
  // Stops the thread; with flush, first indexes what is queued and writes every block to the disk.
  void stop(bool flush);
  void add(std::shared_ptr<NgramMemory> m);
  // Wakes the thread after entries were queued.
  void notify();
  // Waits until at most that many entries are queued (for tests and the builder's pace).
  void wait_indexed(size_t at_most_queued = 0);
  // The same for a writer about to start a transaction; the indexer's own flushes are not held back.
  void hold_back_writer(size_t at_most_queued);
  // Writes the blocks of every collection to the disk now. Neither this nor wait_indexed may be called
  // with a write transaction open: the flush takes one.
  void flush_all();

 private:
  void run();
  bool index_some(NgramMemory& m);  // false when its queue was empty
  void flush(NgramMemory& m);
  std::vector<std::shared_ptr<NgramMemory>> memories();

  Storage& _s;
  size_t _flush_postings;
  std::mutex _mutex, _flush_mutex;
  std::condition_variable _cv, _idle_cv;
  std::vector<std::weak_ptr<NgramMemory>> _memories;
  bool _stop = false, _wake = false;
  std::thread _thread;
};

}  // namespace tarnwick::dbserver
