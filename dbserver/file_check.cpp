#include "file_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "system.h"

// The rules below are those of SQLite's file format (https://www.sqlite.org/fileformat2.html) that its own
// integrity check enforces page by page: a page that breaks one is a page SQLite reports as malformed.
namespace tarnwick::dbserver {

namespace {

uint32_t get2(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t get4(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// SQLite's variable-length integer at p, which must end before `end`: its length, 0 when it runs past.
int get_varint(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      *v = x << 8 | p[i];
      return 9;
    }
    x = x << 7 | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = x;
      return i + 1;
    }
  }
  return 0;
}

using File = sys::ReadOnlyFile;

// The frames of the log that SQLite replays: those whose salts match the log's header and whose checksums
// chain, up to the last commit. A page in it is read from it rather than from the database file.
struct Log {
  std::unordered_map<uint32_t, int64_t> frame_of;  // page number -> offset of its content in the log
  uint32_t db_pages = 0;                           // the database's size after the last commit; 0 without one
  int64_t frames = 0;
};

void add_checksum(const uint8_t* data, size_t n, bool big_endian, uint32_t* s1, uint32_t* s2) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint32_t a, b;
    if (big_endian) {
      a = get4(data + i);
      b = get4(data + i + 4);
    } else {
      a = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
          static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
      b = static_cast<uint32_t>(data[i + 4]) | static_cast<uint32_t>(data[i + 5]) << 8 |
          static_cast<uint32_t>(data[i + 6]) << 16 | static_cast<uint32_t>(data[i + 7]) << 24;
    }
    *s1 += a + *s2;
    *s2 += b + *s1;
  }
}

// A log SQLite would not replay (another header, a first frame that does not check) has no frames.
Log read_log(const File& wal, uint32_t page_size, const std::string& db_file) {
  Log log;
  uint8_t hdr[32];
  if (!wal.exists() || !wal.read(0, hdr, sizeof hdr)) return log;
  uint32_t magic = get4(hdr);
  if ((magic & 0xfffffffe) != 0x377f0682 || get4(hdr + 4) != 3007000) return log;
  bool big_endian = magic & 1;
  uint32_t s1 = 0, s2 = 0;
  add_checksum(hdr, 24, big_endian, &s1, &s2);
  if (s1 != get4(hdr + 24) || s2 != get4(hdr + 28)) return log;
  uint32_t wal_page_size = get4(hdr + 8);
  if (wal_page_size != page_size) {
    throw DamagedDataError("the log of " + db_file + " has pages of " + std::to_string(wal_page_size) +
                           " bytes, the file of " + std::to_string(page_size));
  }
  std::vector<uint8_t> frame(24 + page_size);
  std::unordered_map<uint32_t, int64_t> pending;
  int64_t pending_frames = 0;
  for (int64_t at = 32; wal.read(at, frame.data(), frame.size()); at += static_cast<int64_t>(frame.size())) {
    const uint8_t* f = frame.data();
    if (get4(f + 8) != get4(hdr + 16) || get4(f + 12) != get4(hdr + 20)) break;
    add_checksum(f, 8, big_endian, &s1, &s2);
    add_checksum(f + 24, page_size, big_endian, &s1, &s2);
    if (s1 != get4(f + 16) || s2 != get4(f + 20) || get4(f) == 0) break;
    pending[get4(f)] = at + 24;
    ++pending_frames;
    if (uint32_t commit = get4(f + 4); commit != 0) {
      for (const auto& [page, offset] : pending) log.frame_of[page] = offset;
      pending.clear();
      log.db_pages = commit;
      log.frames += pending_frames;
      pending_frames = 0;
    }
  }
  return log;
}

class Checker {
 public:
  Checker(const std::string& file, const File& db, const File& wal) : _file(file), _db(db), _wal(wal) {}

