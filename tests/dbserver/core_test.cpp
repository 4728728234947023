// The server's core run in process: key encoding and value order, aggregation expressions, update
// operators and the matcher's edge cases, each from a table of cases written as extended JSON.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bson.h"
#include "errors.h"
#include "expressions.h"
#include "keystring.h"
#include "matcher.h"
#include "update.h"

namespace tarnwick::dbserver {
namespace {

// BSON bytes of an extended JSON document.
std::string bson_of(const std::string& json) {
  // On failure bson_new_from_json returns null and fills err. On success it returns a heap
  // document that this function owns and must destroy.
  bson_error_t err;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  // A typo in a case table ends the test with the offending JSON in the message. Nothing was
  // allocated on this path, so there is nothing to free.
  if (!b) throw std::runtime_error("bad test JSON " + json + ": " + err.message);
  // The length is passed explicitly because BSON holds zero bytes, at which a plain C string copy
  // would stop. The copy also has to be made before bson_destroy releases the buffer.
  std::string out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

// Canonical extended JSON of BSON bytes (types visible), for comparisons and messages.
std::string json_of(const std::string& bytes) {
  // A read-only view over the caller's bytes. It owns no memory, so it needs no bson_destroy, but
  // bytes must outlive it.
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return "<invalid BSON>";
  char* j = bson_as_canonical_extended_json(&b, nullptr);
  std::string out(j);
  // The JSON text is a separate allocation by libbson, so it goes back through bson_free once it
  // is copied.
  bson_free(j);
  return out;
}

// The value v of {"v": ...}.
Element value_of(const std::string& doc_bytes) {
  return Doc(doc_bytes).get("v");
}

// The error code a call throws, or 0.
template <typename F>
int error_code(F&& f) {
  // Only CommandError is turned into a code. Any other exception passes through and fails the
  // calling test, so a crash-like error cannot pass for an expected refusal. Since 0 stands for
  // success, the tables leave error at 0 for cases that must work.
  try {
    f();
  } catch (const CommandError& e) {
    return e.code();
  }
  return 0;
}

// ---- key encoding and value order ----

// Values in ascending order; values on one row are equal. The rows follow MongoDB's order of types:
// MinKey, null, numbers, strings, objects, arrays, binary, ObjectId, booleans, dates, timestamps, regular
// expressions, MaxKey. NaN comes before every other number.
const std::vector<std::vector<const char*>> kOrderedValues = {
    {R"({"$minKey": 1})"},
    {"null"},
    {R"({"$numberDouble": "NaN"})"},
    {R"({"$numberDouble": "-Infinity"})"},
    {"-1e300"},
    {R"({"$numberLong": "-9007199254740993"})"},
    {"-5.5"},
    {"-5", R"({"$numberLong": "-5"})", "-5.0"},
    {"0", R"({"$numberLong": "0"})", "0.0", "-0.0"},
    {"0.5"},
    {"5", R"({"$numberLong": "5"})", "5.0"},
    {"2147483648.0", R"({"$numberLong": "2147483648"})"},
    {R"({"$numberLong": "9007199254740992"})", "9007199254740992.0"},
    {R"({"$numberLong": "9007199254740993"})"},
    {R"({"$numberLong": "9223372036854775807"})"},
    {"1e300"},
    {R"({"$numberDouble": "Infinity"})"},
    {R"("")"},
    {R"("A")"},
    {R"("a")"},
    {R"("a\u0000b")"},
    {R"("ab")"},
    {R"("b")"},
    {R"("中")"},
    {"{}"},
    {R"({"a": 1})", R"({"a": 1.0})"},
    {R"({"a": 2})"},
    {R"({"b": 1})"},
    {"[]"},
    {"[1]", "[1.0]"},
    {"[1, 2]"},
    {"[2]"},
    {R"({"$binary": {"base64": "", "subType": "00"}})"},
    {R"({"$binary": {"base64": "AQ==", "subType": "00"}})"},
    {R"({"$binary": {"base64": "AA==", "subType": "05"}})"},
    {R"({"$binary": {"base64": "AQI=", "subType": "00"}})"},
    {R"({"$oid": "000000000000000000000000"})"},
    {R"({"$oid": "ffffffffffffffffffffffff"})"},
    {"false"},
    {"true"},
    {R"({"$date": {"$numberLong": "-1"}})"},
    {R"({"$date": {"$numberLong": "0"}})"},
    {R"({"$date": {"$numberLong": "1700000000000"}})"},
    {R"({"$timestamp": {"t": 1, "i": 1}})"},
    {R"({"$timestamp": {"t": 1, "i": 2}})"},
    {R"({"$regularExpression": {"pattern": "a", "options": ""}})"},
    {R"({"$maxKey": 1})"},
};

// Encodes each value of kOrderedValues once, then compares all ordered pairs in two ways, by value
// and by key bytes, against the order of their rows. Close rows matter most: the longs
// 9007199254740992 and 9007199254740993 become equal if converted to double, so a comparison
// through double would fail here.
TEST(KeyOrder, ByteOrderOfKeysIsValueOrder) {
  struct Value {
    std::string doc;
    std::string key;
    // Index into kOrderedValues, the only source of the expected order. Values with the same index
    // must compare equal.
    size_t row;
  };
  std::vector<Value> values;
  for (size_t row = 0; row < kOrderedValues.size(); ++row) {
    for (const char* v : kOrderedValues[row]) {
      // The row text is wrapped into a document because BSON has no bare top-level values. The
      // spelling picks the type: 5 is parsed as a 32-bit integer and 5.0 as a double.
      std::string doc = bson_of(std::string(R"({"v": )") + v + "}");
      values.push_back({doc, encode_key(value_of(doc)), row});
    }
  }
  for (const Value& a : values) {
    // The inner loop also starts from the beginning, so a pair is tried in both directions and a
    // value is compared with itself. An order that is not symmetric, or a value unequal to itself,
    // shows up.
    for (const Value& b : values) {
      // For example -5.5 (row 6) against -5 (row 7) wants -1, while -5 against -5.0, both in row
      // 7, wants 0.
      int want = a.row < b.row ? -1 : a.row > b.row ? 1 : 0;
      int by_value = compare_values(value_of(a.doc), value_of(b.doc));
      // std::string compares bytes as unsigned, and a string that is a prefix of another comes
      // first. The keys have to give the value order under just this rule.
      int by_key = a.key.compare(b.key);
      // A comparison may return any negative or positive number, so only the signs are compared
      // with want.
      auto sign = [](int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; };
      EXPECT_EQ(sign(by_value), want) << json_of(a.doc) << " vs " << json_of(b.doc);
      EXPECT_EQ(sign(by_key), want) << "keys of " << json_of(a.doc) << " vs " << json_of(b.doc);
    }
  }
}

TEST(KeyOrder, MissingEncodesAsNullAndDescendingKeysInvert) {
  std::string null_doc = bson_of(R"({"v": null})");
  // A default-constructed Element stands for a field that is not there. It has to share its key
  // with an explicit null, and null_key() has to give those same bytes.
  EXPECT_EQ(encode_key(Element{}), encode_key(value_of(null_doc)));
  EXPECT_EQ(null_key(), encode_key(value_of(null_doc)));
  // Inverted keys sort in reverse, including a key that is a prefix of the other's bytes.
  std::string a = encode_key(value_of(bson_of(R"({"v": "a"})")));
  std::string ab = encode_key(value_of(bson_of(R"({"v": "ab"})")));
  // The precondition of the reversed check below, hence ASSERT: without this order before
  // inversion, the order after it would prove nothing.
  ASSERT_LT(a, ab);
  // invert_key changes the string in place, so from here on a and ab hold the descending keys.
  invert_key(a);
  invert_key(ab);
  // Byte order puts a bare prefix first, so this holds only if the inverted key of "a" is not a
  // prefix of the inverted key of "ab".
  EXPECT_GT(a, ab);
}

// ---- expressions ----

TEST(Expressions, EvaluateLikeMongoDB) {
  struct Case {
    const char* expr;
    const char* doc;
    std::optional<const char*> result;  // the value, or nullopt when missing
    // When this is not 0 the result is never looked at, so those rows leave it as {}.
    int error = 0;
  };
  // The document shared by the cases. Its date t is 2000 ms, so adding 500 gives the date 2500,
  // while subtracting the date 500 gives the long 1500, a plain number of milliseconds.
  const char* d =
      R"({"s": "b", "n": 7, "arr": [1, 2, 3], "a": [{"b": 1}, {"b": 2}], "t": {"$date": {"$numberLong": "2000"}}})";
  const Case cases[] = {
      {R"({"$add": [1, 2]})", d, "3"},
      {R"({"$add": [1, 2.5]})", d, "3.5"},
      {R"({"$add": ["$missing", 1]})", d, "null"},
      {R"({"$add": ["$t", 500]})", d, R"({"$date": {"$numberLong": "2500"}})"},
      {R"({"$subtract": ["$t", {"$date": {"$numberLong": "500"}}]})", d, R"({"$numberLong": "1500"})"},
      {R"({"$subtract": [10, 2.5]})", d, "7.5"},
      {R"({"$multiply": ["$n", 2]})", d, "14"},
      {R"({"$divide": [1, 4]})", d, "0.25"},
      {R"({"$divide": [1, 0]})", d, {}, kBadValue},
      {R"({"$add": ["x", 1]})", d, {}, kAddNeedsNumbers},
      {R"({"$concat": ["a", "$s"]})", d, R"("ab")"},
      {R"({"$concat": ["a", null]})", d, "null"},
      {R"({"$concat": ["a", 1]})", d, {}, kConcatNeedsStrings},
      {R"({"$toUpper": "$s"})", d, R"("B")"},
      {R"({"$toLower": null})", d, R"("")"},
      {R"({"$toString": "$n"})", d, R"("7")"},
      {R"({"$size": "$arr"})", d, "3"},
      {R"({"$size": "$missing"})", d, {}, kSizeNeedsArray},
      {R"({"$isArray": "$arr"})", d, "true"},
      {R"({"$cond": [{"$gt": ["$n", 5]}, "big", "small"]})", d, R"("big")"},
      {R"({"$cond": [{"$lt": ["$n", 5]}, "big", "small"]})", d, R"("small")"},
      // Only the branch taken is evaluated.
      {R"({"$cond": [true, 1, {"$divide": [1, 0]}]})", d, "1"},
      {R"({"$ifNull": ["$missing", null, "dflt"]})", d, R"("dflt")"},
      {R"({"$eq": [5, 5.0]})", d, "true"},
      {R"({"$eq": ["$missing", null]})", d, "true"},
      {R"({"$ne": [1, "1"]})", d, "true"},
      {R"({"$gt": ["a", 1]})", d, "true"},
      {R"({"$cmp": ["a", "b"]})", d, "-1"},
      {R"({"$in": [2, "$arr"]})", d, "true"},
      {R"({"$in": [2, "x"]})", d, {}, kInNeedsArray},
      {R"({"$arrayElemAt": ["$arr", -1]})", d, "3"},
      {R"({"$arrayElemAt": ["$arr", 5]})", d, std::nullopt},
      {R"({"$first": "$arr"})", d, "1"},
      {R"({"$last": "$arr"})", d, "3"},
      {R"({"$and": [1, "$missing"]})", d, "false"},
      {R"({"$or": [0, "$n"]})", d, "true"},
      {R"({"$not": [0]})", d, "true"},
      {R"("$a.b")", d, "[1, 2]"},
      {R"("$$CURRENT.s")", d, R"("b")"},
      {R"("$missing")", d, std::nullopt},
      {R"({"$literal": "$notapath"})", d, R"("$notapath")"},
      {R"({"x": "$n", "y": [1, "$missing"]})", d, R"({"x": 7, "y": [1, null]})"},
      {R"({"$bogus": 1})", d, {}, kInvalidPipelineOperator},
      {R"({"$toLower": ["a", "b"]})", d, {}, kExpressionArity},
      {R"({"$subtract": [1]})", d, {}, kExpressionArity},
      {R"({"$add": 1, "$multiply": 2})", d, {}, kExpressionFieldCount},
      {R"("$$nope")", d, {}, kUndefinedVariable},
  };
  for (const Case& c : cases) {
    // The assertions below do not name the expression themselves, so the trace adds it to their
    // messages.
    SCOPED_TRACE(c.expr);
    std::string spec = bson_of(std::string(R"({"v": )") + c.expr + "}");
    std::string doc = bson_of(c.doc);
    // Filled only when the lambda runs to its end; it stays empty if parsing or evaluation throws.
    std::optional<Value> got;
    // Parsing and evaluation share one lambda, so a case's error may come from either step.
    int code = error_code([&] { got = parse_expr(value_of(spec))->eval(Doc(doc)); });
    ASSERT_EQ(code, c.error);
    // An expected error leaves got empty, so the checks below, which dereference it, must not be
    // reached.
    if (c.error) continue;
    // Missing and null are different results: "$missing" alone yields no value, while $add over it
    // yields null.
    if (!c.result) {
      EXPECT_TRUE(got->missing()) << json_of(got->wrapped);
      continue;
    }
    ASSERT_FALSE(got->missing());
    // The expected value is wrapped under the field name that got->wrapped uses, because whole
    // documents are compared, names included.
    std::string want = bson_of(std::string(R"({"": )") + *c.result + "}");
    // Canonical JSON shows the number type, so this is stricter than compare_values: a double 3.0
    // would not pass for the integer 3 wanted from $add of 1 and 2.
    EXPECT_EQ(json_of(got->wrapped), json_of(want));
  }
}

// ---- update operators ----

TEST(UpdateOperators, ApplyLikeMongoDB) {
  struct Case {
    const char* doc;
    const char* update;
    const char* result;  // nullptr when the update fails with error
    int error = 0;
  };
  // Some rows pin side effects. Setting arr.2 on a one-element array fills the gap with null,
  // $addToSet of 2.0 finds the integer 2 already there, and a replacement without _id keeps the
  // old one.
  const Case cases[] = {
      {R"({"_id": 1, "a": 1})", R"({"$set": {"a": 2}})", R"({"_id": 1, "a": 2})"},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"b.c": 1}})", R"({"_id": 1, "a": 1, "b": {"c": 1}})"},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$set": {"arr.1": 9}})", R"({"_id": 1, "arr": [1, 9]})"},
      {R"({"_id": 1, "arr": [1]})", R"({"$set": {"arr.2": 9}})", R"({"_id": 1, "arr": [1, null, 9]})"},
      {R"({"_id": 1, "a": 1})", R"({"$inc": {"a": 1.5}})", R"({"_id": 1, "a": 2.5})"},
      {R"({"_id": 1, "a": 1})", R"({"$inc": {"n": 2}})", R"({"_id": 1, "a": 1, "n": 2})"},
      {R"({"_id": 1, "a": 2})", R"({"$mul": {"a": 3}})", R"({"_id": 1, "a": 6})"},
      {R"({"_id": 1, "a": 2})", R"({"$min": {"a": 0}})", R"({"_id": 1, "a": 0})"},
      {R"({"_id": 1, "a": 2})", R"({"$max": {"a": 0}})", R"({"_id": 1, "a": 2})"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": ""}})", R"({"_id": 1, "b": 2})"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"$rename": {"a": "z"}})", R"({"_id": 1, "b": 2, "z": 1})"},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$push": {"arr": 3}})", R"({"_id": 1, "arr": [1, 2, 3]})"},
      {R"({"_id": 1})", R"({"$push": {"arr": {"$each": [3, 4]}}})", R"({"_id": 1, "arr": [3, 4]})"},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$addToSet": {"arr": 2.0}})", R"({"_id": 1, "arr": [1, 2]})"},
      {R"({"_id": 1, "arr": [1, 2, 3]})", R"({"$pull": {"arr": {"$gt": 1}}})", R"({"_id": 1, "arr": [1]})"},
      {R"({"_id": 1, "arr": [1, 2, 1]})", R"({"$pullAll": {"arr": [1]}})", R"({"_id": 1, "arr": [2]})"},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$pop": {"arr": -1}})", R"({"_id": 1, "arr": [2]})"},
      {R"({"_id": 1, "a": 1})", R"({"b": 2})", R"({"_id": 1, "b": 2})"},
      {R"({"_id": 1, "a": "x"})", R"({"$inc": {"a": 1}})", nullptr, kTypeMismatch},
      {R"({"_id": 1})", R"({"$inc": {"a": "x"}})", nullptr, kTypeMismatch},
      {R"({"_id": 1})", R"({"$set": {"_id": 2}})", nullptr, kImmutableField},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"a.b": 1}})", nullptr, kPathNotViable},
      {R"({"_id": 1})", R"({"$set": {"a": 1}, "$inc": {"a": 1}})", nullptr, kConflictingUpdateOperators},
      {R"({"_id": 1})", R"({"$set": {"": 1}})", nullptr, kEmptyFieldName},
      {R"({"_id": 1})", R"({"$bogus": {"a": 1}})", nullptr, kFailedToParse},
      {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})", nullptr, kImmutableField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " " + c.update);
    std::string doc = bson_of(c.doc), update = bson_of(c.update);
    std::string got;
    // Building the Update and applying it are both inside the lambda, so an error from either
    // counts.
    int code = error_code([&] { got = Update(Doc(update)).apply(Doc(doc)); });
    ASSERT_EQ(code, c.error);
    if (c.result) {
      // The comparison covers field order too: after $rename of a to z, the field z must come
      // after b.
      EXPECT_EQ(json_of(got), json_of(bson_of(c.result)));
    }
  }
}

