// A small BSON reader and writer. Documents travel as raw bytes; a Doc is a non-owning view over a
// buffer that has been validated once (validate()), so iteration trusts the lengths it reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dbserver {

enum class BsonType : uint8_t {
  Eoo = 0x00,
  Double = 0x01,
  String = 0x02,
  Document = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Bool = 0x08,
  Date = 0x09,
  Null = 0x0A,
  Regex = 0x0B,
  DbPointer = 0x0C,
  Code = 0x0D,
  Symbol = 0x0E,
  CodeWScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MaxKey = 0x7F,
  MinKey = 0xFF,
};

inline int32_t read_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline int64_t read_i64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline double read_f64(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

class Doc;

// One element of a document: its type, its name and a view of its value bytes.
struct Element {
  BsonType type = BsonType::Eoo;
  std::string_view key;
  const uint8_t* value = nullptr;
  size_t size = 0;

  bool eoo() const { return type == BsonType::Eoo; }
  explicit operator bool() const { return !eoo(); }
  bool is_number() const {
    return type == BsonType::Double || type == BsonType::Int32 || type == BsonType::Int64 ||
           type == BsonType::Decimal128;
  }
  bool is_doc_or_array() const { return type == BsonType::Document || type == BsonType::Array; }
  bool is_nullish() const { return type == BsonType::Null || type == BsonType::Undefined; }

  double as_double() const;      // any number; 0 for others
  int64_t as_int64() const;      // any number, truncated; 0 for others
  bool truthy() const;           // numbers non-zero, booleans, everything else but null/undefined is true
  std::string_view str() const;  // String, Symbol, Code
  Doc doc() const;               // Document or Array
  bool boolean() const { return value[0] != 0; }
  int64_t date() const { return read_i64(value); }
  int32_t i32() const { return read_i32(value); }
  int64_t i64() const { return read_i64(value); }
  std::string_view regex_pattern() const;
  std::string_view regex_options() const;
  std::string_view raw_value() const { return {reinterpret_cast<const char*>(value), size}; }
};

// Size of the value of an element of type t that starts at p, with at most avail bytes; 0 when it does
// not fit (or the type is unknown). Used by validation; iteration of validated data uses the same code.
size_t value_size(BsonType t, const uint8_t* p, size_t avail, bool* ok);

class Doc {
 public:
  Doc() = default;
  Doc(const uint8_t* data, size_t len) : _data(data), _len(len) {}
  explicit Doc(std::string_view bytes) : _data(reinterpret_cast<const uint8_t*>(bytes.data())), _len(bytes.size()) {}

  const uint8_t* data() const { return _data; }
  size_t size() const { return _len; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(_data), _len}; }
  bool empty() const { return _len <= 5; }

  class iterator {
   public:
    iterator(const uint8_t* p, const uint8_t* end) : _p(p), _end(end) { load(); }
    const Element& operator*() const { return _el; }
    const Element* operator->() const { return &_el; }
    iterator& operator++() {
      _p = _el.value + _el.size;
      load();
      return *this;
    }
    bool operator!=(const iterator& o) const { return _p != o._p; }
    bool operator==(const iterator& o) const { return _p == o._p; }

   private:
    void load();
    const uint8_t* _p;
    const uint8_t* _end;
    Element _el;
  };

  iterator begin() const;
  iterator end() const;
  Element get(std::string_view key) const;
  Element first() const;
  size_t count() const;

 private:
  const uint8_t* _data = nullptr;
  size_t _len = 0;
};

// Checks that bytes hold exactly one well-formed document (nested depth limited).
bool validate(const uint8_t* data, size_t len, std::string* why = nullptr);
inline bool validate(std::string_view bytes, std::string* why = nullptr) {
  return validate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), why);
}

// Appends elements to a growing buffer; nested documents and arrays are opened and closed in place.
class Builder {
 public:
  Builder() { open(); }

  Builder& append_double(std::string_view key, double v);
  Builder& append_string(std::string_view key, std::string_view v);
  Builder& append_int32(std::string_view key, int32_t v);
  Builder& append_int64(std::string_view key, int64_t v);
  Builder& append_bool(std::string_view key, bool v);
  Builder& append_null(std::string_view key);
  Builder& append_date(std::string_view key, int64_t ms);
  Builder& append_oid(std::string_view key, const uint8_t* oid12);
  Builder& append_binary(std::string_view key, uint8_t subtype, std::string_view data);
  Builder& append_doc(std::string_view key, Doc d);
  Builder& append_array(std::string_view key, Doc d);
  // Copies the value of e under a new name.
  Builder& append_element(std::string_view key, const Element& e);
  Builder& append_element(const Element& e) { return append_element(e.key, e); }

  Builder& open_doc(std::string_view key);
  Builder& open_array(std::string_view key);
  Builder& close();

  void reserve(size_t n) { _buf.reserve(n); }
  // The finished document (every opened document must have been closed).
  std::string finish();
  size_t size() const { return _buf.size(); }

 private:
  void open();
  void head(BsonType t, std::string_view key);
  std::string _buf;
  std::vector<size_t> _stack;
};

// Array element names "0", "1", ... without allocation for the common small indexes.
std::string_view array_key(size_t i, char (&tmp)[24]);

// MongoDB's order of types for comparisons and sorting.
int canonical_rank(BsonType t);
// Compares two values in MongoDB's order (type bracket first, then value); numbers compare across widths.
int compare_values(const Element& a, const Element& b);
// Compares two documents element by element (type, name, value), as MongoDB does.
int compare_docs(Doc a, Doc b, bool compare_names = true);
// Numbers of any width compared exactly; NaN sorts below every other number.
int compare_numbers(const Element& a, const Element& b);
bool values_equal(const Element& a, const Element& b);

// Renders a value the way the server's messages show it: { topic_id: 5 }, "text", new Date(...).
std::string to_display(const Element& e);
std::string to_display(Doc d, bool is_array = false);

// Wraps a single value as a one-element document { "": value } and reads it back.
std::string wrap_value(const Element& e, std::string_view key = "");
// n as an int32 when it fits, else an int64 (as servers report counts and sizes).
void append_count(Builder& b, std::string_view key, int64_t n);
Element unwrap_value(const std::string& wrapped);

void generate_oid(uint8_t out[12]);

}  // namespace tarnwick::dbserver
