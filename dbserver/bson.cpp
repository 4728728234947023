/*
 * Checks, reads and builds BSON documents in their raw byte form. validate walks a buffer
 * recursively and measures values with value_size; Doc's iterator later steps through the bytes
 * with the same function, so both agree on where a value ends. Elements and Docs only point into
 * the buffer they came from, which must outlive them unchanged. Builder works the other way: it
 * appends to one string, keeps the offsets of open documents on a stack and fills in lengths as
 * they close. Numbers are copied in host byte order, which matches BSON on a little-endian
 * machine.
 */
#include "bson.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "system.h"

namespace tarnwick::dbserver {

namespace {

// Bounds the recursion between validate_doc and validate_value, and so the stack used by hostile
// or broken nesting. The outermost document has depth 0, so depth 150 still passes and 151 fails.
constexpr int kMaxDepth = 150;

// Length of a NUL-terminated string within avail bytes, including the NUL; 0 when unterminated.
size_t cstring_size(const uint8_t* p, size_t avail) {
  const void* z = std::memchr(p, 0, avail);
  if (!z) return 0;
  return static_cast<const uint8_t*>(z) - p + 1;
}

// Measures a length-prefixed string, prefix included. The stored length counts the final NUL: "hi"
// has length 3 and measures 7 bytes. At least 5 bytes must be available, which also keeps avail -
// 4 from wrapping around.
size_t string_size(const uint8_t* p, size_t avail, bool* ok) {
  if (avail < 5) return *ok = false, 0;
  int32_t n = read_i32(p);
  if (n < 1 || static_cast<size_t>(n) > avail - 4 || p[4 + n - 1] != 0) return *ok = false, 0;
  return 4 + static_cast<size_t>(n);
}

bool validate_doc(const uint8_t* data, size_t len, int depth, std::string* why);

// Looks inside a value whose outer size value_size has already accepted, so the fixed reads here
// stay in bounds. Types without inner structure need no further check.
bool validate_value(BsonType t, const uint8_t* p, size_t size, int depth, std::string* why) {
  switch (t) {
    case BsonType::Document:
    case BsonType::Array:
      return validate_doc(p, size, depth + 1, why);
    case BsonType::CodeWScope: {
      bool ok = true;
      size_t s = string_size(p + 4, size - 4, &ok);
      // The scope document must fill exactly what the code string leaves over; validate_doc
      // enforces that by comparing its length field with the size passed in.
      if (!ok || 4 + s > size) return false;
      return validate_doc(p + 4 + s, size - 4 - s, depth + 1, why);
    }
    case BsonType::Bool:
      // Yields false for a bad byte whether or not the caller asked for a reason; the comma
      // expression only stores the text on the way.
      return p[0] <= 1 || (why && (*why = "invalid boolean", false));
    default:
      return true;
  }
}

bool validate_doc(const uint8_t* data, size_t len, int depth, std::string* why) {
  auto fail = [&](const char* m) {
    if (why) *why = m;
    return false;
  };
  if (depth > kMaxDepth) return fail("document nested too deeply");
  if (len < 5) return fail("document too short");
  int32_t n = read_i32(data);
  if (n < 5 || static_cast<size_t>(n) != len) return fail("document length mismatch");
  if (data[len - 1] != 0) return fail("document not terminated");
  const uint8_t* p = data + 4;
  // Leaves out the terminating NUL, so no name or value can claim it as its own byte.
  const uint8_t* end = data + len - 1;
  while (p < end) {
    auto t = static_cast<BsonType>(*p++);
    size_t ks = cstring_size(p, end - p);
    if (ks == 0) return fail("unterminated field name");
    p += ks;
    bool ok = true;
    size_t vs = value_size(t, p, end - p, &ok);
    if (!ok) return fail("invalid element");
    if (!validate_value(t, p, vs, depth, why)) {
      // Fills in a general reason only when the nested check left none, so the more precise
      // message from a deeper level survives.
      if (why && why->empty()) *why = "invalid element";
      return false;
    }
    p += vs;
  }
  return p == end;
}

}  // namespace

// Returns sizes without looking into nested documents. A size of 0 is valid for types such as
// Null, so failure shows only in *ok. It is cleared on failure but never set, so the caller must
// set it to true first.
size_t value_size(BsonType t, const uint8_t* p, size_t avail, bool* ok) {
  auto need = [&](size_t n) -> size_t {
    if (n > avail) return *ok = false, 0;
    return n;
  };
  switch (t) {
    case BsonType::Double:
    case BsonType::Date:
    case BsonType::Timestamp:
    case BsonType::Int64:
      return need(8);
    case BsonType::String:
    case BsonType::Code:
    case BsonType::Symbol:
      return string_size(p, avail, ok);
    case BsonType::Document:
    case BsonType::Array: {
      if (avail < 5) return *ok = false, 0;
      int32_t n = read_i32(p);
      // Rejects negative lengths before the cast to size_t, which would turn them into huge
      // values. Five bytes is the smallest document: the length field and the terminator.
      if (n < 5) return *ok = false, 0;
      return need(static_cast<size_t>(n));
    }
    case BsonType::Binary: {
      if (avail < 5) return *ok = false, 0;
      int32_t n = read_i32(p);
      if (n < 0) return *ok = false, 0;
      return need(5 + static_cast<size_t>(n));
    }
    case BsonType::Undefined:
    case BsonType::Null:
    case BsonType::MinKey:
    case BsonType::MaxKey:
      return 0;
    case BsonType::ObjectId:
      return need(12);
    case BsonType::Bool:
      return need(1);
    case BsonType::Regex: {
      size_t a = cstring_size(p, avail);
      if (a == 0) return *ok = false, 0;
      size_t b = cstring_size(p + a, avail - a);
      if (b == 0) return *ok = false, 0;
      return a + b;
    }
    case BsonType::DbPointer: {
      size_t s = string_size(p, avail, ok);
      // Without this return, a failed string would count as 0 bytes and the function could report
      // 12 instead of 0.
      if (!*ok) return 0;
      return need(s + 12);
    }
    case BsonType::CodeWScope: {
      if (avail < 4) return *ok = false, 0;
      int32_t n = read_i32(p);
      // The smallest value is 14 bytes: 4 for the total length, 5 for an empty string and 5 for an
      // empty scope. validate_value relies on this when it subtracts 4 from the size.
      if (n < 14) return *ok = false, 0;
      return need(static_cast<size_t>(n));
    }
    case BsonType::Int32:
      return need(4);
    case BsonType::Decimal128:
      return need(16);
    default:
      *ok = false;
      return 0;
  }
}

bool validate(const uint8_t* data, size_t len, std::string* why) {
  return validate_doc(data, len, 0, why);
}

// ---- Element ----

namespace {
// Approximate value of a decimal128 (enough to compare and sum; the server stores such values as given).
double decimal128_to_double(const uint8_t* p) {
  uint64_t lo, hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  bool neg = hi >> 63;
  if (((hi >> 58) & 0x1F) == 0x1F) return std::numeric_limits<double>::quiet_NaN();
  if (((hi >> 58) & 0x1F) == 0x1E) return neg ? -INFINITY : INFINITY;
  int exp;
  uint64_t chi;
  if (((hi >> 61) & 3) == 3) {
    exp = static_cast<int>((hi >> 47) & 0x3FFF);
    chi = 0;  // non-canonical: treated as zero
    lo = 0;
  } else {
    exp = static_cast<int>((hi >> 49) & 0x3FFF);
    chi = hi & ((1ULL << 49) - 1);
  }
  double coef = static_cast<double>(chi) * 18446744073709551616.0 + static_cast<double>(lo);
  double v = coef * std::pow(10.0, exp - 6176);
  return neg ? -v : v;
}
}  // namespace

double Element::as_double() const {
  switch (type) {
    case BsonType::Double:
      return read_f64(value);
    case BsonType::Int32:
      return read_i32(value);
    case BsonType::Int64:
      return static_cast<double>(read_i64(value));
    case BsonType::Decimal128:
      return decimal128_to_double(value);
    default:
      return 0;
  }
}

int64_t Element::as_int64() const {
  switch (type) {
    case BsonType::Int32:
      return read_i32(value);
    case BsonType::Int64:
      return read_i64(value);
    case BsonType::Double:
    case BsonType::Decimal128: {
      double d = as_double();
      if (std::isnan(d)) return 0;
      // The limits are ±2^63. Casting a double outside the int64 range is undefined, so such
      // values are clamped first, and NaN has already become 0.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      return 0;
  }
}

bool Element::truthy() const {
  switch (type) {
    case BsonType::Eoo:
    case BsonType::Null:
    case BsonType::Undefined:
      return false;
    case BsonType::Bool:
      return boolean();
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      // NaN differs from 0 and therefore counts as true.
      return as_double() != 0;
    default:
      return true;
  }
}

std::string_view Element::str() const {
  if (type == BsonType::String || type == BsonType::Symbol || type == BsonType::Code) {
    // The length prefix counts the final NUL, hence the minus 1. NULs inside the text are kept.
    return {reinterpret_cast<const char*>(value) + 4, static_cast<size_t>(read_i32(value)) - 1};
  }
  return {};
}

Doc Element::doc() const {
  if (is_doc_or_array()) return Doc(value, size);
  // Static, because the returned Doc only points at these bytes. Callers can iterate the result
  // for other types and simply find no elements.
  static const uint8_t empty[5] = {5, 0, 0, 0, 0};
  return Doc(empty, 5);
}

std::string_view Element::regex_pattern() const {
  return {reinterpret_cast<const char*>(value)};
}
std::string_view Element::regex_options() const {
  const char* p = reinterpret_cast<const char*>(value);
  // The options start right after the pattern's NUL: for "ab" and "i" the bytes are ab, NUL, i,
  // NUL, so they begin at offset 3. The type is not checked, so call this on a Regex only.
  return {p + std::strlen(p) + 1};
}

// ---- Doc ----

void Doc::iterator::load() {
  if (_p >= _end) {
    _p = _end;
    _el = Element{};
    return;
  }
  _el.type = static_cast<BsonType>(*_p);
  const char* k = reinterpret_cast<const char*>(_p + 1);
  size_t kl = std::strlen(k);
  _el.key = {k, kl};
  _el.value = _p + 2 + kl;
  bool ok = true;
  _el.size = value_size(_el.type, _el.value, _end - _el.value, &ok);
  if (!ok) {  // never happens for validated data; stop instead of running off
    _p = _end;
    _el = Element{};
  }
}

Doc::iterator Doc::begin() const {
  // Covers a default-constructed Doc: both iterators are null and compare equal, so loops run zero
  // times.
  if (_len < 5) return iterator(nullptr, nullptr);
  return iterator(_data + 4, _data + _len - 1);
}
Doc::iterator Doc::end() const {
  if (_len < 5) return iterator(nullptr, nullptr);
  return iterator(_data + _len - 1, _data + _len - 1);
}

// Scans from the front, so the cost grows with the document and the first of several equal names
// wins. A missing key gives an Eoo element, which tests as false.
Element Doc::get(std::string_view key) const {
  for (const Element& e : *this) {
    if (e.key == key) return e;
  }
  return {};
}

Element Doc::first() const {
  auto it = begin();
  if (it == end()) return {};
  return *it;
}

size_t Doc::count() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

// ---- Builder ----

void Builder::open() {
  _stack.push_back(_buf.size());
  _buf.append(4, '\0');
}

// The name ends at its first NUL when read back, so a key must not contain one.
void Builder::head(BsonType t, std::string_view key) {
  _buf.push_back(static_cast<char>(t));
  _buf.append(key.data(), key.size());
  _buf.push_back('\0');
}

namespace {
void put_i32(std::string& b, int32_t v) {
  b.append(reinterpret_cast<const char*>(&v), 4);
}
void put_i64(std::string& b, int64_t v) {
  b.append(reinterpret_cast<const char*>(&v), 8);
}
}  // namespace

Builder& Builder::append_double(std::string_view key, double v) {
  head(BsonType::Double, key);
  _buf.append(reinterpret_cast<const char*>(&v), 8);
  return *this;
}
Builder& Builder::append_string(std::string_view key, std::string_view v) {
  head(BsonType::String, key);
  put_i32(_buf, static_cast<int32_t>(v.size() + 1));
  _buf.append(v.data(), v.size());
  _buf.push_back('\0');
  return *this;
}
Builder& Builder::append_int32(std::string_view key, int32_t v) {
  head(BsonType::Int32, key);
  put_i32(_buf, v);
  return *this;
}
Builder& Builder::append_int64(std::string_view key, int64_t v) {
  head(BsonType::Int64, key);
  put_i64(_buf, v);
  return *this;
}
Builder& Builder::append_bool(std::string_view key, bool v) {
  head(BsonType::Bool, key);
  _buf.push_back(v ? 1 : 0);
  return *this;
}
Builder& Builder::append_null(std::string_view key) {
  head(BsonType::Null, key);
  return *this;
}
Builder& Builder::append_date(std::string_view key, int64_t ms) {
  head(BsonType::Date, key);
  put_i64(_buf, ms);
  return *this;
}
Builder& Builder::append_oid(std::string_view key, const uint8_t* oid12) {
  head(BsonType::ObjectId, key);
  _buf.append(reinterpret_cast<const char*>(oid12), 12);
  return *this;
}
Builder& Builder::append_binary(std::string_view key, uint8_t subtype, std::string_view data) {
  head(BsonType::Binary, key);
  put_i32(_buf, static_cast<int32_t>(data.size()));
  _buf.push_back(static_cast<char>(subtype));
  _buf.append(data.data(), data.size());
  return *this;
}
// Copies the bytes as they are, without checking them. The Doc must hold a complete document, not
// the zero bytes of a default-constructed one.
Builder& Builder::append_doc(std::string_view key, Doc d) {
  head(BsonType::Document, key);
  _buf.append(d.bytes());
  return *this;
}
Builder& Builder::append_array(std::string_view key, Doc d) {
  head(BsonType::Array, key);
  _buf.append(d.bytes());
  return *this;
}
Builder& Builder::append_element(std::string_view key, const Element& e) {
  head(e.type, key);
  _buf.append(e.raw_value());
  return *this;
}
Builder& Builder::open_doc(std::string_view key) {
  head(BsonType::Document, key);
  open();
  return *this;
}
Builder& Builder::open_array(std::string_view key) {
  head(BsonType::Array, key);
  open();
  return *this;
}
// Ends the innermost open document. The length covers its own 4 bytes and the terminator, so an
// empty one gets 5. Call it once per open_doc or open_array; the outermost document is left to
// finish.
Builder& Builder::close() {
  _buf.push_back('\0');
  size_t start = _stack.back();
  _stack.pop_back();
  int32_t n = static_cast<int32_t>(_buf.size() - start);
  std::memcpy(_buf.data() + start, &n, 4);
  return *this;
}

std::string Builder::finish() {
  while (!_stack.empty()) close();
  std::string out = std::move(_buf);
  // A moved-from string has no defined content, so it is cleared before a new outer document is
  // opened. The builder can then be used again.
  _buf.clear();
  open();
  return out;
}

// The view points into tmp and is valid only as long as tmp is unchanged. The longest 64-bit index
// has 20 digits, so 24 bytes are enough.
std::string_view array_key(size_t i, char (&tmp)[24]) {
  int n = std::snprintf(tmp, sizeof tmp, "%zu", i);
  return {tmp, static_cast<size_t>(n)};
}

void append_count(Builder& b, std::string_view key, int64_t n) {
  if (n <= std::numeric_limits<int32_t>::max() && n >= std::numeric_limits<int32_t>::min()) {
    b.append_int32(key, static_cast<int32_t>(n));
  } else {
    b.append_int64(key, n);
  }
}

std::string wrap_value(const Element& e, std::string_view key) {
  Builder b;
  b.append_element(key, e);
  return b.finish();
}

// The result points into wrapped, so that string must outlive it; do not pass a temporary and keep
// the Element.
Element unwrap_value(const std::string& wrapped) {
  return Doc(wrapped).first();
}

// Safe to call from several threads: the statics are initialised once and the counter is atomic.
void generate_oid(uint8_t out[12]) {
  // 4-byte seconds, 5 random bytes chosen per process, 3-byte counter.
  static const uint64_t process_random = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(sys::process_id());
  }();
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  uint32_t c = counter.fetch_add(1);
  // Seconds are stored high byte first, so comparing ids byte by byte orders them by time:
  // 0x01020304 becomes 01 02 03 04.
  out[0] = secs >> 24;
  out[1] = secs >> 16;
  out[2] = secs >> 8;
  out[3] = secs;
  for (int i = 0; i < 5; ++i) out[4 + i] = static_cast<uint8_t>(process_random >> (8 * i));
  // Only the low 24 bits of the counter are used, so this part repeats after 16777216 ids.
  out[9] = c >> 16;
  out[10] = c >> 8;
  out[11] = c;
}

}  // namespace tarnwick::dbserver
