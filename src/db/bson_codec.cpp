/*
 * Converts between JSON values and BSON documents in both directions, each by recursion. For
 * writing, to_bson goes through append_document and append_json, which call each other for nested
 * objects; for reading, from_bson goes through document_of and value_of in the same way. BSON
 * types that JSON lacks travel as single-key objects such as {"$date": ...}, and the make, is and
 * of helpers build, recognise and unpack the date and binary forms.
 */
#include "db/bson_codec.h"

#include <QByteArray>
#include <QTimeZone>

#include <limits>
#include <stdexcept>

namespace tarnwick {

namespace {

// Requires exactly one key, so {"$date": 1, "x": 2} is stored as an ordinary subdocument.
bool is_special(const Json& v, const char* key) {
  return v.is_object() && v.size() == 1 && v.contains(key);
}

void append_document(bson_t* target, const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) append_json(target, it.key().c_str(), it.value());
}

// Declared ahead because document_of and value_of call each other.
Json value_of(const bson_iter_t* it);

Json document_of(const uint8_t* data, uint32_t len, bool array) {
  bson_t child;
  // This wraps the bytes without copying, so child needs no bson_destroy, but data must stay alive
  // until the loop is done.
  if (!bson_init_static(&child, data, len)) throw std::runtime_error("invalid BSON");
  bson_iter_t it;
  if (!bson_iter_init(&it, &child)) throw std::runtime_error("invalid BSON");
  Json out = array ? Json::array() : Json::object();
  // Array elements are taken in stored order and their keys are dropped. In a document a repeated
  // key keeps its first position and takes the last value.
  while (bson_iter_next(&it)) {
    if (array)
      out.push_back(value_of(&it));
    else
      out[bson_iter_key(&it)] = value_of(&it);
  }
  return out;
}

Json value_of(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // The explicit length keeps text after an embedded zero byte, which a plain C string would
      // cut off.
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (bson_iter_type(it) == BSON_TYPE_ARRAY) {
        bson_iter_array(it, &len, &data);
        return document_of(data, len, true);
      }
      bson_iter_document(it, &len, &data);
      return document_of(data, len, false);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &sub, &len, &data);
      Json b = make_binary(std::string(reinterpret_cast<const char*>(data), len));
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(sub));
      // make_binary fills in subtype "00", so the real one is written over it as two hex digits:
      // subtype 4 becomes "04".
      b["$binary"]["subType"] = hex;
      return b;
    }
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminator.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return Json{{"$oid", hex}};
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME:
      return Json{{"$date", bson_iter_date_time(it)}};
    // JSON has only one empty value, so undefined is read as null and would be written back as
    // null.
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return nullptr;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      return Json{{"$regularExpression", {{"pattern", pattern}, {"options", options ? options : ""}}}};
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    // The width is not remembered. An int64 holding 5 is written back by append_json as an int32,
    // because that side chooses by value alone.
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return Json{{"$timestamp", {{"t", t}, {"i", i}}}};
    }
    // Carried as text, since a double could not hold all the decimal digits.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char s[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, s);
      return Json{{"$numberDecimal", s}};
    }
    // Types without a JSON form here, such as the min and max keys, are read as null instead of
    // failing the whole document.
    default:
      return nullptr;
  }
}

}  // namespace

