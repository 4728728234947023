/*
 * Turns a filter document into a tree of predicate nodes and evaluates that tree against
 * documents. The Matcher constructor runs a Parser, which builds the tree and on the way notes the
 * top-level conditions an index could serve. matches then walks the tree, with Field nodes
 * following their dotted path through nested documents and arrays. Filters the parser rejects
 * throw CommandError before a document is looked at. The last methods read the shape of the
 * finished tree to tell a caller whether certain conditions make up the whole filter.
 */
#include "matcher.h"

#include <algorithm>
#include <optional>

#include "errors.h"

namespace tarnwick::dbserver {

// Splits at each dot and keeps empty parts: "a.b" gives a and b, "a..b" has an empty part in the
// middle, and an empty path gives one empty part. parts is therefore never empty, and the walkers
// below read parts[0] without a check.
Path::Path(std::string_view p) : text(p) {
  size_t start = 0;
  while (true) {
    size_t dot = p.find('.', start);
    parts.emplace_back(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

namespace {

bool is_array_index(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adds to out the values the path reaches from parts[i] on, and nothing where a field is missing.
// For a.b and {a: [{b: 1}, {b: [2, 3]}]} it adds 1, 2 and 3, with [2, 3] itself before the 2 when
// whole_arrays is set. saw_array is only ever set to true, so the caller has to clear it first.
void collect_rec(Doc d, const Path& path, size_t i, std::vector<Element>& out, bool whole_arrays, bool* saw_array) {
  Element e = d.get(path.parts[i]);
  if (!e) return;
  if (i + 1 == path.parts.size()) {
    if (e.type == BsonType::Array) {
      if (saw_array) *saw_array = true;
      if (whole_arrays) out.push_back(e);
      for (const Element& x : e.doc()) out.push_back(x);
    } else {
      out.push_back(e);
    }
    return;
  }
  if (e.type == BsonType::Document) {
    collect_rec(e.doc(), path, i + 1, out, whole_arrays, saw_array);
  } else if (e.type == BsonType::Array) {
    if (saw_array) *saw_array = true;
    if (is_array_index(path.parts[i + 1])) {
      Element x = e.doc().get(path.parts[i + 1]);
      if (x) {
        if (i + 2 == path.parts.size()) {
          out.push_back(x);
        } else if (x.type == BsonType::Document) {
          collect_rec(x.doc(), path, i + 2, out, whole_arrays, saw_array);
        }
      }
    }
    // A numeric part may be a position or a field name inside the elements, so both readings are
    // followed: a.0 on {a: [{"0": 5}]} adds the document {"0": 5} and then 5.
    for (const Element& x : e.doc()) {
      if (x.type == BsonType::Document) collect_rec(x.doc(), path, i + 1, out, whole_arrays, saw_array);
    }
  }
}

}  // namespace

void collect_values(Doc d, const Path& path, std::vector<Element>& out, bool whole_arrays, bool* saw_array) {
  collect_rec(d, path, 0, out, whole_arrays, saw_array);
}

// ---- predicate tree ----

enum class Op { And, Or, Nor, Not, True, False, Field };

enum class Leaf { Eq, Gt, Gte, Lt, Lte, In, Regex, Exists, Size, Type, ElemMatchValue, ElemMatchDoc };

// op decides which fields count: And, Or and Nor use children, Not uses its first child, and Field
// uses path, leaf and the operands that leaf needs. Under ElemMatchValue the children are Field
// nodes whose path is not used, since they are tested directly on array elements.
struct Matcher::Node {
  Op op = Op::True;
  std::vector<std::unique_ptr<Node>> children;  // And/Or/Nor/Not; the predicates of ElemMatch

  // Op::Field: the positive predicate is evaluated over every value the path reaches.
  std::unique_ptr<Path> path;
  Leaf leaf = Leaf::Eq;
  Element value;
  std::vector<Element> in_values;
  std::vector<std::unique_ptr<Regex>> regexes;  // $regex (one) or the regexes of $in
  int size = 0;
  std::vector<int> types;
  bool negate = false;        // $ne, $nin, $not, $exists: false
  std::unique_ptr<Node> sub;  // $elemMatch

  bool eval(Doc d) const;
  bool eval_path(Doc d, size_t i) const;
  bool match_value(const Element& e) const;   // a value found at the path, arrays included
  bool match_scalar(const Element& e) const;  // the predicate on one value
  bool match_missing() const;
};

namespace {

bool type_matches(const Element& e, int t) {
  if (t == -2) return e.is_number();  // "number"
  // The BSON type byte of MinKey is 0xFF, which the cast to uint8_t makes 255, so the code -1
  // needs a test of its own.
  return static_cast<int>(static_cast<uint8_t>(e.type)) == t || (t == -1 && e.type == BsonType::MinKey) ||
         (t == 127 && e.type == BsonType::MaxKey);
}

bool regex_hits(const Regex& re, const Element& e) {
  if (e.type == BsonType::String || e.type == BsonType::Symbol) return re.search(e.str());
  if (e.type == BsonType::Regex) return e.regex_pattern() == re.pattern() && e.regex_options() == re.options();
  return false;
}

bool eq_hits(const Element& q, const Element& e) {
  if (q.is_nullish()) return e.is_nullish();
  if (canonical_rank(q.type) != canonical_rank(e.type)) return false;
  return compare_values(q, e) == 0;
}

}  // namespace

bool Matcher::Node::match_scalar(const Element& e) const {
  switch (leaf) {
    case Leaf::Eq:
      return eq_hits(value, e);
    case Leaf::Gt:
    case Leaf::Gte:
    case Leaf::Lt:
    case Leaf::Lte: {
      if (value.is_nullish()) return (leaf == Leaf::Gte || leaf == Leaf::Lte) && e.is_nullish();
      if (value.type == BsonType::MinKey) return leaf == Leaf::Gt || leaf == Leaf::Gte ? true : false;
      if (value.type == BsonType::MaxKey) return leaf == Leaf::Lt || leaf == Leaf::Lte ? true : false;
      // Ordering comparisons stay within one type rank: {$gt: 5} does not match the string "abc",
      // although the full order of BSON values places strings after numbers.
      if (canonical_rank(value.type) != canonical_rank(e.type)) return false;
      int c = compare_values(e, value);
      switch (leaf) {
        case Leaf::Gt:
          return c > 0;
        case Leaf::Gte:
          return c >= 0;
        case Leaf::Lt:
          return c < 0;
        default:
          return c <= 0;
      }
    }
    case Leaf::In:
      for (const Element& q : in_values) {
        if (eq_hits(q, e)) return true;
      }
      for (const auto& re : regexes) {
        if (regex_hits(*re, e)) return true;
      }
      return false;
    case Leaf::Regex:
      return regex_hits(*regexes.front(), e);
    case Leaf::Exists:
      return true;
    case Leaf::Type:
      return std::any_of(types.begin(), types.end(), [&](int t) { return type_matches(e, t); });
    default:
      return false;
  }
}

// Tests the value at the end of the path as a whole and then, if it is an array, element by
// element, one level deep: 1 matches [1, 2] through its first element but does not match [[1]].
// The leaves handled in the switch need the whole array or, for Exists, just the presence of a
// value.
bool Matcher::Node::match_value(const Element& e) const {
  switch (leaf) {
    case Leaf::Size:
      return e.type == BsonType::Array && static_cast<int>(e.doc().count()) == size;
    case Leaf::ElemMatchValue:
      if (e.type != BsonType::Array) return false;
      for (const Element& x : e.doc()) {
        // One element has to pass all the predicates. With {$gt: 5, $lt: 8} the array [1, 9] fails
        // here, while the same operators without $elemMatch accept it, 9 meeting the first and 1
        // the second.
        bool all = std::all_of(children.begin(), children.end(), [&](const auto& c) { return c->match_value(x); });
        if (all) return true;
      }
      return false;
    case Leaf::ElemMatchDoc:
      if (e.type != BsonType::Array) return false;
      for (const Element& x : e.doc()) {
        if (x.type == BsonType::Document && sub->eval(x.doc())) return true;
      }
      return false;
    case Leaf::Exists:
      return true;
    default:
      break;
  }
  if (match_scalar(e)) return true;
  if (e.type == BsonType::Array) {
    for (const Element& x : e.doc()) {
      if (match_scalar(x)) return true;
    }
  }
  return false;
}

// Answers for a path that leads nowhere, where a missing field counts as null: {a: null}, {a:
// {$gte: null}} and an $in list holding null match a document without a. The result is not negated
// here; eval does that, which is how {$ne: 5} and {$exists: false} accept a missing field.
bool Matcher::Node::match_missing() const {
  switch (leaf) {
    case Leaf::Eq:
      return value.is_nullish();
    case Leaf::Gte:
    case Leaf::Lte:
      return value.is_nullish();
    case Leaf::In:
      return std::any_of(in_values.begin(), in_values.end(), [](const Element& q) { return q.is_nullish(); });
    default:
      return false;
  }
}

// Follows the path from parts[i] and stops at the first value that satisfies the predicate. A
// scalar where the path still goes on, as with a.b on {a: 5}, is treated like a missing field.
bool Matcher::Node::eval_path(Doc d, size_t i) const {
  Element e = d.get(path->parts[i]);
  if (!e) return match_missing();
  if (i + 1 == path->parts.size()) return match_value(e);
  if (e.type == BsonType::Document) return eval_path(e.doc(), i + 1);
  if (e.type == BsonType::Array) {
    const std::string& next = path->parts[i + 1];
    if (is_array_index(next)) {
      Element x = e.doc().get(next);
      if (x) {
        if (i + 2 == path->parts.size()) {
          if (match_value(x)) return true;
        } else if (x.type == BsonType::Document) {
          if (eval_path(x.doc(), i + 2)) return true;
        }
      }
    }
    bool any_doc = false;
    for (const Element& x : e.doc()) {
      if (x.type != BsonType::Document) continue;
      any_doc = true;
      if (eval_path(x.doc(), i + 1)) return true;
    }
    // An array without documents counts as a missing path, so {"a.b": null} matches {a: [1, 2]}.
    // Where there were documents, each has already answered for itself in the recursion, a missing
    // field included.
    return !any_doc && match_missing();
  }
  return match_missing();
}

bool Matcher::Node::eval(Doc d) const {
  switch (op) {
    case Op::True:
      return true;
    case Op::False:
      return false;
    case Op::And:
      for (const auto& c : children) {
        if (!c->eval(d)) return false;
      }
      return true;
    case Op::Or:
      for (const auto& c : children) {
        if (c->eval(d)) return true;
      }
      return false;
    case Op::Nor:
      for (const auto& c : children) {
        if (c->eval(d)) return false;
      }
      return true;
    case Op::Not:
      return !children.front()->eval(d);
    case Op::Field:
      // negate turns the answer for the whole path, not for single values: {a: {$ne: 5}} is false
      // for {a: [1, 5]}, since the positive test found a 5.
      return eval_path(d, 0) != negate;
  }
  return false;
}

// ---- parsing ----

namespace {

using NodePtr = std::unique_ptr<Matcher::Node>;

NodePtr make(Op op) {
  auto n = std::make_unique<Matcher::Node>();
  n->op = op;
  return n;
}

NodePtr field_node(const std::string& path, Leaf leaf) {
  auto n = make(Op::Field);
  n->path = std::make_unique<Path>(path);
  n->leaf = leaf;
  return n;
}

int type_code(const Element& t) {
  // A number is taken as the code itself, without a look at the table below. The table's -2 is no
  // BSON type; type_matches reads it as any numeric type.
  if (t.is_number()) return static_cast<int>(t.as_int64());
  if (t.type != BsonType::String) throw CommandError(kBadValue, "type must be represented as a number or a string");
  static const std::pair<const char*, int> names[] = {
      {"double", 1},    {"string", 2},     {"object", 3},      {"array", 4},    {"binData", 5},
      {"undefined", 6}, {"objectId", 7},   {"bool", 8},        {"date", 9},     {"null", 10},
      {"regex", 11},    {"dbPointer", 12}, {"javascript", 13}, {"symbol", 14},  {"javascriptWithScope", 15},
      {"int", 16},      {"timestamp", 17}, {"long", 18},       {"decimal", 19}, {"minKey", -1},
      {"maxKey", 127},  {"number", -2}};
  for (const auto& [name, code] : names) {
    if (t.str() == name) return code;
  }
  throw CommandError(kBadValue, "Unknown type name alias: " + std::string(t.str()));
}

class Parser {
 public:
  // Both lists stay null in the parsers made for $not and $elemMatch, so nothing inside those is
  // offered as a condition of the whole filter.
  std::vector<IndexableCondition>* indexable = nullptr;
  std::vector<std::pair<std::string, Element>>* equalities = nullptr;

  // Builds an And over the entries of the filter. top is true only while each condition found must
  // hold for the whole filter: it passes down through $and, but not through $or or $nor, where a
  // matching document need not meet a given branch.
  NodePtr parse_doc(Doc filter, bool top) {
    auto root = make(Op::And);
    for (const Element& e : filter) {
      if (!e.key.empty() && e.key[0] == '$') {
        root->children.push_back(parse_top_operator(e, top));
      } else {
        parse_field(std::string(e.key), e, *root, top);
      }
    }
    // A lone child replaces the And, so {$and: [{a: 1}, {b: 2}]} gives a root with two children
    // and the constructor counts two top-level terms, not one.
    if (root->children.size() == 1) return std::move(root->children.front());
    // An empty filter matches everything; saying so lets a count be answered without reading the records.
    if (root->children.empty()) return make(Op::True);
    return root;
  }

 private:
  NodePtr parse_top_operator(const Element& e, bool top) {
    std::string_view k = e.key;
    if (k == "$and" || k == "$or" || k == "$nor") {
      if (e.type != BsonType::Array || e.doc().empty()) {
        throw CommandError(kBadValue, std::string(k) + " must be a nonempty array");
      }
      auto n = make(k == "$and" ? Op::And : k == "$or" ? Op::Or : Op::Nor);
      for (const Element& c : e.doc()) {
        if (c.type != BsonType::Document) {
          throw CommandError(kBadValue, std::string(k) + " argument's entries must be objects");
        }
        n->children.push_back(parse_doc(c.doc(), top && k == "$and"));
      }
      return n;
    }
    if (k == "$comment") return make(Op::True);
    if (k == "$alwaysTrue") return make(Op::True);
    if (k == "$alwaysFalse") return make(Op::False);
    throw CommandError(kBadValue, "unknown top level operator: " + std::string(k));
  }

  // The first key alone decides: {$gt: 1} is a set of operators, while {b: 1} and the empty
  // document are values to compare with.
  static bool is_operator_doc(const Element& e) {
    if (e.type != BsonType::Document) return false;
    Element f = e.doc().first();
    return f && !f.key.empty() && f.key[0] == '$';
  }

  void parse_field(const std::string& path, const Element& e, Matcher::Node& into, bool top) {
    if (e.type == BsonType::Regex) {
      into.children.push_back(regex_node(path, e.regex_pattern(), e.regex_options()));
      return;
    }
    if (!is_operator_doc(e)) {
      auto n = field_node(path, Leaf::Eq);
      n->value = e;
      into.children.push_back(std::move(n));
      if (top) note_eq(path, e);
      return;
    }
    parse_operators(path, e.doc(), into, top);
  }

  void note_eq(const std::string& path, const Element& v) {
    if (equalities) equalities->emplace_back(path, v);
    if (indexable && index_friendly(v)) {
      IndexableCondition c{path, IndexableCondition::Eq, {v}, {}, {}};
      indexable->push_back(std::move(c));
    }
  }

  // Null also matches missing fields, and MinKey or MaxKey as a bound matches across types, so
  // such operands do not describe one value or a range within one type.
  static bool index_friendly(const Element& v) {
    return !v.is_nullish() && v.type != BsonType::Array && v.type != BsonType::Regex && v.type != BsonType::MinKey &&
           v.type != BsonType::MaxKey && v.type != BsonType::Eoo;
  }

  NodePtr regex_node(const std::string& path, std::string_view pattern, std::string_view options) {
    auto n = field_node(path, Leaf::Regex);
    n->regexes.push_back(std::make_unique<Regex>(pattern, options));
    return n;
  }

  // $regex and $options may come in either order, so both are held back until the loop ends. The
  // bounds of one operator document share one range: {$gte: 3, $lt: 7} makes two nodes but a
  // single condition, with lower 3 inclusive and upper 7 exclusive.
  void parse_operators(const std::string& path, Doc ops, Matcher::Node& into, bool top) {
    Element regex, options;
    IndexableCondition range{path, IndexableCondition::Range, {}, {}, {}};
    for (const Element& op : ops) {
      std::string_view k = op.key;
      if (k == "$regex") {
        regex = op;
      } else if (k == "$options") {
        options = op;
      } else {
        into.children.push_back(parse_leaf(path, op, top, &range));
      }
    }
    if (options && !regex) throw CommandError(kBadValue, "$options needs a $regex");
    if (regex) {
      std::string_view opts;
      if (options) {
        if (options.type != BsonType::String) throw CommandError(kBadValue, "$options has to be a string");
        opts = options.str();
      }
      if (regex.type == BsonType::Regex) {
        into.children.push_back(regex_node(path, regex.regex_pattern(), options ? opts : regex.regex_options()));
      } else if (regex.type == BsonType::String) {
        into.children.push_back(regex_node(path, regex.str(), opts));
      } else {
        throw CommandError(kBadValue, "$regex has to be a string");
      }
    }
    if (top && indexable && (range.lower || range.upper)) indexable->push_back(std::move(range));
  }

  NodePtr parse_leaf(const std::string& path, const Element& op, bool top, IndexableCondition* range) {
    std::string_view k = op.key;
    auto simple = [&](Leaf leaf, bool negate = false) {
      auto n = field_node(path, leaf);
      n->value = op;
      n->negate = negate;
      return n;
    };
    if (k == "$eq") {
      if (top) note_eq(path, op);
      return simple(Leaf::Eq);
    }
    if (k == "$ne") return simple(Leaf::Eq, true);
    if (k == "$gt" || k == "$gte" || k == "$lt" || k == "$lte") {
      Leaf leaf = k == "$gt" ? Leaf::Gt : k == "$gte" ? Leaf::Gte : k == "$lt" ? Leaf::Lt : Leaf::Lte;
      // Of two lower bounds the later replaces the earlier in range, though each keeps its node:
      // {$gt: 1, $gte: 5} leaves one bound for two terms, and only_condition_on then answers
      // false.
      if (index_friendly(op) && op.type != BsonType::Document) {
        if (leaf == Leaf::Gt || leaf == Leaf::Gte) {
          range->lower = op;
          range->lower_inclusive = leaf == Leaf::Gte;
        } else {
          range->upper = op;
          range->upper_inclusive = leaf == Leaf::Lte;
        }
      }
      return simple(leaf);
    }
    if (k == "$in" || k == "$nin") {
      if (op.type != BsonType::Array) throw CommandError(kBadValue, "$in needs an array");
      auto n = field_node(path, Leaf::In);
      n->negate = k == "$nin";
      // A regex or a null in the list rules out the index condition for the whole $in, as looking
      // up the other values would not find all the matches. An empty list stays friendly and gives
      // a condition without values, in line with its node, which matches nothing.
      bool friendly = true;
      for (const Element& v : op.doc()) {
        if (v.type == BsonType::Regex) {
          n->regexes.push_back(std::make_unique<Regex>(v.regex_pattern(), v.regex_options()));
          friendly = false;
        } else {
          if (is_operator_doc(v)) throw CommandError(kBadValue, "cannot nest $ under $in");
          n->in_values.push_back(v);
          friendly = friendly && index_friendly(v);
        }
      }
      if (top && !n->negate && friendly && indexable) {
        IndexableCondition c{path, IndexableCondition::In, n->in_values, {}, {}};
        indexable->push_back(std::move(c));
      }
      return n;
    }
    if (k == "$exists") return simple(Leaf::Exists, !op.truthy());
    if (k == "$size") {
      if (!op.is_number()) throw CommandError(kBadValue, "$size needs a number");
      auto n = field_node(path, Leaf::Size);
      n->size = static_cast<int>(op.as_int64());
      return n;
    }
    if (k == "$type") {
      auto n = field_node(path, Leaf::Type);
      if (op.type == BsonType::Array) {
        for (const Element& t : op.doc()) n->types.push_back(type_code(t));
      } else {
        n->types.push_back(type_code(op));
      }
      return n;
    }
    if (k == "$not") {
      // The inner operators are joined by And, so $not is false only when all of them hold, and
      // {$not: {$gt: 5}} accepts a missing field.
      auto inner = make(Op::And);
      if (op.type == BsonType::Regex) {
        inner->children.push_back(regex_node(path, op.regex_pattern(), op.regex_options()));
      } else if (op.type == BsonType::Document && !op.doc().empty()) {
        if (!is_operator_doc(op)) throw CommandError(kBadValue, "$not needs an operator expression");
        Parser p;
        p.parse_operators(path, op.doc(), *inner, false);
      } else {
        throw CommandError(kBadValue, "$not needs a regex or a document");
      }
      auto n = make(Op::Not);
      n->children.push_back(std::move(inner));
      return n;
    }
    if (k == "$all") {
      if (op.type != BsonType::Array) throw CommandError(kBadValue, "$all needs an array");
      // Each listed value gets its own node, so different array elements may satisfy them: [1, 2,
      // 3] passes {$all: [1, 3]}. An empty list has to become False, because an And without
      // children would match everything.
      auto n = make(Op::And);
      for (const Element& v : op.doc()) {
        if (v.type == BsonType::Regex) {
          n->children.push_back(regex_node(path, v.regex_pattern(), v.regex_options()));
        } else {
          auto c = field_node(path, Leaf::Eq);
          c->value = v;
          n->children.push_back(std::move(c));
        }
      }
      if (n->children.empty()) return make(Op::False);
      return n;
    }
    if (k == "$elemMatch") {
      if (op.type != BsonType::Document) throw CommandError(kBadValue, "$elemMatch needs an Object");
      if (is_operator_doc(op) && op.doc().first().key != "$and" && op.doc().first().key != "$or" &&
          op.doc().first().key != "$nor") {
        auto n = field_node(path, Leaf::ElemMatchValue);
        auto holder = make(Op::And);
        Parser p;
        p.parse_operators("", op.doc(), *holder, false);
        // match_value tests these children by their leaf and does not look at op, so the And and
        // Not nodes made by $all and $not cannot be used here.
        for (auto& c : holder->children) {
          if (c->op != Op::Field) throw CommandError(kBadValue, "unsupported operator inside $elemMatch");
          n->children.push_back(std::move(c));
        }
        return n;
      }
      auto n = field_node(path, Leaf::ElemMatchDoc);
      Parser p;
      n->sub = p.parse_doc(op.doc(), false);
      return n;
    }
    throw CommandError(kBadValue, "unknown operator: " + std::string(k));
  }
};

}  // namespace

Matcher::Matcher() : _root(make(Op::True)) {}

Matcher::Matcher(Doc filter) {
  Parser p;
  p.indexable = &_indexable;
  p.equalities = &_equalities;
  _root = p.parse_doc(filter, true);
  // A root that is an Or, a Nor or a single field counts as one term, and an empty filter as none.
  // only_condition_on and only_regex_terms_and_equality_on compare their own counts with this
  // number.
  _top_level_terms = _root->op == Op::And ? _root->children.size() : 1;
  if (_root->op == Op::True) _top_level_terms = 0;
}

// Defaulted here, where Node is complete: destroying the tree through unique_ptr needs its
// definition.
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::matches(Doc doc) const {
  return _root->eval(doc);
}

bool Matcher::matches_all() const {
  return _root->op == Op::True;
}

// Lists the top-level terms that are a plain regex or an $or of plain regexes. The outer list is
// joined by and, each inner list by or: {a: /x/, $or: [{b: /y/}, {c: /z/}]} gives [a] and [b, c].
// The Regex pointers belong to the tree and are valid only as long as it lives.
std::vector<std::vector<RegexCondition>> Matcher::regex_terms() const {
  auto single = [](const Node& n) -> std::optional<RegexCondition> {
    if (n.op != Op::Field || n.leaf != Leaf::Regex || n.negate || n.regexes.size() != 1) return std::nullopt;
    return RegexCondition{n.path->text, n.regexes.front().get()};
  };
  std::vector<const Node*> terms;
  if (_root->op == Op::And) {
    for (const auto& c : _root->children) terms.push_back(c.get());
  } else {
    terms.push_back(_root.get());
  }
  std::vector<std::vector<RegexCondition>> out;
  for (const Node* t : terms) {
    if (auto r = single(*t)) {
      out.push_back({*r});
      continue;
    }
    if (t->op != Op::Or) continue;
    std::vector<RegexCondition> alts;
    for (const auto& c : t->children) {
      auto r = single(*c);
      // An alternative of another kind could match without any regex, so it spoils the whole $or:
      // alts stays shorter than children and the term is left out.
      if (!r) break;
      alts.push_back(*r);
    }
    if (alts.size() == t->children.size()) out.push_back(std::move(alts));
  }
  return out;
}

// True when each top-level term is either listed by regex_terms or an equality on path. {name:
// /x/, db: "a"} with path db counts 1 + 1 against two terms; adding n: 3 makes three terms and the
// answer false. A filter without terms gives true.
bool Matcher::only_regex_terms_and_equality_on(const std::string& path) const {
  size_t equalities = 0;
  auto is_equality = [&](const Node& n) {
    return n.op == Op::Field && n.leaf == Leaf::Eq && !n.negate && n.path->text == path;
  };
  if (_root->op == Op::And) {
    for (const auto& c : _root->children) equalities += is_equality(*c) ? 1 : 0;
  } else {
    equalities = is_equality(*_root) ? 1 : 0;
  }
  return regex_terms().size() + equalities == _top_level_terms;
}

// Tells whether the single indexable condition is the whole filter, by comparing the nodes it
// stands for with the top-level terms. {a: {$gte: 3, $lt: 7}} has two of each and passes; with
// $lt: null that bound is not noted, so one node stands against two terms.
bool Matcher::only_condition_on(const std::string& path) const {
  if (_indexable.size() != 1 || _indexable.front().path != path) return false;
  const IndexableCondition& c = _indexable.front();
  // A range gives one node per bound; equality and $in give one node.
  size_t nodes = c.kind == IndexableCondition::Range ? (c.lower ? 1 : 0) + (c.upper ? 1 : 0) : 1;
  return _top_level_terms == nodes;
}

}  // namespace tarnwick::dbserver
