/*
 * Evaluates aggregation pipelines as a chain of stages that pull documents one at a time. Pipeline
 * turns the leading $match, $sort, $skip and $limit into a query and makes one Stage for each
 * later entry; Pipeline::next asks the last stage, which asks its input, down to the query.
 * Documents travel as BSON bytes in a string, and a $sort, $group or $count stage reads its whole
 * input before it yields anything. Expressions are parsed once by parse_expr into Expr trees and
 * evaluated per document for $project, $addFields and $group; an empty Value stands for a missing
 * result.
 */
#include "pipeline.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "keystring.h"
#include "update.h"

namespace tarnwick::dbserver {

namespace {

constexpr int kInvalidPipelineOperator = 168;
constexpr int kUnknownStage = 40324;

// A Value keeps its element inside a small BSON document under an empty name, which is why the
// helpers below append with "" as the key.
Value make_value(const std::function<void(Builder&)>& fill) {
  Builder b;
  fill(b);
  return Value{b.finish()};
}

Value null_value() {
  return make_value([](Builder& b) { b.append_null(""); });
}
Value bool_value(bool v) {
  return make_value([&](Builder& b) { b.append_bool("", v); });
}
Value double_value(double v) {
  return make_value([&](Builder& b) { b.append_double("", v); });
}
// Picks int32 when the number fits and int64 otherwise: 2147483647 becomes int32, 2147483648
// int64.
Value int_value(int64_t v) {
  return make_value([&](Builder& b) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      b.append_int32("", static_cast<int32_t>(v));
    } else {
      b.append_int64("", v);
    }
  });
}
Value string_value(std::string_view s) {
  return make_value([&](Builder& b) { b.append_string("", s); });
}

// Field path traversal of aggregation: through an array it maps over the elements.
Value path_value(const Element& cur, const std::vector<std::string>& parts, size_t i) {
  // With no parts left the current value is the result, which is also how an empty path yields the
  // whole root document.
  if (i == parts.size()) return Value::of(cur);
  if (cur.type == BsonType::Document) {
    Element e = cur.doc().get(parts[i]);
    if (!e) return {};
    return path_value(e, parts, i + 1);
  }
  if (cur.type == BsonType::Array) {
    // An array does not use up a part: i is passed on unchanged to each element. "$a.b" on {a:
    // [{b: 1}, {c: 2}, {b: 3}]} gives [1, 3], since an element without b adds nothing. A numeric
    // part is not read as an index here, unlike in the matcher.
    Builder b;
    b.open_array("");
    size_t n = 0;
    char tmp[24];
    for (const Element& x : cur.doc()) {
      if (x.type != BsonType::Document && x.type != BsonType::Array) continue;
      Value v = path_value(x, parts, i);
      if (v.missing()) continue;
      // n advances only for kept values, so the keys of the new array run without gaps.
      b.append_element(array_key(n++, tmp), v.el());
    }
    b.close();
    return Value{b.finish()};
  }
  return {};
}

// A field path such as "$a.b", split once at parse time. Empty _parts stands for the whole
// document.
class FieldPathExpr : public Expr {
 public:
  explicit FieldPathExpr(std::string_view p) {
    if (p == "$$ROOT" || p == "$$CURRENT") return;
    // Drops "$$ROOT" and leaves ".a" of "$$ROOT.a"; the substr(1) below then removes the dot, just
    // as it removes the "$" of "$a".
    if (p.rfind("$$ROOT.", 0) == 0) p.remove_prefix(6);
    if (p.rfind("$$CURRENT.", 0) == 0) p.remove_prefix(9);
    if (p.size() >= 2 && p[1] == '$')
      throw CommandError(17276, "Use of undefined variable: " + std::string(p.substr(2)));
    // Path yields an empty part for "$", "$a..b" and "$a.", so the check below rejects all three.
    Path path(p.substr(1));
    for (const auto& part : path.parts) {
      if (part.empty()) throw CommandError(15998, "FieldPath field names may not be empty strings.");
    }
    _parts = path.parts;
  }
  Value eval(Doc root) const override {
    // Wraps the root as a Document element so that path_value can treat it like any embedded
    // document. The element only views root's bytes.
    Element r{BsonType::Document, "", root.data(), root.size()};
    return path_value(r, _parts, 0);
  }

 private:
  std::vector<std::string> _parts;
};

class LiteralExpr : public Expr {
 public:
  explicit LiteralExpr(const Element& e) : _v(Value::of(e)) {}
  Value eval(Doc) const override { return _v; }

 private:
  Value _v;
};

// Builds a document from named expressions. A missing result leaves its field out, whereas
// ArrayExpr writes null so that later items keep their positions.
class ObjectExpr : public Expr {
 public:
  explicit ObjectExpr(Doc d) {
    for (const Element& e : d) _fields.emplace_back(std::string(e.key), parse_expr(e));
  }
  Value eval(Doc root) const override {
    Builder b;
    b.open_doc("");
    for (const auto& [name, ex] : _fields) {
      Value v = ex->eval(root);
      if (!v.missing()) b.append_element(name, v.el());
    }
    b.close();
    return Value{b.finish()};
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> _fields;
};

class ArrayExpr : public Expr {
 public:
  explicit ArrayExpr(Doc d) {
    for (const Element& e : d) _items.push_back(parse_expr(e));
  }
  Value eval(Doc root) const override {
    Builder b;
    b.open_array("");
    char tmp[24];
    size_t n = 0;
    for (const auto& ex : _items) {
      Value v = ex->eval(root);
      if (v.missing()) {
        b.append_null(array_key(n++, tmp));
      } else {
        b.append_element(array_key(n++, tmp), v.el());
      }
    }
    b.close();
    return Value{b.finish()};
  }

