// MongoDB's order of values, and values shown in messages.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bson.h"

namespace tarnwick::dbserver {

// ---- comparison ----

int canonical_rank(BsonType t) {
  // Types that share a rank are compared by value: the four number types with each other, and
  // String with Symbol. Eoo shares its rank with Undefined, so a missing value ties with an
  // undefined one.
  switch (t) {
    case BsonType::MinKey:
      return -1;
    case BsonType::Eoo:
    case BsonType::Undefined:
      return 0;
    case BsonType::Null:
      return 5;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      return 10;
    case BsonType::String:
    case BsonType::Symbol:
      return 15;
    case BsonType::Document:
      return 20;
    case BsonType::Array:
      return 25;
    case BsonType::Binary:
      return 30;
    case BsonType::ObjectId:
      return 35;
    case BsonType::Bool:
      return 40;
    case BsonType::Date:
      return 45;
    case BsonType::Timestamp:
      return 47;
    case BsonType::Regex:
      return 50;
    case BsonType::DbPointer:
      return 55;
    case BsonType::Code:
      return 60;
    case BsonType::CodeWScope:
      return 65;
    case BsonType::MaxKey:
      return 127;
  }
  // Reached for type bytes outside the enum, since types are cast from raw bytes.
  return 0;
}

namespace {
// Uses only <, so NaN would appear equal to everything; callers must deal with NaN beforehand.
template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Exact comparison of a double with a 64-bit integer.
int compare_double_int(double d, int64_t i) {
  if (std::isnan(d)) return -1;
  // 2^63 is one above the largest int64, so equality already means greater. -2^63 is itself an
  // int64, so the lower check is strict. Together they keep the cast below in range.
  if (d >= 9223372036854775808.0) return 1;
  if (d < -9223372036854775808.0) return -1;
  double t = std::trunc(d);
  auto ti = static_cast<int64_t>(t);
  if (ti != i) return cmp3(ti, i);
  // For d = -2.5 and i = -2 the integer parts agree, and -2.5 < -2 gives -1.
  return cmp3(d, t);  // same integer part: the fraction decides
}

// Orders by unsigned byte value, not by language rules. When one text is a prefix of the other,
// the shorter comes first: "ab" before "abc".
int compare_bytes(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return cmp3(a.size(), b.size());
}
}  // namespace

int compare_numbers(const Element& a, const Element& b) {
  bool ai = a.type == BsonType::Int32 || a.type == BsonType::Int64;
  bool bi = b.type == BsonType::Int32 || b.type == BsonType::Int64;
  if (ai && bi) return cmp3(a.as_int64(), b.as_int64());
  // The helper takes the double first, so the operands are swapped and the sign is turned back. A
  // NaN on the right thus yields 1, keeping it below the integer.
  if (ai) return -compare_double_int(b.as_double(), a.as_int64());
  if (bi) return compare_double_int(a.as_double(), b.as_int64());
  double x = a.as_double(), y = b.as_double();
  // Two NaNs count as equal, which gives sorting a consistent order.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : -1) : 1;
  return cmp3(x, y);
}

int compare_values(const Element& a, const Element& b) {
  int ra = canonical_rank(a.type), rb = canonical_rank(b.type);
  // After this check both types share a rank, so switching on a.type alone is enough and b can be
  // read in the same way.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type) {
    case BsonType::MinKey:
    case BsonType::MaxKey:
    case BsonType::Null:
    case BsonType::Undefined:
    case BsonType::Eoo:
      return 0;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      return compare_numbers(a, b);
    case BsonType::String:
    case BsonType::Symbol:
    case BsonType::Code:
      return compare_bytes(a.str(), b.str());
    case BsonType::Document:
      return compare_docs(a.doc(), b.doc(), true);
    case BsonType::Array:
      // Element names in an array are just positions, so they are ignored.
      return compare_docs(a.doc(), b.doc(), false);
    case BsonType::Binary: {
      int32_t la = read_i32(a.value), lb = read_i32(b.value);
      // Length decides first, then the subtype byte, then the content: a 2-byte value sorts before
      // any 3-byte value.
      if (la != lb) return cmp3(la, lb);
      if (a.value[4] != b.value[4]) return cmp3(a.value[4], b.value[4]);
      return compare_bytes(a.raw_value().substr(5), b.raw_value().substr(5));
    }
    case BsonType::ObjectId:
      return compare_bytes(a.raw_value(), b.raw_value());
    case BsonType::Bool:
      return cmp3(a.value[0], b.value[0]);
    case BsonType::Date:
      return cmp3(a.date(), b.date());
    case BsonType::Timestamp: {
      // On a little-endian host the seconds are the upper half and the increment the lower half,
      // so one unsigned comparison orders by time first and increment second.
      uint64_t x, y;
      std::memcpy(&x, a.value, 8);
      std::memcpy(&y, b.value, 8);
      return cmp3(x, y);
    }
    case BsonType::Regex: {
      int c = compare_bytes(a.regex_pattern(), b.regex_pattern());
      return c != 0 ? c : compare_bytes(a.regex_options(), b.regex_options());
    }
    default:
      // Handles the remaining types by their stored bytes, length prefixes included. The result is
      // a consistent order in which only identical bytes are equal.
      return compare_bytes(a.raw_value(), b.raw_value());
  }
}

