/*
 * Applies an update to a BSON document, either replacing it or running operators such as $set and
 * $push on an editable tree. The Update constructor checks the specification first, and apply_ops
 * relies on that. MDoc::from loads one level, and values stay raw bytes until a path leads into
 * them and MValue::expand opens the next; parent_of and child walk the path, and to_bson writes
 * the tree out. The operators work on that tree, so an error leaves the old document as it was.
 * apply protects _id and limits the size, while upsert_doc builds a new document from the filter
 * and ends in prepare_for_insert.
 */
#include "update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "errors.h"

namespace tarnwick::dbserver {

namespace {
const char* type_name(BsonType t) {
  switch (t) {
    case BsonType::Double:
      return "double";
    case BsonType::String:
      return "string";
    case BsonType::Document:
      return "object";
    case BsonType::Array:
      return "array";
    case BsonType::Binary:
      return "binData";
    case BsonType::ObjectId:
      return "objectId";
    case BsonType::Bool:
      return "bool";
    case BsonType::Date:
      return "date";
    case BsonType::Null:
      return "null";
    case BsonType::Int32:
      return "int";
    case BsonType::Int64:
      return "long";
    default:
      return "other";
  }
}
}  // namespace

// ---- MValue / MDoc ----

MValue MValue::from(const Element& e) {
  MValue v;
  v.type = e.type;
  v.raw.assign(e.raw_value());
  return v;
}

// Turns raw bytes into an editable MDoc on first use. From then on sub holds the content and raw
// is empty, so code that reads a value must look at sub first. Call it only on a document or
// array, since raw is parsed as one; parent_of and apply_ops check the type beforehand.
MDoc& MValue::expand() {
  if (!sub) {
    sub = std::make_unique<MDoc>(MDoc::from(Doc(raw), type == BsonType::Array));
    raw.clear();
  }
  return *sub;
}

// The element points into scratch, so it is valid only until scratch changes or goes away. Two
// views needed at the same time need two scratch strings.
Element MValue::view(std::string& scratch) const {
  if (sub) {
    scratch = sub->to_bson();
  } else {
    scratch = raw;
  }
  Element e;
  e.type = type;
  e.value = reinterpret_cast<const uint8_t*>(scratch.data());
  e.size = scratch.size();
  return e;
}

// Copies one level: nested documents and arrays are kept as bytes, so an update pays only for the
// levels its paths enter.
MDoc MDoc::from(Doc d, bool is_array) {
  MDoc m;
  m.is_array = is_array;
  for (const Element& e : d) m.fields.emplace_back(std::string(e.key), MValue::from(e));
  return m;
}

// A linear search that returns the first match. The pointer leads into fields, so do not keep it
// across a change to that list.
MValue* MDoc::find(std::string_view name) {
  for (auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

void MDoc::append(Builder& b) const {
  char tmp[24];
  size_t i = 0;
  for (const auto& [k, v] : fields) {
    // Array keys are made anew from the position, and the stored names are ignored. That is why
    // new elements can be added under "" and why, once element 0 is erased, the old element 1 is
    // written as "0".
    std::string_view key = is_array ? array_key(i++, tmp) : std::string_view(k);
    if (v.sub) {
      if (v.sub->is_array) {
        b.open_array(key);
      } else {
        b.open_doc(key);
      }
      v.sub->append(b);
      b.close();
    } else {
      // A value that was never expanded is written from its stored bytes, without being parsed.
      Element e;
      e.type = v.type;
      e.value = reinterpret_cast<const uint8_t*>(v.raw.data());
      e.size = v.raw.size();
      b.append_element(key, e);
    }
  }
}

std::string MDoc::to_bson() const {
  Builder b;
  append(b);
  return b.finish();
}

// An existing field keeps its place in the document; a new one goes to the end.
void MDoc::set(std::string_view name, MValue v) {
  if (MValue* x = find(name)) {
    *x = std::move(v);
  } else {
    fields.emplace_back(std::string(name), std::move(v));
  }
}

bool MDoc::remove(std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  if (it == fields.end()) return false;
  fields.erase(it);
  return true;
}

// ---- navigation ----

namespace {

// Reads an array index. At most nine digits are accepted, so the largest is 999999999 and n cannot
// overflow; "12" gives 12, while "-1", "1a" and ten digits give false and leave out unset.
bool numeric_part(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > 9) return false;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *out = n;
  return true;
}

MValue make_null() {
  return MValue{};
}

// sub must be set here: raw is empty, and empty bytes are not a valid BSON document.
MValue make_doc_value() {
  MValue v;
  v.type = BsonType::Document;
  v.sub = std::make_unique<MDoc>();
  return v;
}

// The parent container of path's last part, creating documents on the way when create is set; null when
// the path cannot exist (and create is not set).
MDoc* parent_of(MDoc& root, const Path& path, bool create) {
  MDoc* cur = &root;
  // Stops before the last part, which is left to child: for "a.b.c" it enters a and then b, and
  // returns b's MDoc.
  for (size_t i = 0; i + 1 < path.parts.size(); ++i) {
    const std::string& part = path.parts[i];
    MValue* v = nullptr;
    size_t index;
    if (cur->is_array) {
      // A name that is not an index throws even when create is not set, so $unset on "list.name"
      // fails if list is an array.
      if (!numeric_part(part, &index)) {
        throw CommandError(kPathNotViable, "Cannot create field '" + part + "' in an array");
      }
      // With create, the gap is filled with nulls: index 4 in an array of 2 adds elements 2, 3 and
      // 4, and the null at 4 then becomes a document.
      if (index >= cur->fields.size()) {
        if (!create) return nullptr;
        while (cur->fields.size() <= index) cur->fields.emplace_back("", make_null());
      }
      v = &cur->fields[index].second;
      if (v->type == BsonType::Null && create) *v = make_doc_value();
    } else {
      v = cur->find(part);
      if (!v) {
        if (!create) return nullptr;
        cur->fields.emplace_back(part, make_doc_value());
        v = &cur->fields.back().second;
      }
    }
    // The path would have to go through a plain value, such as "a.b" when a is 5. Without create
    // that just means there is nothing to find; with create it is an error, and the value is not
    // overwritten.
    if (v->type != BsonType::Document && v->type != BsonType::Array) {
      if (!create) return nullptr;
      throw CommandError(
          28, "Cannot create field '" + path.parts[i + 1] + "' in element {" + part + ": " + [&] {
            std::string s;
            return to_display(v->view(s));
          }() + "}");
    }
    cur = &v->expand();
  }
  return cur;
}

// Finds the last part of a path inside the parent from parent_of. With create, a missing field or
// array slot is added as null for the caller to overwrite, so the result is not null; without it,
// a missing one gives null.
MValue* child(MDoc& parent, const std::string& name, bool create) {
  size_t index;
  if (parent.is_array) {
    if (!numeric_part(name, &index)) {
      throw CommandError(kPathNotViable, "Cannot create field '" + name + "' in an array");
    }
    if (index >= parent.fields.size()) {
      if (!create) return nullptr;
      while (parent.fields.size() <= index) parent.fields.emplace_back("", make_null());
    }
    return &parent.fields[index].second;
  }
  MValue* v = parent.find(name);
  if (!v && create) {
    parent.fields.emplace_back(name, make_null());
    v = &parent.fields.back().second;
  }
  return v;
}

// Copies the number's bytes as they lie in memory, which matches BSON's little-endian layout on a
// little-endian machine. Only the argument that fits t is used, and for Int32 the caller must have
// checked that i fits.
MValue number_value(double d, int64_t i, BsonType t) {
  MValue v;
  v.type = t;
  if (t == BsonType::Double) {
    v.raw.assign(reinterpret_cast<const char*>(&d), 8);
  } else if (t == BsonType::Int64) {
    v.raw.assign(reinterpret_cast<const char*>(&i), 8);
  } else {
    auto x = static_cast<int32_t>(i);
    v.raw.assign(reinterpret_cast<const char*>(&x), 4);
  }
  return v;
}

// a + b or a * b with MongoDB's widening: int32 overflows into int64, anything with a double is double.
MValue arithmetic(const Element& a, const Element& b, bool multiply) {
  if (a.type == BsonType::Double || b.type == BsonType::Double || a.type == BsonType::Decimal128 ||
      b.type == BsonType::Decimal128) {
    double r = multiply ? a.as_double() * b.as_double() : a.as_double() + b.as_double();
    return number_value(r, 0, BsonType::Double);
  }
  int64_t x = a.as_int64(), y = b.as_int64(), r;
  // The sum or product is tried in 64 bits. If even that overflows, it is computed again as a
  // double: 9223372036854775807 + 1 becomes about 9.22e18.
  bool overflow = multiply ? __builtin_mul_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
  if (overflow) {
    double d =
        multiply ? static_cast<double>(x) * static_cast<double>(y) : static_cast<double>(x) + static_cast<double>(y);
    return number_value(d, 0, BsonType::Double);
  }
  // An Int64 operand keeps the result Int64 however small it is. Two Int32 values stay Int32 while
  // the result fits: 2147483647 + 1 gives the Int64 2147483648.
  bool wide = a.type == BsonType::Int64 || b.type == BsonType::Int64 || r > std::numeric_limits<int32_t>::max() ||
              r < std::numeric_limits<int32_t>::min();
  return number_value(0, r, wide ? BsonType::Int64 : BsonType::Int32);
}

Element element_of(const MValue& v, std::string& scratch) {
  return v.view(scratch);
}

void check_field_names(Doc d, bool top) {
  for (const Element& e : d) {
    if (top && !e.key.empty() && e.key[0] == '$') {
      throw CommandError(kDollarPrefixedFieldName, "Document can't have $ prefixed field names: " + std::string(e.key));
    }
  }
}

}  // namespace

// ---- Update ----

Update::Update(Doc u) : _u(u) {
  Element first = u.first();
  // The first key alone decides the kind, and an empty document counts as a replacement. Later
  // keys must agree with it: a replacement may not have a top-level $ name, and an operator update
  // may not have a plain one.
  _replacement = !first || first.key.empty() || first.key[0] != '$';
  if (_replacement) {
    check_field_names(u, true);
    return;
  }
  static const char* known[] = {"$set", "$unset",  "$inc", "$setOnInsert", "$push", "$addToSet",    "$pull",
                                "$pop", "$rename", "$min", "$max",         "$mul",  "$currentDate", "$pullAll"};
  std::vector<std::string> paths;
  for (const Element& op : u) {
    if (op.key.empty() || op.key[0] != '$') {
      throw CommandError(kFailedToParse, "Unknown modifier: " + std::string(op.key) +
                                             ". Expected a valid update modifier or pipeline-style update "
                                             "specified as an array");
    }
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return op.key == k; })) {
      throw CommandError(kFailedToParse, "Unknown modifier: " + std::string(op.key) +
                                             ". Expected a valid update modifier or pipeline-style update "
                                             "specified as an array");
    }
    if (op.type != BsonType::Document) {
      throw CommandError(kFailedToParse, "Modifiers operate on fields but we found type " +
                                             std::string(type_name(op.type)) +
                                             " instead. For example: {$mod: "
                                             "{<field>: ...}} not {" +
                                             std::string(op.key) + ": " + to_display(op) + "}");
    }
    for (const Element& f : op.doc()) {
      std::string p(f.key);
      if (p.empty()) throw CommandError(kEmptyFieldName, "An empty update path is not valid.");
      // A rename touches two paths, so its target joins the conflict check as well. {$rename: {a:
      // "a"}} lists "a" twice and is refused.
      if (op.key == "$rename") {
        if (f.type != BsonType::String) throw CommandError(kBadValue, "The 'to' field for $rename must be a string");
        paths.emplace_back(f.str());
      }
      paths.push_back(p);
    }
  }
  // Two operators on one path, or on a path and its prefix, conflict.
  std::sort(paths.begin(), paths.end());
  for (size_t i = 1; i < paths.size(); ++i) {
    const std::string& a = paths[i - 1];
    const std::string& b = paths[i];
    // Sorting brings equal paths together. "a" beside "a.b" conflicts because a dot follows the
    // shared prefix; "a" beside "ab" does not, as they are different fields.
    if (a == b || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.')) {
      throw CommandError(kConflictingUpdateOperators,
                         "Updating the path '" + b + "' would create a conflict at '" + a + "'");
    }
  }
}