 private:
  std::vector<std::unique_ptr<Expr>> _items;
};

// One class for all operators: the constructor checks name and argument count, and eval picks the
// operation by name. eval indexes v[0] and v[1] relying on that check, so a new operator needs
// both a branch in eval and a correct entry in arity.
class OpExpr : public Expr {
 public:
  OpExpr(std::string op, const Element& args) : _op(std::move(op)) {
    // An array supplies one argument per element and any other value is the single argument, so
    // {$size: "$a"} and {$size: ["$a"]} mean the same.
    if (args.type == BsonType::Array) {
      for (const Element& a : args.doc()) _args.push_back(parse_expr(a));
    } else {
      _args.push_back(parse_expr(args));
    }
    // Lowest and highest argument count for each operator, both inclusive.
    static const std::unordered_map<std::string, std::pair<int, int>> arity = {
        {"$concat", {0, 1000}},   {"$toLower", {1, 1}}, {"$toUpper", {1, 1}},  {"$size", {1, 1}},
        {"$ifNull", {2, 1000}},   {"$add", {0, 1000}},  {"$subtract", {2, 2}}, {"$multiply", {0, 1000}},
        {"$divide", {2, 2}},      {"$eq", {2, 2}},      {"$ne", {2, 2}},       {"$gt", {2, 2}},
        {"$gte", {2, 2}},         {"$lt", {2, 2}},      {"$lte", {2, 2}},      {"$cmp", {2, 2}},
        {"$cond", {3, 3}},        {"$and", {0, 1000}},  {"$or", {0, 1000}},    {"$not", {1, 1}},
        {"$arrayElemAt", {2, 2}}, {"$in", {2, 2}},      {"$toString", {1, 1}}, {"$first", {1, 1}},
        {"$last", {1, 1}},        {"$isArray", {1, 1}}};
    auto it = arity.find(_op);
    if (it == arity.end()) throw CommandError(kInvalidPipelineOperator, "Unrecognized expression '" + _op + "'");
    auto n = static_cast<int>(_args.size());
    if (n < it->second.first || n > it->second.second) {
      throw CommandError(16020, "Expression " + _op + " takes " + std::to_string(it->second.first) + " arguments. " +
                                    std::to_string(n) + " were passed in.");
    }
  }

  Value eval(Doc root) const override {
    std::vector<Value> v;
    v.reserve(_args.size());
    // Only the chosen branch is evaluated, so a condition can guard a $divide against a zero
    // divisor. The operators below get all their arguments evaluated first, $and and $or included.
    if (_op == "$cond") {
      Value c = _args[0]->eval(root);
      return _args[c.el().truthy() ? 1 : 2]->eval(root);
    }
    for (const auto& a : _args) v.push_back(a->eval(root));
    auto nullish = [](const Value& x) { return x.missing() || x.el().is_nullish(); };
    if (_op == "$concat") {
      std::string s;
      // Arguments are judged from left to right: ["a", null, 5] gives null before 5 is looked at,
      // while ["a", 5, null] throws.
      for (const auto& x : v) {
        if (nullish(x)) return null_value();
        if (x.el().type != BsonType::String) throw CommandError(16702, "$concat only supports strings");
        s.append(x.el().str());
      }
      return string_value(s);
    }
    if (_op == "$toLower" || _op == "$toUpper") {
      // A nullish argument gives an empty string here but null in $toString.
      if (nullish(v[0])) return string_value("");
      std::string s(v[0].el().type == BsonType::String ? v[0].el().str() : to_display(v[0].el()));
      // The casts to unsigned char are needed because tolower and toupper are undefined for
      // negative char values other than EOF.
      for (char& ch : s)
        ch = static_cast<char>(_op == "$toLower" ? std::tolower(static_cast<unsigned char>(ch))
                                                 : std::toupper(static_cast<unsigned char>(ch)));
      return string_value(s);
    }
    if (_op == "$toString") {
      if (nullish(v[0])) return null_value();
      Element e = v[0].el();
      return string_value(e.type == BsonType::String ? std::string(e.str()) : to_display(e));
    }
    if (_op == "$size") {
      if (v[0].el().type != BsonType::Array) throw CommandError(17124, "The argument to $size must be an array");
      return int_value(static_cast<int64_t>(v[0].el().doc().count()));
    }
    if (_op == "$isArray") return bool_value(v[0].el().type == BsonType::Array);
    if (_op == "$ifNull") {
      // If all arguments are nullish, the last one is returned as it is, so the result can be
      // missing.
      for (const auto& x : v) {
        if (!nullish(x)) return x;
      }
      return v.back();
    }
    if (_op == "$add" || _op == "$multiply") {
      bool is_double = false, is_date = false;
      // An integer and a floating total run side by side until all types are known: 1, 2 and 0.5
      // return the floating 3.5, whereas 1 and 2 return the integer 3. With no arguments the start
      // value is the result, 0 for $add and 1 for $multiply.
      int64_t isum = _op == "$add" ? 0 : 1;
      double dsum = static_cast<double>(isum);
      for (const auto& x : v) {
        if (nullish(x)) return null_value();
        Element e = x.el();
        // Dates count as milliseconds and make the result a date: a date of 1000 plus 500 is a
        // date of 1500. Under $multiply they go on to the number check instead.
        if (e.type == BsonType::Date && _op == "$add") {
          is_date = true;
          isum += e.date();
          dsum += static_cast<double>(e.date());
          continue;
        }
        if (!e.is_number()) throw CommandError(16554, _op + " only supports numeric or date types");
        if (e.type == BsonType::Double || e.type == BsonType::Decimal128) is_double = true;
        if (_op == "$add") {
          isum += e.as_int64();
          dsum += e.as_double();
        } else {
          isum *= e.as_int64();
          dsum *= e.as_double();
        }
      }
      if (is_date)
        return make_value([&](Builder& b) { b.append_date("", is_double ? static_cast<int64_t>(dsum) : isum); });
      return is_double ? double_value(dsum) : int_value(isum);
    }
    if (_op == "$subtract" || _op == "$divide") {
      if (nullish(v[0]) || nullish(v[1])) return null_value();
      Element a = v[0].el(), b = v[1].el();
      // The difference of two dates is a plain int64 in milliseconds, not a date.
      if (_op == "$subtract" && a.type == BsonType::Date && b.type == BsonType::Date) {
        return make_value([&](Builder& bb) { bb.append_int64("", a.date() - b.date()); });
      }
      if (!a.is_number() || !b.is_number()) throw CommandError(16556, _op + " only supports numeric types");
      // Division returns a double even for whole results: 6 by 3 gives 2.0. The comparison with 0
      // also catches negative zero.
      if (_op == "$divide") {
        if (b.as_double() == 0) throw CommandError(2, "can't $divide by zero");
        return double_value(a.as_double() / b.as_double());
      }
      if (a.type == BsonType::Double || b.type == BsonType::Double) return double_value(a.as_double() - b.as_double());
      return int_value(a.as_int64() - b.as_int64());
    }
    if (_op == "$eq" || _op == "$ne" || _op == "$gt" || _op == "$gte" || _op == "$lt" || _op == "$lte" ||
        _op == "$cmp") {
      // A missing operand compares as null, so {$eq: ["$nope", null]} is true for a document
      // without nope.
      Value a = v[0].missing() ? null_value() : v[0];
      Value b = v[1].missing() ? null_value() : v[1];
      int c = compare_values(a.el(), b.el());
      // Only the sign of c is used, so $cmp returns exactly -1, 0 or 1.
      if (_op == "$cmp") return int_value(c < 0 ? -1 : c > 0 ? 1 : 0);
      bool r = _op == "$eq"    ? c == 0
               : _op == "$ne"  ? c != 0
               : _op == "$gt"  ? c > 0
               : _op == "$gte" ? c >= 0
               : _op == "$lt"  ? c < 0
                               : c <= 0;
      return bool_value(r);
    }
    if (_op == "$and") {
      return bool_value(std::all_of(v.begin(), v.end(), [](const Value& x) { return x.el().truthy(); }));
    }
    if (_op == "$or") {
      return bool_value(std::any_of(v.begin(), v.end(), [](const Value& x) { return x.el().truthy(); }));
    }
    if (_op == "$not") return bool_value(!v[0].el().truthy());
    if (_op == "$in") {
      if (v[1].el().type != BsonType::Array) throw CommandError(40081, "$in requires an array as a second argument");
      Value a = v[0].missing() ? null_value() : v[0];
      for (const Element& x : v[1].el().doc()) {
        if (values_equal(a.el(), x)) return bool_value(true);
      }
      return bool_value(false);
    }
    if (_op == "$arrayElemAt" || _op == "$first" || _op == "$last") {
      if (nullish(v[0])) return null_value();
      if (v[0].el().type != BsonType::Array) throw CommandError(28689, _op + "'s argument must be an array");
      // A BSON array can only be walked in order, so its elements are collected first to allow
      // access by position. They view v[0], which lives until the function returns.
      std::vector<Element> items;
      for (const Element& x : v[0].el().doc()) items.push_back(x);
      int64_t idx = _op == "$first" ? 0 : _op == "$last" ? -1 : v[1].el().as_int64();
      // Negative positions count from the end: with three items, -1 becomes 2, while -4 becomes -1
      // and yields a missing value.
      if (idx < 0) idx += static_cast<int64_t>(items.size());
      if (idx < 0 || idx >= static_cast<int64_t>(items.size())) return {};
      return Value::of(items[static_cast<size_t>(idx)]);
    }
    return {};
  }

