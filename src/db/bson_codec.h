// JSON <-> BSON for the database layer: the archive is handled as JSON everywhere else, and ids keep
// their 64 bits on the way through.
#pragma once

#include <bson/bson.h>

#include <QDateTime>

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

using Json = nlohmann::ordered_json;

// Owns one heap bson_t (bson_t carries alignment attributes, so it cannot sit in a std::unique_ptr).
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* doc) : _doc(doc) {}
  BsonPtr(BsonPtr&& other) noexcept : _doc(other._doc) { other._doc = nullptr; }
  BsonPtr& operator=(BsonPtr&& other) noexcept {
    if (this != &other) {
      reset();
      _doc = other._doc;
      other._doc = nullptr;
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }

  bson_t* get() const { return _doc; }
  void reset() {
    if (_doc) bson_destroy(_doc);
    _doc = nullptr;
  }

 private:
  bson_t* _doc = nullptr;
};

// JSON <-> BSON. Whole numbers that fit 32 bits become int32, larger ones int64 (ids keep their 64 bits).
// Special single-key objects stand for BSON types without a JSON form:
//   {"$date": <milliseconds since the epoch>}           a UTC date
//   {"$oid": "<24 hex digits>"}                          an ObjectId
//   {"$binary": {"base64": "...", "subType": "00"}}      binary data
//   {"$regularExpression": {"pattern": "...", "options": "..."}}  a BSON regex
BsonPtr to_bson(const Json& document);
void append_json(bson_t* target, const char* key, const Json& value);
Json from_bson(const bson_t* document);

Json make_date(const QDateTime& instant);
bool is_date(const Json& value);
// The UTC instant of a {"$date": ms} value.
QDateTime date_of(const Json& value);

Json make_binary(const std::string& bytes);
bool is_binary(const Json& value);
std::string binary_of(const Json& value);

}  // namespace tarnwick