// Appends one value under key, where the length -1 tells libbson to measure the key itself.
// Objects and arrays recurse into a child that shares the target's buffer, so the target must not
// be touched until the child is ended.
void append_json(bson_t* target, const char* key, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      bson_append_null(target, key, -1);
      break;
    case Json::value_t::boolean:
      bson_append_bool(target, key, -1, v.get<bool>());
      break;
    case Json::value_t::number_integer: {
      auto n = v.get<std::int64_t>();
      // Both limits are inclusive: 2147483647 is stored as int32 and 2147483648 as int64.
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
        bson_append_int32(target, key, -1, static_cast<int32_t>(n));
      else
        bson_append_int64(target, key, -1, n);
      break;
    }
    // The JSON parser reports non-negative literals as unsigned, so this branch repeats the
    // thresholds of the signed one. Values above the int64 maximum have no BSON integer type and
    // become a double, which rounds them.
    case Json::value_t::number_unsigned: {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
        bson_append_int32(target, key, -1, static_cast<int32_t>(n));
      else if (n <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()))
        bson_append_int64(target, key, -1, static_cast<int64_t>(n));
      else
        bson_append_double(target, key, -1, static_cast<double>(n));
      break;
    }
    case Json::value_t::number_float:
      bson_append_double(target, key, -1, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      bson_append_utf8(target, key, -1, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Json::value_t::array: {
      bson_t child;
      bson_append_array_begin(target, key, -1, &child);
      std::size_t i = 0;
      for (const auto& item : v) {
        // BSON arrays are documents keyed "0", "1", "2" in order, so the index is turned into
        // text.
        std::string index = std::to_string(i++);
        append_json(&child, index.c_str(), item);
      }
      bson_append_array_end(target, &child);
      break;
    }
    case Json::value_t::object: {
      // The special forms are tested before the general case. An object that only resembles one,
      // such as {"$date": "today"}, fails is_date and is stored as a plain subdocument.
      if (is_date(v)) {
        bson_append_date_time(target, key, -1, v["$date"].get<int64_t>());
      } else if (is_special(v, "$oid") && v["$oid"].is_string()) {
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, v["$oid"].get<std::string>().c_str());
        bson_append_oid(target, key, -1, &oid);
      } else if (is_binary(v)) {
        std::string bytes = binary_of(v);
        // The subtype is read as hex, so "80" gives 128, and a missing one counts as "00". Text
        // that is not hex makes stoi throw.
        int sub = std::stoi(v["$binary"].value("subType", std::string("00")), nullptr, 16);
        bson_append_binary(target, key, -1, static_cast<bson_subtype_t>(sub),
                           reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
      } else if (is_special(v, "$regularExpression")) {
        const auto& r = v["$regularExpression"];
        bson_append_regex(target, key, -1, r.value("pattern", std::string()).c_str(),
                          r.value("options", std::string()).c_str());
      } else {
        bson_t child;
        bson_append_document_begin(target, key, -1, &child);
        append_document(&child, v);
        bson_append_document_end(target, &child);
      }
      break;
    }
    case Json::value_t::binary:
      bson_append_binary(target, key, -1, BSON_SUBTYPE_BINARY, v.get_binary().data(),
                         static_cast<uint32_t>(v.get_binary().size()));
      break;
  }
}

BsonPtr to_bson(const Json& document) {
  if (!document.is_object()) throw std::invalid_argument("a BSON document must be a JSON object");
  // out owns the document before anything is appended, so an exception from append_json still
  // frees it.
  BsonPtr out(bson_new());
  append_document(out.get(), document);
  return out;
}

// Needs a non-null document. The result holds copies, so the document may be destroyed afterwards.
Json from_bson(const bson_t* document) {
  return document_of(bson_get_data(document), document->len, false);
}

// Stores only the instant and not its time zone: 01:00 at UTC+1 on 1 January 1970 becomes 0, and
// date_of returns it as 00:00 UTC.
Json make_date(const QDateTime& instant) {
  return Json{{"$date", instant.toMSecsSinceEpoch()}};
}

// Signed and unsigned integers both pass, while a fraction such as 1.5 does not.
bool is_date(const Json& v) {
  return is_special(v, "$date") && v["$date"].is_number_integer();
}

QDateTime date_of(const Json& v) {
  if (!is_date(v)) throw std::invalid_argument("not a date value");
  return QDateTime::fromMSecsSinceEpoch(v["$date"].get<int64_t>(), QTimeZone::utc());
}

Json make_binary(const std::string& bytes) {
  QByteArray b64 = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
  return Json{{"$binary", {{"base64", b64.toStdString()}, {"subType", "00"}}}};
}

// subType is optional here, which matches the default append_json uses for it.
bool is_binary(const Json& v) {
  return is_special(v, "$binary") && v["$binary"].is_object() && v["$binary"].contains("base64");
}

// Call this only once is_binary(v) holds, because indexing a const value by a missing key is
// undefined. The subtype is not part of the result.
std::string binary_of(const Json& v) {
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(v["$binary"]["base64"].get<std::string>()));
  return raw.toStdString();
}

}  // namespace tarnwick