 private:
  std::string _op;
  std::vector<std::unique_ptr<Expr>> _args;
};

}  // namespace

// Chooses the node by the shape of e, and the node constructors call back here for nested
// expressions. A string that begins with "$" is a path, a document whose first key begins with "$"
// is an operator, other documents and arrays are built item by item, and the rest are constants.
std::unique_ptr<Expr> parse_expr(const Element& e) {
  if (e.type == BsonType::String && !e.str().empty() && e.str()[0] == '$') {
    return std::make_unique<FieldPathExpr>(e.str());
  }
  if (e.type == BsonType::Document) {
    Element first = e.doc().first();
    if (first && !first.key.empty() && first.key[0] == '$') {
      if (e.doc().count() != 1) {
        throw CommandError(15983,
                           "an expression specification must contain exactly one field, the name of the "
                           "expression. Found 2 fields");
      }
      // The argument of $literal is not parsed, so {$literal: "$a"} yields the string "$a" and not
      // a field.
      if (first.key == "$literal") return std::make_unique<LiteralExpr>(first);
      return std::make_unique<OpExpr>(std::string(first.key), first);
    }
    return std::make_unique<ObjectExpr>(e.doc());
  }
  if (e.type == BsonType::Array) return std::make_unique<ArrayExpr>(e.doc());
  return std::make_unique<LiteralExpr>(e);
}

// ---- projection ----

struct Projection::Node {
  bool leaf = false;           // include or exclude this field as a whole
  std::unique_ptr<Expr> expr;  // computed value
  // Kept in order of first mention, which is also the order in which computed fields are written.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;

  // Holds one node per name, so "a.b" and "a.c" share the node a. With create false an unknown
  // name gives null.
  Node* child(const std::string& name, bool create) {
    for (auto& [k, n] : children) {
      if (k == name) return n.get();
    }
    if (!create) return nullptr;
    children.emplace_back(name, std::make_unique<Node>());
    return children.back().second.get();
  }
};