// Runs the operators in the order they are written, each seeing the results of those before it.
// inserting is true for an upsert, the one case in which $setOnInsert takes effect.
void Update::apply_ops(MDoc& d, bool inserting) const {
  // Scratch space for views: s1 holds the stored value being looked at, s2 its wrapped form for
  // $pull. They must stay separate because the second is built from the first.
  std::string s1, s2;
  for (const Element& op : _u) {
    std::string_view name = op.key;
    if (name == "$setOnInsert" && !inserting) continue;
    for (const Element& f : op.doc()) {
      Path path(f.key);
      if (name == "$set" || name == "$setOnInsert") {
        MDoc* parent = parent_of(d, path, true);
        *child(*parent, path.parts.back(), true) = MValue::from(f);
      } else if (name == "$unset") {
        MDoc* parent = parent_of(d, path, false);
        if (!parent) continue;
        if (parent->is_array) {
          // Inside an array the slot becomes null instead of being removed, so the elements after
          // it keep their indexes.
          if (MValue* v = child(*parent, path.parts.back(), false)) *v = make_null();
        } else {
          parent->remove(path.parts.back());
        }
      } else if (name == "$inc" || name == "$mul") {
        if (!f.is_number()) {
          throw CommandError(kTypeMismatch, "Cannot " + std::string(name == "$inc" ? "increment" : "multiply") +
                                                " with non-numeric argument: {" + std::string(f.key) + ": " +
                                                to_display(f) + "}");
        }
        MDoc* parent = parent_of(d, path, true);
        MValue* v = child(*parent, path.parts.back(), false);
        if (!v) {
          if (name == "$inc") {
            parent->fields.emplace_back(path.parts.back(), MValue::from(f));
          } else {
            // $mul on a missing field stores zero, but in the type the multiplication would give:
            // by an Int64 3 it is an Int64 0, by 1.5 a double 0.
            int32_t zero = 0;
            Element z{BsonType::Int32, "", reinterpret_cast<const uint8_t*>(&zero), 4};
            parent->fields.emplace_back(path.parts.back(), arithmetic(z, f, true));
          }
          continue;
        }
        // cur points into s1, not into *v, so assigning the result to *v does not disturb the
        // operand.
        Element cur = element_of(*v, s1);
        if (!cur.is_number()) {
          throw CommandError(kTypeMismatch, "Cannot apply " + std::string(name) +
                                                " to a value of non-numeric type. {_id: ...} has the field '" +
                                                path.parts.back() + "' of non-numeric type " + type_name(cur.type));
        }
        *v = arithmetic(cur, f, name == "$mul");
      } else if (name == "$min" || name == "$max") {
        MDoc* parent = parent_of(d, path, true);
        MValue* v = child(*parent, path.parts.back(), false);
        if (!v) {
          parent->fields.emplace_back(path.parts.back(), MValue::from(f));
          continue;
        }
        // Both tests are strict, so on a tie the stored value stays, along with its type.
        int c = compare_values(f, element_of(*v, s1));
        if ((name == "$min" && c < 0) || (name == "$max" && c > 0)) *v = MValue::from(f);
      } else if (name == "$currentDate") {
        MDoc* parent = parent_of(d, path, true);
        // BSON dates are signed 64-bit milliseconds since 1970, hence the 8 bytes copied below.
        int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        MValue v;
        v.type = BsonType::Date;
        v.raw.assign(reinterpret_cast<const char*>(&now), 8);
        *child(*parent, path.parts.back(), true) = std::move(v);
      } else if (name == "$rename") {
        MDoc* parent = parent_of(d, path, false);
        if (!parent || parent->is_array) continue;
        MValue* v = parent->find(path.parts.back());
        if (!v) continue;
        // The value is moved out before remove destroys the field, and the target's path is made
        // only afterwards. A missing source changes nothing.
        MValue moved = std::move(*v);
        parent->remove(path.parts.back());
        Path to(f.str());
        MDoc* tp = parent_of(d, to, true);
        *child(*tp, to.parts.back(), true) = std::move(moved);
      } else {
        // Array operators: $push, $addToSet, $pull, $pullAll, $pop.
        MDoc* parent = parent_of(d, path, name == "$push" || name == "$addToSet");
        if (!parent) continue;
        MValue* v = child(*parent, path.parts.back(), name == "$push" || name == "$addToSet");
        if (!v) continue;
        if (name == "$push" || name == "$addToSet") {
          // child leaves an empty null for a field it has just made; here that becomes an empty
          // array to add to.
          if (v->type == BsonType::Null && v->raw.empty() && !v->sub) {
            v->type = BsonType::Array;
            v->sub = std::make_unique<MDoc>();
            v->sub->is_array = true;
          }
        }
        if (v->type != BsonType::Array) {
          if (name == "$pull" || name == "$pullAll" || name == "$pop") {
            throw CommandError(kBadValue, "Cannot apply " + std::string(name) + " to a non-array value");
          }
          throw CommandError(kBadValue, "The field '" + path.text + "' must be an array but is of type " +
                                            type_name(v->type) + " in document {_id: ...}");
        }
        MDoc& arr = v->expand();
        std::vector<Element> items;
        // $each is recognised when it is the first key. {$each: [1, 2]} yields two items, while a
        // plain [1, 2] is one item, itself an array.
        bool each = f.type == BsonType::Document && f.doc().first().key == "$each";
        if (each) {
          Element list = f.doc().get("$each");
          if (list.type != BsonType::Array) throw CommandError(kBadValue, "The argument to $each must be an array");
          for (const Element& x : list.doc()) items.push_back(x);
        } else if (name == "$pullAll") {
          if (f.type != BsonType::Array) throw CommandError(kBadValue, "$pullAll requires an array argument");
          for (const Element& x : f.doc()) items.push_back(x);
        } else {
          items.push_back(f);
        }
        if (name == "$push") {
          for (const Element& x : items) arr.fields.emplace_back("", MValue::from(x));
        } else if (name == "$addToSet") {
          for (const Element& x : items) {
            // Each item is compared with the array as it now stands, including items just added,
            // so {$each: [1, 1]} adds a single 1.
            bool present = std::any_of(arr.fields.begin(), arr.fields.end(),
                                       [&](const auto& e) { return values_equal(element_of(e.second, s1), x); });
            if (!present) arr.fields.emplace_back("", MValue::from(x));
          }
        } else if (name == "$pop") {
          if (!arr.fields.empty()) {
            // -1 removes the first element and 1 the last; an empty array stays as it is.
            if (f.as_double() < 0) {
              arr.fields.erase(arr.fields.begin());
            } else {
              arr.fields.pop_back();
            }
          }
        } else {
          // $pull with a condition document matches elements against it; otherwise by equality.
          std::unique_ptr<Matcher> cond;
          // Filled only when the condition is made of operators, which is how hit tells the two
          // forms of condition apart.
          std::string wrapped;
          if (name == "$pull" && f.type == BsonType::Document) {
            Element first = f.doc().first();
            // A Matcher works on documents, so a bare condition needs a field to apply to. {$gt:
            // 5} becomes {v: {$gt: 5}}, and the elements 3 and 8 are tested as {v: 3} and {v: 8};
            // 8 is removed.
            bool ops = first && !first.key.empty() && first.key[0] == '$';
            if (ops) {
              Builder b;
              b.append_doc("v", f.doc());
              wrapped = b.finish();
            }
            cond = std::make_unique<Matcher>(ops ? Doc(wrapped) : f.doc());
            if (!ops) wrapped.clear();
          }
          auto hit = [&](const MValue& e) {
            Element x = element_of(e, s1);
            if (cond) {
              if (!wrapped.empty()) return cond->matches(Doc(s2 = wrap_value(x, "v")));
              // A condition on fields, such as {x: 1}, can match only elements that are documents;
              // others stay in the array.
              return x.type == BsonType::Document && cond->matches(x.doc());
            }
            return std::any_of(items.begin(), items.end(), [&](const Element& y) { return values_equal(x, y); });
          };
          arr.fields.erase(
              std::remove_if(arr.fields.begin(), arr.fields.end(), [&](const auto& e) { return hit(e.second); }),
              arr.fields.end());
        }
      }
    }
  }
}