// Walks both documents in step and stops at the first difference. The type rank comes before the
// name, so { b: 1 } sorts before { a: "x" }. Field order matters: { a: 1, b: 2 } and { b: 2, a: 1
// } are not equal.
int compare_docs(Doc a, Doc b, bool compare_names) {
  auto ia = a.begin(), ea = a.end();
  auto ib = b.begin(), eb = b.end();
  for (; ia != ea && ib != eb; ++ia, ++ib) {
    int ra = canonical_rank(ia->type), rb = canonical_rank(ib->type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (compare_names) {
      int c = compare_bytes(ia->key, ib->key);
      if (c != 0) return c;
    }
    int c = compare_values(*ia, *ib);
    if (c != 0) return c;
  }
  // All shared positions were equal, so the document with elements left over is the greater one.
  if (ia != ea) return 1;
  if (ib != eb) return -1;
  return 0;
}

bool values_equal(const Element& a, const Element& b) {
  // Equality follows the sort order, not the stored type: int32 1, int64 1 and double 1.0 are all
  // equal.
  return compare_values(a, b) == 0;
}

// ---- display ----

namespace {
void display_into(std::string& out, const Element& e);

// Calls display_into for each element, which calls back here for nested values, so { a: [1, 2] }
// becomes { a: [ 1, 2 ] }. The recursion is as deep as the data.
void display_doc_into(std::string& out, Doc d, bool is_array) {
  if (d.empty()) {
    out += is_array ? "[]" : "{}";
    return;
  }
  out += is_array ? "[ " : "{ ";
  bool first = true;
  for (const Element& e : d) {
    if (!first) out += ", ";
    first = false;
    if (!is_array) {
      out.append(e.key);
      out += ": ";
    }
    display_into(out, e);
  }
  out += is_array ? " ]" : " }";
}

void display_into(std::string& out, const Element& e) {
  char tmp[64];
  switch (e.type) {
    case BsonType::Double: {
      double d = e.as_double();
      // Whole doubles keep one decimal to tell them from integers: 5.0 shows as 5.0 and int32 5 as
      // 5. The bound keeps the text short enough for tmp; NaN and infinity take the other branch.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        std::snprintf(tmp, sizeof tmp, "%.1f", d);
      } else {
        // 17 significant digits identify a double exactly, at the price of output such as
        // 0.10000000000000001 for 0.1.
        std::snprintf(tmp, sizeof tmp, "%.17g", d);
      }
      out += tmp;
      break;
    }
    case BsonType::Int32:
    case BsonType::Int64:
      out += std::to_string(e.as_int64());
      break;
    case BsonType::Decimal128:
      std::snprintf(tmp, sizeof tmp, "%.17g", e.as_double());
      out += tmp;
      break;
    case BsonType::String:
    case BsonType::Symbol:
    case BsonType::Code:
      out += '"';
      // The text is added without escaping, so a quote inside it appears as is. The output is for
      // people to read, not for parsing back.
      out.append(e.str());
      out += '"';
      break;
    case BsonType::Document:
      display_doc_into(out, e.doc(), false);
      break;
    case BsonType::Array:
      display_doc_into(out, e.doc(), true);
      break;
    case BsonType::ObjectId:
      out += "ObjectId('";
      for (size_t i = 0; i < 12; ++i) {
        std::snprintf(tmp, sizeof tmp, "%02x", e.value[i]);
        out += tmp;
      }
      out += "')";
      break;
    case BsonType::Bool:
      out += e.boolean() ? "true" : "false";
      break;
    case BsonType::Date:
      out += "new Date(" + std::to_string(e.date()) + ")";
      break;
    case BsonType::Null:
      out += "null";
      break;
    case BsonType::Undefined:
      out += "undefined";
      break;
    case BsonType::Regex:
      out += "/";
      out.append(e.regex_pattern());
      out += "/";
      out.append(e.regex_options());
      break;
    case BsonType::Binary:
      out += "BinData(" + std::to_string(e.value[4]) + ", " + std::to_string(read_i32(e.value)) + " bytes)";
      break;
    case BsonType::Timestamp: {
      // The increment is stored first and the time second, but the time is shown first.
      uint32_t inc, t;
      std::memcpy(&inc, e.value, 4);
      std::memcpy(&t, e.value + 4, 4);
      out += "Timestamp(" + std::to_string(t) + ", " + std::to_string(inc) + ")";
      break;
    }
    case BsonType::MinKey:
      out += "MinKey";
      break;
    case BsonType::MaxKey:
      out += "MaxKey";
      break;
    default:
      out += "?";
  }
}
}  // namespace

std::string to_display(const Element& e) {
  std::string s;
  display_into(s, e);
  return s;
}

std::string to_display(Doc d, bool is_array) {
  std::string s;
  display_doc_into(s, d, is_array);
  return s;
}

}  // namespace tarnwick::dbserver