// Builds a tree with one level per part of a dotted name, then settles the mode. The first flag on
// a field other than the top-level _id, or a computed field, fixes the mode, and a later entry
// that contradicts it throws. With add_fields each value is an expression, so {a: 1} sets a to 1
// instead of including it.
Projection::Projection(Doc spec, bool add_fields) : _root(std::make_unique<Node>()), _add_fields(add_fields) {
  int mode = add_fields ? 1 : 0;  // 0 unknown, 1 inclusion, -1 exclusion
  bool id_excluded = false;
  // Adds one spec entry at a dotted path below node.
  std::function<void(Node&, const std::string&, const Element&)> add = [&](Node& node, const std::string& path,
                                                                           const Element& e) {
    size_t dot = path.find('.');
    if (dot != std::string::npos) {
      add(*node.child(path.substr(0, dot), true), path.substr(dot + 1), e);
      return;
    }
    Node* n = node.child(path, true);
    bool is_flag = e.is_number() || e.type == BsonType::Bool;
    // A document whose first key is an operator is an expression; any other holds sub-fields, so
    // {a: {b: 1}} means the same as {"a.b": 1}. An empty document counts as nested too, so that it
    // can be rejected below.
    bool nested = e.type == BsonType::Document && !(e.doc().first() && e.doc().first().key[0] == '$');
    if (nested && !add_fields) {
      if (e.doc().empty()) throw CommandError(51270, "An empty sub-projection is not a valid value");
      for (const Element& c : e.doc()) add(*n, std::string(c.key), c);
      return;
    }
    if (is_flag && !add_fields) {
      bool include = e.truthy();
      // The top-level _id may be combined with either mode, so its flag is remembered in
      // id_excluded and leaves mode alone: {_id: 0, a: 1} is valid. A field such as "a._id" gets
      // no such treatment.
      bool is_id = &node == _root.get() && path == "_id";
      if (is_id) {
        id_excluded = !include;
        if (!include)
          n->leaf = true;
        else
          n->leaf = true;
        return;
      }
      int m = include ? 1 : -1;
      if (mode != 0 && mode != m) {
        throw CommandError(mode == 1 ? 31254 : 31253,
                           std::string("Cannot do ") + (include ? "inclusion" : "exclusion") + " on field " + path +
                               " in " + (mode == 1 ? "inclusion" : "exclusion") + " projection");
      }
      mode = m;
      n->leaf = true;
      return;
    }
    if (mode == -1) {
      throw CommandError(31252, "Cannot use expression other than $meta in exclusion projection");
    }
    // A computed field implies inclusion, so a later {b: 0} throws.
    mode = 1;
    n->expr = parse_expr(e);
  };
  for (const Element& e : spec) {
    if (e.key.empty()) throw CommandError(kBadValue, "FieldPath cannot be constructed with empty string");
    add(*_root, std::string(e.key), e);
  }
  // No entry fixed the mode: {_id: 0} alone becomes an exclusion, {_id: 1} alone an inclusion.
  if (mode == 0) mode = id_excluded ? -1 : 1;
  _inclusion = mode == 1;
  // Inclusion keeps _id unless excluded; exclusion drops it only when asked.
  Node* id = _root->child("_id", false);
  // In inclusion mode the tree lists what to keep, so _id gets a leaf if the spec does not name
  // it, and loses its leaf if the spec excludes it.
  if (_inclusion && !add_fields) {
    if (!id) {
      id = _root->child("_id", true);
      id->leaf = true;
    } else if (id_excluded) {
      _root->children.erase(std::remove_if(_root->children.begin(), _root->children.end(),
                                           [](const auto& c) { return c.first == "_id" && c.second->leaf; }),
                            _root->children.end());
    }
  } else if (!_inclusion && id && !id_excluded && id->leaf) {
    // In exclusion mode a leaf means drop, so the leaf left by an explicit {_id: 1} has to go, or
    // _id would be removed.
    _root->children.erase(
        std::remove_if(_root->children.begin(), _root->children.end(), [](const auto& c) { return c.first == "_id"; }),
        _root->children.end());
  }
}

// Defined after Node, because unique_ptr needs the complete type to destroy it.
Projection::~Projection() = default;

namespace {

// project_into and project_value call each other: the first applies one level of the tree to one
// document, the second descends into embedded documents and arrays.
void project_into(Builder& b, Doc d, Doc root, const Projection::Node& spec, bool inclusion, bool add_fields);

// Applies the same tree level to each document in an array, nested arrays included. A scalar where
// the tree expects sub-fields is kept by an exclusion and dropped by an inclusion: {"a.b": 1} on a
// = [7, {b: 2, c: 3}] gives [{b: 2}].
void project_value(Builder& b, std::string_view key, const Element& e, Doc root, const Projection::Node& spec,
                   bool inclusion, bool add_fields) {
  if (e.type == BsonType::Document) {
    b.open_doc(key);
    project_into(b, e.doc(), root, spec, inclusion, add_fields);
    b.close();
  } else if (e.type == BsonType::Array) {
    b.open_array(key);
    char tmp[24];
    size_t n = 0;
    for (const Element& x : e.doc()) {
      if (x.type == BsonType::Document || x.type == BsonType::Array) {
        project_value(b, array_key(n++, tmp), x, root, spec, inclusion, add_fields);
      } else if (!inclusion) {
        b.append_element(array_key(n++, tmp), x);
      }
    }
    b.close();
  } else if (!inclusion) {
    b.append_element(key, e);
  }
}

// Writes existing fields in document order, then computed ones in the order of the spec. root
// stays the full input document at every depth, so a nested expression still resolves "$x" from
// the top.
void project_into(Builder& b, Doc d, Doc root, const Projection::Node& spec, bool inclusion, bool add_fields) {
  std::vector<const std::string*> done;
  for (const Element& e : d) {
    const Projection::Node* n = nullptr;
    for (const auto& [k, c] : spec.children) {
      if (k == e.key) n = c.get();
    }
    if (!n) {
      // A field that the spec does not mention survives an exclusion but not an inclusion.
      if (!inclusion || add_fields) b.append_element(e);
      continue;
    }
    if (n->expr) continue;  // computed fields come after
    if (n->leaf) {
      if (inclusion) b.append_element(e);
      continue;
    }
    project_value(b, e.key, e, root, *n, inclusion, add_fields);
  }
  // Computed fields, and nested computed fields under a missing parent.
  for (const auto& [k, c] : spec.children) {
    // A replaced field moves behind the copied ones: {a: "$b", b: 1} on {a: 1, b: 2} gives {b: 2,
    // a: 2}.
    if (c->expr) {
      Value v = c->expr->eval(root);
      if (!v.missing()) b.append_element(k, v.el());
    } else if (!c->leaf && !d.get(k)) {
      // Reached when the parent is absent; a parent that exists was handled by project_value
      // above. The empty Doc makes the recursive call write computed fields only.
      bool has_expr =
          std::any_of(c->children.begin(), c->children.end(), [](const auto& x) { return x.second->expr != nullptr; });
      if (has_expr) {
        b.open_doc(k);
        project_into(b, Doc(), root, *c, inclusion, add_fields);
        b.close();
      }
    }
  }
}

}  // namespace

