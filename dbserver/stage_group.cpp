/*
 * Folds a pipeline's documents into one output document per distinct _id value. The first call of
 * next() drains the input through fill(), which finds or creates the group of each document and
 * passes the document to accumulate() once per accumulator. That call and the later ones then turn
 * one group at a time into a document through result(). The constructor parses the whole
 * specification, so a bad one fails before any document is read. All groups stay in memory until
 * the stage is destroyed.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "expressions.h"
#include "keystring.h"
#include "stage.h"

namespace tarnwick::dbserver {

namespace {

enum class Acc { Sum, Avg, Min, Max, First, Last, Push, AddToSet, Count };

struct AccSpec {
  std::string name;
  Acc op;
  std::unique_ptr<Expr> expr;
};

// One group's running state for one accumulator. The fields are shared by all operators and each
// uses only some: Count just isum, Avg dsum and count, AddToSet items and keys.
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

class GroupStage : public Stage {
 public:
  explicit GroupStage(Doc spec) {
    Element id = spec.get("_id");
    if (!id) throw CommandError(kGroupWithoutId, "a group specification must include an _id");
    _id = parse_expr(id);
    for (const Element& e : spec) {
      if (e.key == "_id") continue;
      // Each field names one operator: in { total: { $sum: "$n" } }, total is the output name,
      // $sum selects the Acc and "$n" becomes its expression.
      if (e.type != BsonType::Document || e.doc().count() != 1) {
        throw CommandError(kNotAnAccumulator, "The field '" + std::string(e.key) + "' must be an accumulator object");
      }
      Element a = e.doc().first();
      static const std::pair<const char*, Acc> ops[] = {
          {"$sum", Acc::Sum},   {"$avg", Acc::Avg},           {"$min", Acc::Min},
          {"$max", Acc::Max},   {"$first", Acc::First},       {"$last", Acc::Last},
          {"$push", Acc::Push}, {"$addToSet", Acc::AddToSet}, {"$count", Acc::Count}};
      auto it = std::find_if(std::begin(ops), std::end(ops), [&](const auto& o) { return a.key == o.first; });
      if (it == std::end(ops))
        throw CommandError(kUnknownGroupOperator, "unknown group operator '" + std::string(a.key) + "'");
      // $count has no argument to parse, so its expr stays null; accumulate() must handle Count
      // before it evaluates expr.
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
      // A missing _id has no element to encode, so null_key() stands in, and next() writes that
      // group's _id as null.
      std::string key = id.missing() ? null_key() : encode_key(id.el());
      auto it = _groups.find(key);
      if (it == _groups.end()) {
        it = _groups.emplace(key, Group{id, std::vector<AccState>(_accs.size())}).first;
        // An unordered_map has no dependable order, so _order records the keys by first appearance
        // and next() emits the groups in that order.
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
        if (!e.is_number()) return;
        ++s.count;
        if (e.type == BsonType::Double || e.type == BsonType::Decimal128) s.is_double = true;
        if (e.type == BsonType::Int64) s.is_long = true;
        // Both sums run from the first number on, because a double or an overflow may come only
        // after many integers and dsum must already include them. Once isum has overflowed it is
        // neither added to nor reported.
        s.dsum += e.as_double();
        if (!s.overflow && __builtin_add_overflow(s.isum, e.as_int64(), &s.isum)) s.overflow = true;
        return;
      case Acc::Min:
      case Acc::Max:
        if (v.missing() || e.is_nullish()) return;
        if (!s.has || (a.op == Acc::Min ? compare_values(e, s.v.el()) < 0 : compare_values(e, s.v.el()) > 0)) {
          s.v = v;
          s.has = true;
        }
        return;
      case Acc::First:
        // has decides here, not v: a missing first value still counts as the first, and result()
        // writes it as null.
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
        if (!v.missing()) s.items.push_back(v);
        return;
      case Acc::AddToSet:
        if (!v.missing() && s.keys.insert(encode_key(e)).second) s.items.push_back(v);
        return;
      case Acc::Count:
        return;
    }
  }

  static void result(Builder& b, const AccSpec& a, const AccState& s) {
    switch (a.op) {
      case Acc::Count:
        append_count(b, a.name, s.isum);
        return;
      case Acc::Sum:
        // The sum is int32 while no int64 came in and it fits: 2147483647 + 1 = 2147483648 is one
        // past that limit and becomes int64. A double, a decimal or an overflow switches to dsum,
        // and a group without numbers gives int32 0.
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
        // Without a single number the average is null, and the division by zero is avoided.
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

}  // namespace

std::unique_ptr<Stage> make_group_stage(Doc spec) {
  return std::make_unique<GroupStage>(spec);
}

}  // namespace tarnwick::dbserver