// ---- matcher ----

TEST(Matcher, EdgeCases) {
  struct Case {
    const char* filter;
    const char* doc;
    bool matches;
  };
  // With $gt 1 and $lt 3 side by side, [0, 5] matches, because 5 meets the first condition and 0
  // the second. Under $elemMatch one element must meet both, so [0, 5] fails and [0, 2] passes.
  const Case cases[] = {
      {R"({"a": null})", R"({})", true},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": null})", R"({"a": 0})", false},
      {R"({"a": null})", R"({"a": [1, null]})", true},
      {R"({"a": {"$exists": false}})", R"({"a": null})", false},
      {R"({"a": {"$in": [null]}})", R"({})", true},
      {R"({"a": 1})", R"({"a": [1, 2]})", true},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
      {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
      {R"({"a": [1, 2]})", R"({"a": [[1, 2], 3]})", true},
      {R"({"a.b": 1})", R"({"a": [{"b": 2}, {"b": 1}]})", true},
      {R"({"a.1": 5})", R"({"a": [4, 5]})", true},
      {R"({"a": {"$ne": 1}})", R"({"a": [1, 2]})", false},
      {R"({"a": {"$ne": 1}})", R"({})", true},
      {R"({"a": {"$gt": 1}})", R"({"a": "x"})", false},
      {R"({"a": {"$lt": "b"}})", R"({"a": 1})", false},
      {R"({"a": 5})", R"({"a": 5.0})", true},
      {R"({"a": 5})", R"({"a": {"$numberLong": "5"}})", true},
      {R"({"a": {"$numberLong": "9007199254740993"}})", R"({"a": 9007199254740992.0})", false},
      {R"({"a": {"$size": 2}})", R"({"a": [1, 2]})", true},
      {R"({"a": {"$size": 2}})", R"({"a": 2})", false},
      {R"({"a": {"$all": [1, 2]}})", R"({"a": [2, 3, 1]})", true},
      {R"({"a": {"$elemMatch": {"$gt": 1, "$lt": 3}}})", R"({"a": [0, 2]})", true},
      {R"({"a": {"$elemMatch": {"$gt": 1, "$lt": 3}}})", R"({"a": [0, 5]})", false},
      {R"({"a": {"$gt": 1, "$lt": 3}})", R"({"a": [0, 5]})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({})", true},
      {R"({"a": {"$type": "string"}})", R"({"a": ["x", 1]})", true},
      {R"({"a": {"$regularExpression": {"pattern": "^x", "options": "i"}}})", R"({"a": "XY"})", true},
      {R"({"a": {"$regex": "^x"}})", R"({"a": "XY"})", false},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", true},
      {R"({"$nor": [{"a": 1}]})", R"({})", true},
      {R"({"$and": [{"a": 1}, {"b": 1}]})", R"({"a": 1})", false},
  };
  for (const Case& c : cases) {
    std::string filter = bson_of(c.filter), doc = bson_of(c.doc);
    // EXPECT lets the remaining rows run after a mismatch, and the message names the row.
    EXPECT_EQ(Matcher(Doc(filter)).matches(Doc(doc)), c.matches) << c.filter << " on " << c.doc;
  }
}

TEST(Matcher, MalformedFiltersAreErrors) {
  // Only the fact of an error is checked, not its code, so these filters may be refused with
  // different codes.
  for (const char* filter : {R"({"a": {"$bogus": 1}})", R"({"$and": []})", R"({"$or": {}})", R"({"a": {"$in": 1}})",
                             R"({"a": {"$regex": "("}})"}) {
    std::string f = bson_of(filter);
    // Constructing the Matcher must already throw, as no document is ever matched. The braces
    // matter: Matcher m(Doc(f)) would declare a function and construct nothing.
    EXPECT_NE(error_code([&] { Matcher m{Doc(f)}; }), 0) << filter;
  }
}

}  // namespace
}  // namespace tarnwick::dbserver