std::string Projection::apply(Doc d) const {
  Builder b;
  if (_add_fields) {
    // Existing fields keep their place when replaced; new ones are appended.
    MDoc m = MDoc::from(d);
    for (const auto& [k, c] : _root->children) {
      if (!c->expr) continue;
      // Evaluated against the untouched input and not against m, so {a: "$b", b: "$a"} on {a: 1,
      // b: 2} swaps the values to {a: 2, b: 1}.
      Value v = c->expr->eval(d);
      if (v.missing()) {
        // A missing result removes the field, even if the input had a value there.
        m.remove(k);
      } else {
        m.set(k, MValue::from(v.el()));
      }
    }
    return m.to_bson();
  }
  project_into(b, d, d, *_root, _inclusion, false);
  return b.finish();
}

// ---- stages ----

class Stage {
 public:
  virtual ~Stage() = default;
  // Puts the next document into out and returns true, or returns false at the end. After false,
  // out can hold leftovers, such as the last document that a MatchStage rejected.
  virtual bool next(Conn& c, std::string& out) = 0;
  // Does nothing by default; QueryStage overrides it to pass the call on to its query.
  virtual void suspend() {}
  // Not owned: points to the stage before this one in Pipeline's _stages. It stays null for the
  // first stage, which reads from the query instead.
  Stage* input = nullptr;
};

namespace {

class QueryStage : public Stage {
 public:
  QueryStage(std::shared_ptr<const CollectionInfo> coll, std::string filter, std::string sort, int64_t skip,
             int64_t limit)
      : _q(std::move(coll), std::move(filter), std::move(sort), skip, limit) {}
  bool next(Conn& c, std::string& out) override {
    Doc d;
    if (!_q.next(c, &d)) return false;
    // Copies the bytes, so the stages above do not depend on how long the view d stays valid.
    out.assign(d.bytes());
    return true;
  }
  void suspend() override { _q.suspend(); }

 private:
  QueryExec _q;
};

class MatchStage : public Stage {
 public:
  explicit MatchStage(Doc filter) : _m(filter) {}
  bool next(Conn& c, std::string& out) override {
    // Reads on until a document matches, so one call may consume many input documents.
    while (input->next(c, out)) {
      if (_m.matches(Doc(out))) return true;
    }
    return false;
  }

 private:
  Matcher _m;
};

class ProjectStage : public Stage {
 public:
  ProjectStage(Doc spec, bool add_fields) : _p(spec, add_fields) {}
  bool next(Conn& c, std::string& out) override {
    if (!input->next(c, out)) return false;
    // apply builds a new string before out is overwritten, so the Doc that views out stays valid
    // while it is read.
    out = _p.apply(Doc(out));
    return true;
  }

 private:
  Projection _p;
};

class SkipStage : public Stage {
 public:
  explicit SkipStage(int64_t n) : _n(n) {}
  bool next(Conn& c, std::string& out) override {
    // The first call uses up the count; later calls pass documents straight through.
    while (_n > 0) {
      if (!input->next(c, out)) return false;
      --_n;
    }
    return input->next(c, out);
  }

 private:
  int64_t _n;
};

class LimitStage : public Stage {
 public:
  explicit LimitStage(int64_t n) : _n(n) {}
  bool next(Conn& c, std::string& out) override {
    // Checked before the input is asked, so a limit that has been reached causes no further
    // reading.
    if (_n <= 0) return false;
    if (!input->next(c, out)) return false;
    --_n;
    return true;
  }

 private:
  int64_t _n;
};

// Yields one version of the current document per array element, with the array replaced by that
// element. _items views the bytes of _current, so _current must not change until the items are
// used up; next keeps to this by reading new input only when the queue is empty.
class UnwindStage : public Stage {
 public:
  UnwindStage(std::string path, std::string index_field, bool preserve)
      : _path(path), _index_field(std::move(index_field)), _preserve(preserve) {}

  bool next(Conn& c, std::string& out) override {
    while (true) {
      if (_pos < _items.size()) {
        out = with_value(_items[_pos], static_cast<int64_t>(_pos));
        ++_pos;
        return true;
      }
      if (!input->next(c, _current)) return false;
      _items.clear();
      _pos = 0;
      _scalar = false;
      Doc d(_current);
      Element v = lookup(d);
      if (v.type == BsonType::Array && !v.doc().empty()) {
        // Fills the queue and loops, so that the step at the top of the loop emits the first item
        // as well as the later ones.
        for (const Element& x : v.doc()) _items.push_back(x);
        continue;
      }
      if (v && !v.is_nullish() && v.type != BsonType::Array) {
        _items.push_back(v);  // a single value unwinds to itself, without an index
        _scalar = true;
        continue;
      }
      // Without _preserve such a document is dropped, and the loop reads the next one.
      if (_preserve) {
        // Missing, null or empty arrays pass through: an empty array's field is removed, null kept.
        if (_index_field.empty() && v.type != BsonType::Array) {
          out = _current;
        } else {
          MDoc m = MDoc::from(d);
          if (v.type == BsonType::Array) remove_at(m);
          if (!_index_field.empty()) {
            Builder b;
            b.append_null("");
            std::string nb = b.finish();
            m.set(_index_field, MValue::from(Doc(nb).first()));
          }
          out = m.to_bson();
        }
        return true;
      }
    }
  }

 private:
  // Follows embedded documents only; an array in the middle of the path makes the result missing.
  Element lookup(Doc d) const {
    Element cur{BsonType::Document, "", d.data(), d.size()};
    for (const auto& part : _path.parts) {
      if (cur.type != BsonType::Document) return {};
      cur = cur.doc().get(part);
      if (!cur) return {};
    }
    return cur;
  }

  void remove_at(MDoc& m) const {
    MDoc* cur = &m;
    for (size_t i = 0; i + 1 < _path.parts.size(); ++i) {
      MValue* v = cur->find(_path.parts[i]);
      if (!v || v->type != BsonType::Document) return;
      cur = &v->expand();
    }
    cur->remove(_path.parts.back());
  }