// Returns the new document's bytes and leaves old_doc untouched. A change of _id is refused in
// both forms, but naming _id with an equal value is allowed.
std::string Update::apply(Doc old_doc) const {
  Element old_id = old_doc.get("_id");
  std::string out;
  if (_replacement) {
    Element new_id = _u.get("_id");
    if (new_id && old_id && !values_equal(new_id, old_id)) {
      throw CommandError(kImmutableField,
                         "After applying the update, the (immutable) field '_id' was found to have "
                         "been altered to _id: " +
                             to_display(new_id));
    }
    Builder b;
    // The old _id is written first, and the replacement's own is skipped below, so the stored id
    // keeps its exact type and comes first.
    if (old_id) b.append_element(old_id);
    for (const Element& e : _u) {
      if (e.key != "_id") b.append_element(e);
    }
    out = b.finish();
  } else {
    MDoc d = MDoc::from(old_doc);
    apply_ops(d, false);
    out = d.to_bson();
    // Checked on the finished result, so it catches a change by whichever operator made it,
    // including $unset or $rename taking _id away.
    Element new_id = Doc(out).get("_id");
    if (old_id && (!new_id || !values_equal(old_id, new_id))) {
      throw CommandError(kImmutableField,
                         "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
  }
  if (out.size() > 16 * 1024 * 1024)
    throw CommandError(kUpdatedDocumentTooLarge, "Resulting document after update is larger than 16777216");
  return out;
}

// Builds the document to insert when the filter matched nothing. A replacement with its own _id
// keeps it; if neither side gives one, prepare_for_insert generates it.
std::string Update::upsert_doc(const Matcher& filter) const {
  MDoc d;
  if (_replacement) {
    d = MDoc::from(_u);
    // Only the filter's _id carries over into a replacement.
    if (!d.find("_id")) {
      for (const auto& [path, v] : filter.equalities()) {
        if (path == "_id") d.fields.insert(d.fields.begin(), {"_id", MValue::from(v)});
      }
    }
  } else {
    // The filter's equalities go in before the operators run, so the operators build on them:
    // filter {a: 1} with {$inc: {a: 2}} inserts a = 3. A dotted path such as "a.b" creates the
    // nested document.
    for (const auto& [path, v] : filter.equalities()) {
      Path p(path);
      if (v.type == BsonType::Document) {
        Element first = v.doc().first();
        // A value that begins with a $ key is a condition, not data, and must not be stored.
        if (first && !first.key.empty() && first.key[0] == '$') continue;
      }
      MDoc* parent = parent_of(d, p, true);
      *child(*parent, p.parts.back(), true) = MValue::from(v);
    }
    apply_ops(d, true);
  }
  return prepare_for_insert(Doc(d.to_bson()));
}

// Makes _id the first field, generating an ObjectId if there is none, and rejects an array or a
// regex as _id. changed may be null; otherwise it says whether the result differs from the input.
// {a: 1, _id: 5} comes back as {_id: 5, a: 1} with changed set to true.
std::string prepare_for_insert(Doc d, bool* changed) {
  Element id = d.get("_id");
  if (id && id.type == BsonType::Array) throw CommandError(kInvalidIdField, "The '_id' value cannot be of type array");
  if (id && id.type == BsonType::Regex) throw CommandError(kInvalidIdField, "can't use a regex for _id");
  Element first = d.first();
  // The common case: _id already comes first, so the bytes are copied without a rebuild.
  if (id && first.key == "_id") {
    if (changed) *changed = false;
    return std::string(d.bytes());
  }
  if (changed) *changed = true;
  Builder b;
  if (id) {
    b.append_element(id);
  } else {
    uint8_t oid[12];
    generate_oid(oid);
    b.append_oid("_id", oid);
  }
  for (const Element& e : d) {
    if (e.key != "_id") b.append_element(e);
  }
  return b.finish();
}

}  // namespace tarnwick::dbserver
