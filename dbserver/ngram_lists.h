// The lists of the n-gram index as the blocks and the disk's rows hold them: varints, and for each record holding a
// gram its id's delta, the count of its occurrences and their positions. Shared by the indexer that writes them and
// the queries that read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::dbserver::ngram_lists {

// Writes v as a varint at out; returns the end.
inline char* put_varint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

inline void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, put_varint(buf, v));
}

inline uint64_t get_varint(const char*& p, const char* end) {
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
inline void skip_varints(const char*& p, const char* end, uint64_t n) {
  for (; n > 0 && p < end; --n) {
    while (p < end && (static_cast<uint8_t>(*p) & 0x80)) ++p;
    ++p;
  }
}

// Appends the ids of one list.
inline void decode_list(const char* p, const char* end, std::vector<int64_t>& out) {
  int64_t id = 0;
  while (p < end) {
    uint64_t v = get_varint(p, end);
    id += static_cast<int64_t>(v >> 1);
    out.push_back(id);
    skip_varints(p, end, (v & 1) ? get_varint(p, end) + 2 : 1);
  }
}

// Appends one record's entry of a list.
inline char* put_record(char* out, int64_t delta, const uint32_t* positions, size_t n) {
  out = put_varint(out, static_cast<uint64_t>(delta) << 1 | (n > 1 ? 1 : 0));
  if (n > 1) out = put_varint(out, n - 2);
  uint32_t prev = 0;
  for (size_t k = 0; k < n; ++k) {
    out = put_varint(out, positions[k] - prev);
    prev = positions[k];
  }
  return out;
}

}  // namespace tarnwick::dbserver::ngram_lists