  std::string with_value(const Element& x, int64_t index) const {
    Doc d(_current);
    std::string out;
    // A plain field without an index field is replaced in one pass over the raw elements, which
    // keeps the field order and needs no MDoc.
    if (_path.parts.size() == 1 && _index_field.empty()) {
      Builder b;
      for (const Element& e : d) {
        if (e.key == _path.parts[0]) {
          b.append_element(e.key, x);
        } else {
          b.append_element(e);
        }
      }
      return b.finish();
    }
    MDoc m = MDoc::from(d);
    MDoc* cur = &m;
    // find has a result for each parent, because lookup reached the value through these same
    // documents.
    for (size_t i = 0; i + 1 < _path.parts.size(); ++i) cur = &cur->find(_path.parts[i])->expand();
    cur->set(_path.parts.back(), MValue::from(x));
    if (!_index_field.empty()) {
      Builder b;
      // A value that was not an array has no position, so its index is null.
      if (_scalar) {
        b.append_null("");
      } else {
        b.append_int64("", index);
      }
      std::string nb = b.finish();
      m.set(_index_field, MValue::from(Doc(nb).first()));
    }
    return m.to_bson();
  }

  Path _path;
  std::string _index_field;
  bool _preserve;
  std::string _current;
  std::vector<Element> _items;
  size_t _pos = 0;
  bool _scalar = false;
};

// Buffers all input on the first call, sorts it by encoded key and then hands out one row per
// call.
class SortStage : public Stage {
 public:
  SortStage(Doc spec, int64_t limit) : _spec(parse_sort(spec)), _limit(limit) {
    if (_spec.empty()) throw CommandError(15976, "$sort stage must have at least one sort key");
  }
  bool next(Conn& c, std::string& out) override {
    if (!_filled) {
      std::string d;
      uint64_t seq = 0;
      size_t bytes = 0;
      while (input->next(c, d)) {
        bytes += d.size();
        // The total covers the documents' bytes, not the keys; 100 * 1024 * 1024 is the 104857600
        // in the message.
        if (bytes > 100u * 1024 * 1024 && _limit == 0) {
          throw CommandError(292, "Sort exceeded memory limit of 104857600 bytes");
        }
        // Braced initialisers are evaluated from left to right, so the key is computed from d
        // before d is moved away.
        _rows.push_back(Row{sort_key(_spec, Doc(d)), seq++, std::move(d)});
      }
      // One string comparison covers all sort fields, because sort_key encodes them together.
      // stable_sort keeps the input order of rows with equal keys.
      std::stable_sort(_rows.begin(), _rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
      _filled = true;
    }
    if (_pos >= _rows.size()) return false;
    // The row is moved out, so it can be delivered only once; _pos never goes back.
    out = std::move(_rows[_pos++].doc);
    return true;
  }

 private:
  struct Row {
    std::string key;
    uint64_t seq;
    std::string doc;
  };
  SortSpec _spec;
  int64_t _limit;
  std::vector<Row> _rows;
  size_t _pos = 0;
  bool _filled = false;
};

class CountStage : public Stage {
 public:
  explicit CountStage(std::string field) : _field(std::move(field)) {}
  bool next(Conn& c, std::string& out) override {
    if (_done) return false;
    // Set before the input is read, so a second call ends at once instead of asking a drained
    // input again.
    _done = true;
    int64_t n = 0;
    std::string d;
    while (input->next(c, d)) ++n;
    // An empty input yields no document at all rather than a count of 0.
    if (n == 0) return false;
    Builder b;
    if (n <= std::numeric_limits<int32_t>::max()) {
      b.append_int32(_field, static_cast<int32_t>(n));
    } else {
      b.append_int64(_field, n);
    }
    out = b.finish();
    return true;
  }

 private:
  std::string _field;
  bool _done = false;
};

enum class Acc { Sum, Avg, Min, Max, First, Last, Push, AddToSet, Count };

struct AccSpec {
  std::string name;
  Acc op;
  std::unique_ptr<Expr> expr;
};

// Running state of one accumulator in one group. Sum and Avg use the totals, flags and count,
// Count uses isum, Min, Max, First and Last use v and has, and Push and AddToSet fill items, with
// keys for AddToSet's duplicates.
struct AccState {
  int64_t isum = 0;
  double dsum = 0;
  bool is_double = false, is_long = false, overflow = false;
  int64_t count = 0;
  Value v;
  bool has = false;
  std::vector<Value> items;
  std::unordered_set<std::string> keys;
};

// Groups by hashing: the first call drains the input through fill, then each call returns one
// group. _order holds the keys by first appearance, since the unordered _groups cannot give a
// stable output order.
class GroupStage : public Stage {
 public:
  explicit GroupStage(Doc spec) {
    Element id = spec.get("_id");
    if (!id) throw CommandError(15955, "a group specification must include an _id");
    _id = parse_expr(id);
    for (const Element& e : spec) {
      if (e.key == "_id") continue;
      if (e.type != BsonType::Document || e.doc().count() != 1) {
        throw CommandError(40234, "The field '" + std::string(e.key) + "' must be an accumulator object");
      }
      Element a = e.doc().first();
      static const std::pair<const char*, Acc> ops[] = {
          {"$sum", Acc::Sum},   {"$avg", Acc::Avg},           {"$min", Acc::Min},
          {"$max", Acc::Max},   {"$first", Acc::First},       {"$last", Acc::Last},
          {"$push", Acc::Push}, {"$addToSet", Acc::AddToSet}, {"$count", Acc::Count}};
      auto it = std::find_if(std::begin(ops), std::end(ops), [&](const auto& o) { return a.key == o.first; });
      if (it == std::end(ops)) throw CommandError(15952, "unknown group operator '" + std::string(a.key) + "'");
      // Count has no expression, so expr is null and accumulate has to deal with Count before it
      // evaluates expr.
      _accs.push_back(AccSpec{std::string(e.key), it->second, it->second == Acc::Count ? nullptr : parse_expr(a)});
    }
  }