  FileCheck run(int64_t tail_pages) {
    uint8_t hdr[100];
    if (!_db.read(0, hdr, sizeof hdr)) damaged(0, "the file is shorter than its header");
    if (std::memcmp(hdr, "SQLite format 3", 16) != 0) damaged(0, "the file is not a database file");
    _page_size = get2(hdr + 16) == 1 ? 65536 : get2(hdr + 16);
    if (_page_size < 512 || (_page_size & (_page_size - 1)) != 0) damaged(0, "the header names no valid page size");
    if (_db.size() % _page_size != 0) damaged(0, "the file ends within a page (cut short)");
    _file_pages = static_cast<uint32_t>(_db.size() / _page_size);
    _log = read_log(_wal, _page_size, _file);
    _page.resize(_page_size);

    // Page 1 as SQLite reads it (the log's copy, when it has one) holds the header in force.
    read_page(1);
    const uint8_t* h = _page.data();
    if (std::memcmp(h, "SQLite format 3", 16) != 0) damaged(1, "the logged first page is not a database header");
    if (h[18] < 1 || h[18] > 2 || h[19] < 1 || h[19] > 2) damaged(1, "the header names an unknown file format");
    if (h[21] != 64 || h[22] != 32 || h[23] != 32) damaged(1, "the header's payload fractions are wrong");
    _usable = _page_size - h[20];
    if (_usable < 480) damaged(1, "the header reserves too much of each page");
    // SQLite's own rule: the size in the header counts when it was written with the change counter beside it.
    uint32_t available = _log.db_pages ? _log.db_pages : _file_pages;
    uint32_t in_header = get4(h + 28);
    _pages = in_header != 0 && std::memcmp(h + 24, h + 92, 4) == 0 ? in_header : available;
    if (_pages > available) {
      damaged(1, "the database has " + std::to_string(available) + " pages but its header says " +
                     std::to_string(_pages) + " (cut short)");
    }
    _autovacuum = get4(h + 52) != 0;
    uint32_t first_trunk = get4(h + 32);
    uint32_t free_count = get4(h + 36);
    check_btree_page(1, _page.data());
    check_free_list(first_trunk, free_count);

    // The last pages of the file; those the log has moved past the file's end are guarded by its checksums.
    uint32_t last = std::min(_file_pages, _pages);
    uint32_t first = static_cast<uint32_t>(std::max<int64_t>(2, static_cast<int64_t>(last) - tail_pages + 1));
    uint32_t lock_page = static_cast<uint32_t>(0x40000000 / _page_size) + 1;  // never used: SQLite's lock bytes
    for (uint32_t p = first; p <= last; ++p) {
      if (_free.count(p) || p == lock_page || is_pointer_map(p)) continue;
      read_page(p);
      check_page(p);
    }
    return FileCheck{_pages, _checked, _log.frames};
  }

 private:
  [[noreturn]] void damaged(uint32_t page, const std::string& what) const {
    std::string where = page == 0 ? _file : "page " + std::to_string(page) + " of " + _file;
    throw DamagedDataError(where + ": " + what);
  }

  void read_page(uint32_t p) {
    auto logged = _log.frame_of.find(p);
    bool ok = logged != _log.frame_of.end()
                  ? _wal.read(logged->second, _page.data(), _page_size)
                  : _db.read(static_cast<int64_t>(p - 1) * _page_size, _page.data(), _page_size);
    if (!ok) damaged(p, "the page is missing");
  }

  bool is_pointer_map(uint32_t p) const { return _autovacuum && p >= 2 && (p - 2) % (_usable / 5 + 1) == 0; }

  void check_page_number(uint32_t at, uint32_t p, const char* what) const {
    if (p < 2 || p > _pages) {
      damaged(at, std::string(what) + " points to page " + std::to_string(p) + " of " + std::to_string(_pages));
    }
  }

