/*
 * Encodes BSON values as byte strings whose plain byte comparison gives the value order, so keys
 * can be compared without decoding. Each key starts with a bracket byte for its type group,
 * followed by a body written by type; documents and arrays recurse through put_body. Bodies are
 * fixed in length, length-prefixed or terminated, so one key never runs into the next when several
 * are appended. A change to any byte layout makes new keys incomparable with keys already stored.
 */
#include "keystring.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwick::dbserver {

namespace {

// Bracket bytes: the canonical ranks shifted so that 0 stays free as the end marker of documents.
uint8_t bracket(BsonType t) {
  switch (t) {
    case BsonType::MinKey:
      return 1;
    case BsonType::Eoo:
    case BsonType::Undefined:
    case BsonType::Null:
      return 6;
    default:
      return static_cast<uint8_t>(canonical_rank(t) + 1);
  }
}

void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Escaped bytes followed by 00 00; a NUL inside becomes 00 FF, which keeps the order and stays prefix-free.
void put_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\0');
}

uint64_t ordered_double_bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return (bits & (1ULL << 63)) ? ~bits : bits | (1ULL << 63);
}

void put_number(std::string& out, const Element& e) {
  double d = e.as_double();
  if (e.type == BsonType::Int64) d = static_cast<double>(e.i64());
  if (std::isnan(d)) {
    // NaN has the lower tag, so it sorts before every other number.
    out.push_back('\x01');
    return;
  }
  out.push_back('\x02');
  if (d == 0) d = 0;  // -0.0 and 0.0 are one key
  put_be64(out, ordered_double_bits(d));
  // Large integers can share their nearest double; the exact integer breaks the tie.
  bool is_int = e.type == BsonType::Int32 || e.type == BsonType::Int64;
  int64_t exact = 0;
  if (is_int) {
    // 2^53 and 2^53 + 1 as Int64 both round to the double 2^53, and only these trailing bytes tell
    // them apart.
    exact = e.as_int64();
  } else if (d >= 9223372036854775808.0) {
    // At 2^63 and above the cast to int64_t would be undefined. The tag 1 places such a double
    // after the largest Int64, which rounds to 2^63 but carries tag 0.
    out.push_back('\x01');
    put_be64(out, 0);
    return;
  } else if (d < -9223372036854775808.0) {
    exact = std::numeric_limits<int64_t>::min();
  } else {
    exact = static_cast<int64_t>(std::trunc(d));
  }
  out.push_back('\0');
  // Flipping the sign bit puts negatives first: -1 becomes 7FFF... and 0 becomes 8000....
  put_be64(out, static_cast<uint64_t>(exact) ^ (1ULL << 63));
}

void put_body(std::string& out, const Element& e);

void put_doc_body(std::string& out, Doc d, bool with_names) {
  for (const Element& c : d) {
    out.push_back(static_cast<char>(bracket(c.type)));
    if (with_names) put_escaped(out, c.key);
    put_body(out, c);
  }
  // The end marker is below every bracket byte, so a document or array that is a prefix of another
  // sorts first: [1] before [1, 2].
  out.push_back('\0');
}

void put_body(std::string& out, const Element& e) {
  switch (e.type) {
    case BsonType::MinKey:
    case BsonType::MaxKey:
    case BsonType::Eoo:
    case BsonType::Undefined:
    case BsonType::Null:
      return;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      put_number(out, e);
      return;
    case BsonType::String:
    case BsonType::Symbol:
    case BsonType::Code:
      put_escaped(out, e.str());
      return;
    case BsonType::Document:
      put_doc_body(out, e.doc(), true);
      return;
    case BsonType::Array:
      put_doc_body(out, e.doc(), false);
      return;
    case BsonType::Binary: {
      // Length comes first, then subtype, then content, so a shorter binary sorts before a longer
      // one whatever its bytes.
      put_be32(out, static_cast<uint32_t>(read_i32(e.value)));
      out.push_back(static_cast<char>(e.value[4]));
      out.append(e.raw_value().substr(5));
      return;
    }
    case BsonType::ObjectId:
      out.append(e.raw_value());
      return;
    case BsonType::Bool:
      out.push_back(e.boolean() ? '\x01' : '\0');
      return;
    case BsonType::Date:
      put_be64(out, static_cast<uint64_t>(e.date()) ^ (1ULL << 63));
      return;
    case BsonType::Timestamp: {
      uint64_t v;
      std::memcpy(&v, e.value, 8);
      put_be64(out, v);
      return;
    }
    case BsonType::Regex:
      put_escaped(out, e.regex_pattern());
      put_escaped(out, e.regex_options());
      return;
    default:
      put_escaped(out, e.raw_value());
      return;
  }
}

}  // namespace

void append_key(std::string& out, const Element& e) {
  out.push_back(static_cast<char>(bracket(e.type)));
  put_body(out, e);
}

std::string encode_key(const Element& e) {
  std::string out;
  append_key(out, e);
  return out;
}

std::string null_key() {
  return std::string(1, static_cast<char>(bracket(BsonType::Null)));
}

// Complementing the bytes from the given offset reverses their order, and a second call restores
// them. Bytes before the offset keep their order.
void invert_key(std::string& key, size_t from) {
  for (size_t i = from; i < key.size(); ++i) key[i] = static_cast<char>(~static_cast<uint8_t>(key[i]));
}

std::string bracket_start(const Element& e) {
  return std::string(1, static_cast<char>(bracket(e.type)));
}
// One above the bracket byte, so it sorts after every key that starts with that bracket.
std::string bracket_end(const Element& e) {
  return std::string(1, static_cast<char>(bracket(e.type) + 1));
}

}  // namespace tarnwick::dbserver