  bool next(Conn& c, std::string& out) override {
    if (!_filled) fill(c);
    if (_pos >= _order.size()) return false;
    Group& g = _groups[_order[_pos++]];
    Builder b;
    if (g.id.missing()) {
      b.append_null("_id");
    } else {
      b.append_element("_id", g.id.el());
    }
    for (size_t i = 0; i < _accs.size(); ++i) result(b, _accs[i], g.state[i]);
    out = b.finish();
    return true;
  }

 private:
  struct Group {
    Value id;
    std::vector<AccState> state;
  };

  void fill(Conn& c) {
    std::string d;
    while (input->next(c, d)) {
      Doc doc(d);
      Value id = _id->eval(doc);
      // Encoded keys put 5, 5L and 5.0 into one group, and a missing id shares the group of null.
      // The id written out later is the one from the group's first document.
      std::string key = id.missing() ? null_key() : encode_key(id.el());
      auto it = _groups.find(key);
      if (it == _groups.end()) {
        // state runs parallel to _accs: entry i belongs to accumulator i.
        it = _groups.emplace(key, Group{id, std::vector<AccState>(_accs.size())}).first;
        _order.push_back(key);
      }
      for (size_t i = 0; i < _accs.size(); ++i) accumulate(_accs[i], it->second.state[i], doc);
    }
    _filled = true;
  }

  static void accumulate(const AccSpec& a, AccState& s, Doc doc) {
    if (a.op == Acc::Count) {
      ++s.isum;
      return;
    }
    Value v = a.expr->eval(doc);
    Element e = v.el();
    switch (a.op) {
      case Acc::Sum:
      case Acc::Avg:
        // Values that are not numbers are ignored and do not count toward the average either.
        if (!e.is_number()) return;
        ++s.count;
        if (e.type == BsonType::Double || e.type == BsonType::Decimal128) s.is_double = true;
        if (e.type == BsonType::Int64) s.is_long = true;
        s.dsum += e.as_double();
        // After an overflow isum is no longer usable, so the flag stops further additions and
        // result falls back to dsum, which is updated for each number.
        if (!s.overflow && __builtin_add_overflow(s.isum, e.as_int64(), &s.isum)) s.overflow = true;
        return;
      case Acc::Min:
      case Acc::Max:
        // Nullish values never compete. A group that has nothing else leaves v missing, which
        // result writes as null.
        if (v.missing() || e.is_nullish()) return;
        if (!s.has || (a.op == Acc::Min ? compare_values(e, s.v.el()) < 0 : compare_values(e, s.v.el()) > 0)) {
          s.v = v;
          s.has = true;
        }
        return;
      case Acc::First:
        // has, not v, tells whether a document was seen: if the first one lacks the field, v stays
        // missing and the result is null even when later documents have a value.
        if (!s.has) {
          s.v = v;
          s.has = true;
        }
        return;
      case Acc::Last:
        s.v = v;
        s.has = true;
        return;
      case Acc::Push:
        // A missing value is skipped, but an explicit null is added.
        if (!v.missing()) s.items.push_back(v);
        return;
      case Acc::AddToSet:
        // The encoded key detects duplicates, so 5 and 5.0 add one item, the one seen first.
        if (!v.missing() && s.keys.insert(encode_key(e)).second) s.items.push_back(v);
        return;
      case Acc::Count:
        return;
    }
  }

  static void result(Builder& b, const AccSpec& a, const AccState& s) {
    switch (a.op) {
      case Acc::Count:
        if (s.isum <= std::numeric_limits<int32_t>::max()) {
          b.append_int32(a.name, static_cast<int32_t>(s.isum));
        } else {
          b.append_int64(a.name, s.isum);
        }
        return;
      case Acc::Sum:
        // The type follows the inputs. A double or an overflow gives a double, and an int64 input
        // keeps the sum int64 even when it is small. Int32 inputs alone give int32 until the sum
        // leaves that range: 2147483647 + 1 is written as the int64 2147483648.
        if (s.is_double || s.overflow) {
          b.append_double(a.name, s.dsum);
        } else if (!s.is_long && s.isum >= std::numeric_limits<int32_t>::min() &&
                   s.isum <= std::numeric_limits<int32_t>::max()) {
          b.append_int32(a.name, static_cast<int32_t>(s.isum));
        } else {
          b.append_int64(a.name, s.isum);
        }
        return;
      case Acc::Avg:
        // Without a numeric value there is no average; the test also avoids a division by zero.
        if (s.count == 0) {
          b.append_null(a.name);
        } else {
          b.append_double(a.name, s.dsum / static_cast<double>(s.count));
        }
        return;
      case Acc::Min:
      case Acc::Max:
      case Acc::First:
      case Acc::Last:
        if (s.v.missing()) {
          b.append_null(a.name);
        } else {
          b.append_element(a.name, s.v.el());
        }
        return;
      case Acc::Push:
      case Acc::AddToSet: {
        b.open_array(a.name);
        char tmp[24];
        for (size_t i = 0; i < s.items.size(); ++i) b.append_element(array_key(i, tmp), s.items[i].el());
        b.close();
        return;
      }
    }
  }