  void check_free_list(uint32_t trunk, uint32_t count) {
    if (count >= _pages) damaged(1, "the header counts more free pages than the file has");
    uint32_t seen = 0;
    while (trunk != 0) {
      check_page_number(1, trunk, "the free-page list");
      if (++seen > count) damaged(trunk, "the free-page list is longer than the header says");
      _free.insert(trunk);
      read_page(trunk);
      uint32_t next = get4(_page.data());
      uint32_t leaves = get4(_page.data() + 4);
      if (leaves > _usable / 4 - 2) damaged(trunk, "a free-page list page names too many pages");
      for (uint32_t i = 0; i < leaves; ++i) {
        uint32_t leaf = get4(_page.data() + 8 + 4 * i);
        check_page_number(trunk, leaf, "the free-page list");
        _free.insert(leaf);
      }
      seen += leaves;
      if (seen > count) damaged(trunk, "the free-page list is longer than the header says");
      trunk = next;
    }
    if (seen != count) damaged(1, "the free-page list is shorter than the header says");
  }

  // A page that is no b-tree page and not free is a page of an overflowing record: it starts with the number
  // of the next one, or 0.
  void check_page(uint32_t p) {
    uint8_t kind = _page[0];
    if (kind == 2 || kind == 5 || kind == 10 || kind == 13) {
      check_btree_page(p, _page.data());
      return;
    }
    uint32_t next = get4(_page.data());
    if (next != 0) check_page_number(p, next, "the page is no b-tree page, and as an overflow page it");
    ++_checked;
  }

  // The size of the cell at `cell` of a page of this kind, and its checks (child pages, record header).
  uint32_t cell_size(uint32_t p, const uint8_t* page, uint32_t pc, uint8_t kind, int64_t* rowid) const {
    const uint8_t* cell = page + pc;
    const uint8_t* end = page + _usable;
    bool leaf = kind & 8;
    bool table = kind & 1;
    const uint8_t* at = cell;
    if (!leaf) {
      if (end - at < 4) damaged(p, "a cell runs past the end of the page");
      check_page_number(p, get4(at), "a cell");
      at += 4;
    }
    uint64_t payload = 0;
    if (!(table && !leaf)) {
      int n = get_varint(at, end, &payload);
      if (n == 0) damaged(p, "a cell runs past the end of the page");
      at += n;
    }
    if (table) {
      uint64_t key = 0;
      int n = get_varint(at, end, &key);
      if (n == 0) damaged(p, "a cell runs past the end of the page");
      at += n;
      *rowid = static_cast<int64_t>(key);
      if (!leaf) return static_cast<uint32_t>(at - cell);
    }
    // How much of the record stays in the page (the rest is in overflow pages).
    uint64_t max_local = table ? _usable - 35 : (_usable - 12) * 64 / 255 - 23;
    uint64_t min_local = (_usable - 12) * 32 / 255 - 23;
    uint64_t local = payload;
    bool overflow = payload > max_local;
    if (overflow) {
      uint64_t surplus = min_local + (payload - min_local) % (_usable - 4);
      local = surplus <= max_local ? surplus : min_local;
    }
    if (static_cast<uint64_t>(end - at) < local + (overflow ? 4 : 0))
      damaged(p, "a cell runs past the end of the page");
    const uint8_t* record = at;
    if (overflow) check_page_number(p, get4(record + local), "a record");
    check_record_header(p, record, record + local, payload);
    uint64_t size = static_cast<uint64_t>(record - cell) + local + (overflow ? 4 : 0);
    return static_cast<uint32_t>(std::max<uint64_t>(size, 4));
  }

  // A record's header (when the page holds it whole) lists column types whose sizes add up to the record's.
  void check_record_header(uint32_t p, const uint8_t* record, const uint8_t* local_end, uint64_t payload) const {
    uint64_t header = 0;
    int n = get_varint(record, local_end, &header);
    if (n == 0 || header > static_cast<uint64_t>(local_end - record)) return;  // the header itself overflows
    if (header < static_cast<uint64_t>(n) || header > payload) damaged(p, "a record's header is malformed");
    uint64_t body = 0;
    for (const uint8_t* t = record + n; t < record + header;) {
      uint64_t type = 0;
      int m = get_varint(t, record + header, &type);
      if (m == 0 || type == 10 || type == 11) damaged(p, "a record's header is malformed");
      t += m;
      static const uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
      body += type < 10 ? kSizes[type] : (type - 12) / 2;
    }
    if (header + body != payload) damaged(p, "a record's columns do not add up to its size");
  }

