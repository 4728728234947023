/*
 * Turns the BSON form of an aggregation expression into a tree of Expr nodes, then evaluates that
 * tree against one document at a time. parse_expr picks the node class, and the node constructors
 * call it again for their children, so unknown operators, wrong argument counts and bad paths fail
 * at parse time, while wrong operand types fail during evaluation. Operator nodes find their
 * function in a single table and hand it an OpArgs, through which it evaluates its arguments.
 * Results travel as Value, where missing differs from null, and each node or operator decides what
 * a missing input becomes. Evaluation leaves the tree unchanged.
 */
#include "expressions.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "matcher.h"

namespace tarnwick::dbserver {

namespace {

// Every computed value is built here. The fill callback must append exactly one element with an
// empty key, since Value::el() reads back just the first element.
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
Value int_value(int64_t v) {
  return make_value([&](Builder& b) {
    // Uses the narrowest integer type that holds the result: 2147483647 is stored as int32,
    // 2147483648 as int64.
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
  if (i == parts.size()) return Value::of(cur);
  if (cur.type == BsonType::Document) {
    Element e = cur.doc().get(parts[i]);
    if (!e) return {};
    return path_value(e, parts, i + 1);
  }
  // An array uses up no path part, so the index i is passed on unchanged to its elements. With
  // path a.b, {a: [{b: 1}, 5, {c: 2}, {b: 3}]} gives [1, 3]: 5 is skipped as a scalar and {c: 2}
  // yields a missing value. If nothing matches, the result is an empty array, not a missing value.
  if (cur.type == BsonType::Array) {
    Builder b;
    b.open_array("");
    size_t n = 0;
    char tmp[24];
    for (const Element& x : cur.doc()) {
      if (x.type != BsonType::Document && x.type != BsonType::Array) continue;
      Value v = path_value(x, parts, i);
      if (v.missing()) continue;
      // n advances only for kept values, so the keys of the result run 0, 1, 2 without gaps.
      b.append_element(array_key(n++, tmp), v.el());
    }
    b.close();
    return Value{b.finish()};
  }
  return {};
}

class FieldPathExpr : public Expr {
 public:
  explicit FieldPathExpr(std::string_view p) {
    // Leaves _parts empty, for which path_value returns the whole document. This has to come
    // before the check for undefined variables, which would reject both names.
    if (p == "$$ROOT" || p == "$$CURRENT") return;
    // Cuts the variable but keeps the dot: "$$ROOT.a" becomes ".a". The path then starts at the
    // second character, just as it does for "$a".
    if (p.rfind("$$ROOT.", 0) == 0) p.remove_prefix(6);
    if (p.rfind("$$CURRENT.", 0) == 0) p.remove_prefix(9);
    // A second dollar sign still present here means some other variable, so "$$NOW" is refused as
    // NOW.
    if (p.size() >= 2 && p[1] == '$')
      throw CommandError(kUndefinedVariable, "Use of undefined variable: " + std::string(p.substr(2)));
    Path path(p.substr(1));
    for (const auto& part : path.parts) {
      if (part.empty()) throw CommandError(kEmptyFieldPath, "FieldPath field names may not be empty strings.");
    }
    _parts = path.parts;
  }
  Value eval(Doc root) const override {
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

// A field whose expression yields a missing value is left out of the result, whereas ArrayExpr
// writes null.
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
      // Null holds the place of a missing item so that later items keep their positions: ["$a",
      // "$b"] over {b: 2} gives [null, 2].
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

// ---- operators ----

// The arguments of an operator: evaluated on demand, so that $cond evaluates only the branch it takes.
class OpArgs {
 public:
  // Keeps a reference to the node's argument list, so it must not outlive the node. OpExpr::eval
  // creates one for each call.
  OpArgs(const std::vector<std::unique_ptr<Expr>>& exprs, Doc root) : _exprs(exprs), _root(root) {}
  Value eval(size_t i) const { return _exprs[i]->eval(_root); }
  std::vector<Value> eval_all() const {
    std::vector<Value> v;
    v.reserve(_exprs.size());
    for (const auto& e : _exprs) v.push_back(e->eval(_root));
    return v;
  }

 private:
  const std::vector<std::unique_ptr<Expr>>& _exprs;
  Doc _root;
};

bool nullish(const Value& x) {
  return x.missing() || x.el().is_nullish();
}

// Arguments are checked from left to right, so the first null or non-string decides: ["a", null,
// 5] gives null, but ["a", 5, null] throws.
Value concat(std::string_view, const OpArgs& a) {
  std::string s;
  for (const auto& x : a.eval_all()) {
    if (nullish(x)) return null_value();
    if (x.el().type != BsonType::String) throw CommandError(kConcatNeedsStrings, "$concat only supports strings");
    s.append(x.el().str());
  }
  return string_value(s);
}

// A null or missing argument gives an empty string here, while to_string gives null for it.
Value change_case(std::string_view op, const OpArgs& a) {
  Value v = a.eval(0);
  if (nullish(v)) return string_value("");
  std::string s(v.el().type == BsonType::String ? v.el().str() : to_display(v.el()));
  // Works byte by byte. The cast to unsigned char is required because tolower and toupper are
  // undefined for negative char values.
  for (char& ch : s)
    ch = static_cast<char>(op == "$toLower" ? std::tolower(static_cast<unsigned char>(ch))
                                            : std::toupper(static_cast<unsigned char>(ch)));
  return string_value(s);
}

Value to_string(std::string_view, const OpArgs& a) {
  Value v = a.eval(0);
  if (nullish(v)) return null_value();
  Element e = v.el();
  return string_value(e.type == BsonType::String ? std::string(e.str()) : to_display(e));
}

Value size(std::string_view, const OpArgs& a) {
  Value v = a.eval(0);
  if (v.el().type != BsonType::Array) throw CommandError(kSizeNeedsArray, "The argument to $size must be an array");
  return int_value(static_cast<int64_t>(v.el().doc().count()));
}

Value is_array(std::string_view, const OpArgs& a) {
  return bool_value(a.eval(0).el().type == BsonType::Array);
}

// When every argument is null or missing, the last one is returned as it is, so the result can
// itself be missing.
Value if_null(std::string_view, const OpArgs& a) {
  std::vector<Value> v = a.eval_all();
  for (const auto& x : v) {
    if (!nullish(x)) return x;
  }
  return v.back();
}

Value add_or_multiply(std::string_view op, const OpArgs& a) {
  bool add = op == "$add";
  bool is_double = false, is_date = false;
  // Starts from the neutral element, so $add without arguments gives 0 and $multiply gives 1. The
  // integer and double totals are kept side by side because a double may turn up only at a later
  // argument: for [1, 2.5] the double total 3.5 is returned.
  int64_t isum = add ? 0 : 1;
  double dsum = static_cast<double>(isum);
  for (const auto& x : a.eval_all()) {
    if (nullish(x)) return null_value();
    Element e = x.el();
    if (e.type == BsonType::Date && add) {
      is_date = true;
      isum += e.date();
      dsum += static_cast<double>(e.date());
      continue;
    }
    if (!e.is_number()) throw CommandError(kAddNeedsNumbers, std::string(op) + " only supports numeric or date types");
    if (e.type == BsonType::Double || e.type == BsonType::Decimal128) is_double = true;
    if (add) {
      isum += e.as_int64();
      dsum += e.as_double();
    } else {
      isum *= e.as_int64();
      dsum *= e.as_double();
    }
  }
  // One date among the terms makes the result a date. A fractional total is cut to whole units:
  // date value 1000 plus 1.5 becomes 1001.
  if (is_date) return make_value([&](Builder& b) { b.append_date("", is_double ? static_cast<int64_t>(dsum) : isum); });
  return is_double ? double_value(dsum) : int_value(isum);
}

Value subtract_or_divide(std::string_view op, const OpArgs& args) {
  std::vector<Value> v = args.eval_all();
  if (nullish(v[0]) || nullish(v[1])) return null_value();
  Element a = v[0].el(), b = v[1].el();
  if (op == "$subtract" && a.type == BsonType::Date && b.type == BsonType::Date) {
    // Appended directly as int64 rather than through int_value, so the difference of two dates has
    // the same type however small it is.
    return make_value([&](Builder& bb) { bb.append_int64("", a.date() - b.date()); });
  }
  if (!a.is_number() || !b.is_number())
    throw CommandError(kSubtractNeedsNumbers, std::string(op) + " only supports numeric types");
  if (op == "$divide") {
    if (b.as_double() == 0) throw CommandError(kBadValue, "can't $divide by zero");
    // Division gives a double even for two integers: 4 by 2 is 2.0.
    return double_value(a.as_double() / b.as_double());
  }
  if (a.type == BsonType::Double || b.type == BsonType::Double) return double_value(a.as_double() - b.as_double());
  return int_value(a.as_int64() - b.as_int64());
}

Value compare(std::string_view op, const OpArgs& args) {
  std::vector<Value> v = args.eval_all();
  // A missing operand counts as null, so $eq of an absent field and null is true.
  Value a = v[0].missing() ? null_value() : v[0];
  Value b = v[1].missing() ? null_value() : v[1];
  int c = compare_values(a.el(), b.el());
  if (op == "$cmp") return int_value(c < 0 ? -1 : c > 0 ? 1 : 0);
  bool r = op == "$eq"    ? c == 0
           : op == "$ne"  ? c != 0
           : op == "$gt"  ? c > 0
           : op == "$gte" ? c >= 0
           : op == "$lt"  ? c < 0
                          : c <= 0;
  return bool_value(r);
}

// Evaluates the condition and then only the chosen branch, so an error in the other branch, such
// as a division by zero, is not raised.
Value cond(std::string_view, const OpArgs& a) {
  return a.eval(a.eval(0).el().truthy() ? 1 : 2);
}

Value logical(std::string_view op, const OpArgs& a) {
  std::vector<Value> v = a.eval_all();
  auto truthy = [](const Value& x) { return x.el().truthy(); };
  // With no arguments, $and gives true and $or gives false, as all_of and any_of do on an empty
  // range.
  if (op == "$and") return bool_value(std::all_of(v.begin(), v.end(), truthy));
  if (op == "$or") return bool_value(std::any_of(v.begin(), v.end(), truthy));
  return bool_value(!truthy(v[0]));  // $not
}

Value in(std::string_view, const OpArgs& args) {
  std::vector<Value> v = args.eval_all();
  if (v[1].el().type != BsonType::Array)
    throw CommandError(kInNeedsArray, "$in requires an array as a second argument");
  Value a = v[0].missing() ? null_value() : v[0];
  for (const Element& x : v[1].el().doc()) {
    if (values_equal(a.el(), x)) return bool_value(true);
  }
  return bool_value(false);
}

Value element_at(std::string_view op, const OpArgs& args) {
  std::vector<Value> v = args.eval_all();
  if (nullish(v[0])) return null_value();
  if (v[0].el().type != BsonType::Array)
    throw CommandError(kArrayElemAtNeedsArray, std::string(op) + "'s argument must be an array");
  std::vector<Element> items;
  for (const Element& x : v[0].el().doc()) items.push_back(x);
  // $first and $last have a single argument, so v[1] exists only for $arrayElemAt and is read only
  // in that case.
  int64_t idx = op == "$first" ? 0 : op == "$last" ? -1 : v[1].el().as_int64();
  // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and
  // yields a missing value, as does any index past the end.
  if (idx < 0) idx += static_cast<int64_t>(items.size());
  if (idx < 0 || idx >= static_cast<int64_t>(items.size())) return {};
  return Value::of(items[static_cast<size_t>(idx)]);
}

// The function receives the operator's name because several names share one function, which
// branches on it.
struct Operator {
  int min_args, max_args;
  Value (*eval)(std::string_view op, const OpArgs& args);
};

// Works as an upper limit all the same: 1001 arguments fail the arity check.
constexpr int kAnyNumber = 1000;

// Built on the first call and not changed afterwards, so the pointers that OpExpr keeps into it
// stay valid. The keys are views of string literals, which live as long as the program.
const std::unordered_map<std::string_view, Operator>& operators() {
  static const std::unordered_map<std::string_view, Operator> table = {
      {"$concat", {0, kAnyNumber, concat}},
      {"$toLower", {1, 1, change_case}},
      {"$toUpper", {1, 1, change_case}},
      {"$toString", {1, 1, to_string}},
      {"$size", {1, 1, size}},
      {"$isArray", {1, 1, is_array}},
      {"$ifNull", {2, kAnyNumber, if_null}},
      {"$add", {0, kAnyNumber, add_or_multiply}},
      {"$multiply", {0, kAnyNumber, add_or_multiply}},
      {"$subtract", {2, 2, subtract_or_divide}},
      {"$divide", {2, 2, subtract_or_divide}},
      {"$eq", {2, 2, compare}},
      {"$ne", {2, 2, compare}},
      {"$gt", {2, 2, compare}},
      {"$gte", {2, 2, compare}},
      {"$lt", {2, 2, compare}},
      {"$lte", {2, 2, compare}},
      {"$cmp", {2, 2, compare}},
      {"$cond", {3, 3, cond}},
      {"$and", {0, kAnyNumber, logical}},
      {"$or", {0, kAnyNumber, logical}},
      {"$not", {1, 1, logical}},
      {"$in", {2, 2, in}},
      {"$arrayElemAt", {2, 2, element_at}},
      {"$first", {1, 1, element_at}},
      {"$last", {1, 1, element_at}},
  };
  return table;
}

class OpExpr : public Expr {
 public:
  OpExpr(std::string op, const Element& args) : _name(std::move(op)) {
    // An array is read as the argument list and anything else as a single argument, so {$size:
    // "$a"} equals {$size: ["$a"]}. To pass a literal array to a one-argument operator it must be
    // nested: {$isArray: [[1, 2]]}.
    if (args.type == BsonType::Array) {
      for (const Element& a : args.doc()) _args.push_back(parse_expr(a));
    } else {
      _args.push_back(parse_expr(args));
    }
    auto it = operators().find(_name);
    if (it == operators().end())
      throw CommandError(kInvalidPipelineOperator, "Unrecognized expression '" + _name + "'");
    _op = &it->second;
    auto n = static_cast<int>(_args.size());
    // The evaluation functions index their arguments without checking, so they depend on this test
    // and on the minimum in the table.
    if (n < _op->min_args || n > _op->max_args) {
      throw CommandError(kExpressionArity, "Expression " + _name + " takes " + std::to_string(_op->min_args) +
                                               " arguments. " + std::to_string(n) + " were passed in.");
    }
  }

  Value eval(Doc root) const override { return _op->eval(_name, OpArgs(_args, root)); }

 private:
  std::string _name;
  const Operator* _op = nullptr;
  std::vector<std::unique_ptr<Expr>> _args;
};

}  // namespace

std::unique_ptr<Expr> parse_expr(const Element& e) {
  if (e.type == BsonType::String && !e.str().empty() && e.str()[0] == '$') {
    return std::make_unique<FieldPathExpr>(e.str());
  }
  if (e.type == BsonType::Document) {
    Element first = e.doc().first();
    // The first key decides: a leading dollar sign makes the document an operator call, which must
    // then be its only field. An empty document becomes an ObjectExpr and evaluates to an empty
    // document.
    if (first && !first.key.empty() && first.key[0] == '$') {
      if (e.doc().count() != 1) {
        throw CommandError(kExpressionFieldCount,
                           "an expression specification must contain exactly one field, the name of the "
                           "expression. Found 2 fields");
      }
      // The operand is not parsed, so {$literal: "$a"} yields the string "$a" instead of reading
      // field a.
      if (first.key == "$literal") return std::make_unique<LiteralExpr>(first);
      return std::make_unique<OpExpr>(std::string(first.key), first);
    }
    return std::make_unique<ObjectExpr>(e.doc());
  }
  if (e.type == BsonType::Array) return std::make_unique<ArrayExpr>(e.doc());
  return std::make_unique<LiteralExpr>(e);
}

}  // namespace tarnwick::dbserver