  std::unique_ptr<Expr> _id;
  std::vector<AccSpec> _accs;
  std::unordered_map<std::string, Group> _groups;
  std::vector<std::string> _order;
  size_t _pos = 0;
  bool _filled = false;
};

int64_t stage_count(const Element& e, const char* stage) {
  // Whole doubles such as 2.0 pass, 2.5 does not, and NaN fails because it differs from itself.
  if (!e.is_number() || e.as_double() != std::floor(e.as_double())) {
    throw CommandError(15957, std::string("the ") + stage + " must be specified as a number");
  }
  int64_t n = e.as_int64();
  // Zero is fine for a skip but not for a limit, where the Pipeline constructor uses 0 to say that
  // no $limit was given. string_view compares the text; two char pointers would compare addresses.
  if (n < 0 || (n == 0 && std::string_view(stage) == "limit")) {
    throw CommandError(15958, std::string("the ") + stage + " must be positive");
  }
  return n;
}

}  // namespace

// Works on its own copy of the stages: the Elements in list, and those kept by parsed filters such
// as MatchStage's, point into _bytes and have to last as long as the Pipeline.
Pipeline::Pipeline(std::shared_ptr<const CollectionInfo> coll, Doc stages) : _bytes(stages.bytes()) {
  std::vector<Element> list;
  for (const Element& s : Doc(_bytes)) {
    if (s.type != BsonType::Document || s.doc().count() != 1) {
      throw CommandError(40323, "A pipeline stage specification object must contain exactly one field.");
    }
    list.push_back(s.doc().first());
  }
  // The leading $match, $sort, $skip and $limit become the query.
  size_t i = 0;
  // Each step below takes at most one stage, in this fixed order. With $limit 5 followed by $skip
  // 2, only the limit enters the query and the $skip becomes a SkipStage, so five documents are
  // read and three remain; a query that skips two and then takes five would return others.
  std::string filter = Builder().finish(), sort = Builder().finish();
  int64_t skip = 0, limit = 0;
  if (i < list.size() && list[i].key == "$match") {
    if (list[i].type != BsonType::Document)
      throw CommandError(15959, "the match filter must be an expression in an object");
    filter.assign(list[i].doc().bytes());
    ++i;
  }
  if (i < list.size() && list[i].key == "$sort") {
    if (list[i].type != BsonType::Document) throw CommandError(15973, "the $sort key specification must be an object");
    if (list[i].doc().empty()) throw CommandError(15976, "$sort stage must have at least one sort key");
    sort.assign(list[i].doc().bytes());
    ++i;
  }
  if (i < list.size() && list[i].key == "$skip") skip = stage_count(list[i++], "skip");
  if (i < list.size() && list[i].key == "$limit") limit = stage_count(list[i++], "limit");
  // Added even if no stage was absorbed, so the chain has a source and _stages is never empty.
  _stages.push_back(std::make_unique<QueryStage>(coll, std::move(filter), std::move(sort), skip, limit));

  for (; i < list.size(); ++i) {
    const Element& s = list[i];
    std::string_view name = s.key;
    std::unique_ptr<Stage> st;
    if (name == "$match") {
      if (s.type != BsonType::Document)
        throw CommandError(15959, "the match filter must be an expression in an object");
      st = std::make_unique<MatchStage>(s.doc());
    } else if (name == "$project") {
      if (s.type != BsonType::Document) throw CommandError(15969, "$project specification must be an object");
      if (s.doc().empty()) throw CommandError(51272, "projection specification must have at least one field");
      st = std::make_unique<ProjectStage>(s.doc(), false);
    } else if (name == "$addFields" || name == "$set") {
      if (s.type != BsonType::Document) throw CommandError(40272, "$addFields specification stage must be an object");
      st = std::make_unique<ProjectStage>(s.doc(), true);
    } else if (name == "$unset") {
      // { $unset: "a" } or { $unset: ["a", "b"] } is an exclusion projection.
      Builder b;
      if (s.type == BsonType::String) {
        b.append_int32(s.str(), 0);
      } else if (s.type == BsonType::Array) {
        for (const Element& f : s.doc()) {
          if (f.type != BsonType::String)
            throw CommandError(31120, "$unset specification must be a string or an array of strings");
          b.append_int32(f.str(), 0);
        }
      } else {
        throw CommandError(31002, "$unset specification must be a string or an array");
      }
      // spec may die at the end of this branch, because an exclusion leaves only copied names and
      // flags in the projection and no view of the spec.
      std::string spec = b.finish();
      st = std::make_unique<ProjectStage>(Doc(spec), false);
    } else if (name == "$unwind") {
      std::string path, index_field;
      bool preserve = false;
      if (s.type == BsonType::String) {
        path = std::string(s.str());
      } else if (s.type == BsonType::Document) {
        Element p = s.doc().get("path");
        if (p.type != BsonType::String) throw CommandError(28812, "no path specified to $unwind stage");
        path = std::string(p.str());
        // Without this field index_field stays empty, which UnwindStage takes as no index wanted.
        if (Element ia = s.doc().get("includeArrayIndex")) index_field = std::string(ia.str());
        preserve = s.doc().get("preserveNullAndEmptyArrays").truthy();
      } else {
        throw CommandError(15981, "expected either a string or an object as specification for $unwind stage");
      }
      // At least one character has to follow the "$", which is stripped before the path reaches
      // UnwindStage.
      if (path.size() < 2 || path[0] != '$') {
        throw CommandError(28818, "path option to $unwind stage should be prefixed with a '$': " + path);
      }
      st = std::make_unique<UnwindStage>(path.substr(1), index_field, preserve);
    } else if (name == "$group") {
      if (s.type != BsonType::Document) throw CommandError(15947, "a group's fields must be specified in an object");
      st = std::make_unique<GroupStage>(s.doc());
    } else if (name == "$sort") {
      if (s.type != BsonType::Document) throw CommandError(15973, "the $sort key specification must be an object");
      int64_t lim = 0;
      st = std::make_unique<SortStage>(s.doc(), lim);
    } else if (name == "$skip") {
      st = std::make_unique<SkipStage>(stage_count(s, "skip"));
    } else if (name == "$limit") {
      st = std::make_unique<LimitStage>(stage_count(s, "limit"));
    } else if (name == "$count") {
      if (s.type != BsonType::String || s.str().empty() || s.str()[0] == '$' ||
          s.str().find('.') != std::string_view::npos) {
        throw CommandError(40156, "the count field must be a non-empty string without $ or dots");
      }
      st = std::make_unique<CountStage>(std::string(s.str()));
    } else {
      throw CommandError(kUnknownStage, "Unrecognized pipeline stage name: '" + std::string(name) + "'");
    }
    // The stages live on the heap, so this raw pointer stays valid when _stages grows.
    st->input = _stages.back().get();
    _stages.push_back(std::move(st));
  }
}

// Defined where Stage is complete, as destroying the owned stages requires.
Pipeline::~Pipeline() = default;

bool Pipeline::next(Conn& c, std::string& out) {
  return _stages.back()->next(c, out);
}

void Pipeline::suspend() {
  // The first stage is the QueryStage, the one stage that has something to suspend.
  _stages.front()->suspend();
}

}  // namespace tarnwick::dbserver