  void check_btree_page(uint32_t p, const uint8_t* page) {
    uint32_t hdr = p == 1 ? 100 : 0;
    uint8_t kind = page[hdr];
    if (kind != 2 && kind != 5 && kind != 10 && kind != 13) damaged(p, "the first table's page is no b-tree page");
    bool leaf = kind & 8;
    bool table = kind & 1;
    uint32_t cells = get2(page + hdr + 3);
    uint32_t top = get2(page + hdr + 5);
    if (top == 0) top = 65536;
    uint32_t fragments = page[hdr + 7];
    uint32_t pointers = hdr + (leaf ? 8 : 12);
    if (cells > (_usable - 8) / 6) damaged(p, "the page claims " + std::to_string(cells) + " cells");
    if (top < pointers + 2 * cells || top > _usable) damaged(p, "the cell content area is out of place");
    if (!leaf) check_page_number(p, get4(page + hdr + 8), "the page's right-most child");

    // Every byte of the content area is in one cell, one free block or a counted fragment, never in two.
    std::vector<std::pair<uint32_t, uint32_t>> used;  // [start, end)
    used.reserve(cells + 8);
    int64_t previous_rowid = 0;
    for (uint32_t i = 0; i < cells; ++i) {
      uint32_t pc = get2(page + pointers + 2 * i);
      if (pc < top || pc > _usable - 4) damaged(p, "cell " + std::to_string(i) + " lies outside the content area");
      int64_t rowid = 0;
      uint32_t size = cell_size(p, page, pc, kind, &rowid);
      if (pc + size > _usable) damaged(p, "cell " + std::to_string(i) + " runs past the end of the page");
      if (table && i > 0 && rowid <= previous_rowid) damaged(p, "the page's row ids are out of order");
      previous_rowid = rowid;
      used.emplace_back(pc, pc + size);
    }
    uint32_t free_bytes = 0;
    for (uint32_t pc = get2(page + hdr + 1); pc != 0;) {
      if (pc < top || pc > _usable - 4) damaged(p, "a free block lies outside the content area");
      uint32_t next = get2(page + pc);
      uint32_t size = get2(page + pc + 2);
      if (size < 4 || pc + size > _usable) damaged(p, "a free block has a wrong size");
      if (next != 0 && next <= pc + size + 3) damaged(p, "the free blocks are out of order");
      used.emplace_back(pc, pc + size);
      free_bytes += size;
      pc = next;
    }
    std::sort(used.begin(), used.end());
    uint32_t unused = 0;
    uint32_t at = top;
    for (const auto& [start, end] : used) {
      if (start < at) damaged(p, "cells or free blocks overlap");
      unused += start - at;
      at = end;
    }
    unused += _usable - at;
    if (unused != fragments) damaged(p, "the page's free bytes do not add up");
    ++_checked;
  }

  const std::string& _file;
  const File& _db;
  const File& _wal;
  Log _log;
  uint32_t _page_size = 0;
  uint32_t _usable = 0;
  uint32_t _file_pages = 0;
  uint32_t _pages = 0;
  bool _autovacuum = false;
  std::unordered_set<uint32_t> _free;
  std::vector<uint8_t> _page;
  int64_t _checked = 0;
};

}  // namespace

FileCheck check_database_file(const std::string& file, int64_t tail_pages) {
  File db(file);
  if (!db.exists() || db.size() == 0) return {};
  File wal(file + "-wal");
  return Checker(file, db, wal).run(tail_pages);
}

}  // namespace tarnwick::dbserver
