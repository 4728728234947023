#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "keystring.h"
#include "pipeline.h"
#include "update.h"

namespace tarnwick::dbserver {

// ---- stages ----

class Stage {
 public:
  virtual ~Stage() = default;
  virtual bool next(Conn& c, std::string& out) = 0;
  virtual void suspend() {}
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
    if (_n <= 0) return false;
    if (!input->next(c, out)) return false;
    --_n;
    return true;
  }

 private:
  int64_t _n;
};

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
        for (const Element& x : v.doc()) _items.push_back(x);
        continue;
      }
      if (v && !v.is_nullish() && v.type != BsonType::Array) {
        _items.push_back(v);  // a single value unwinds to itself, without an index
        _scalar = true;
        continue;
      }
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
    for (size_t i = 0; i + 1 < _path.parts.size(); ++i) cur = &cur->find(_path.parts[i])->expand();
    cur->set(_path.parts.back(), MValue::from(x));
    if (!_index_field.empty()) {
      Builder b;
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

class SortStage : public Stage {
 public:
  SortStage(Doc spec, int64_t limit) : _spec(parse_sort(spec)), _limit(limit) {}
  bool next(Conn& c, std::string& out) override {
    if (!_filled) {
      std::string d;
      uint64_t seq = 0;
      size_t bytes = 0;
      while (input->next(c, d)) {
        bytes += d.size();
        if (bytes > 100u * 1024 * 1024 && _limit == 0) {
          throw CommandError(kSortMemoryLimit, "Sort exceeded memory limit of 104857600 bytes");
        }
        _rows.push_back(Row{sort_key(_spec, Doc(d)), seq++, std::move(d)});
      }
      std::stable_sort(_rows.begin(), _rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
      _filled = true;
    }
    if (_pos >= _rows.size()) return false;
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
    _done = true;
    int64_t n = 0;
    std::string d;
    while (input->next(c, d)) ++n;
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
      std::string key = id.missing() ? null_key() : encode_key(id.el());
      auto it = _groups.find(key);
      if (it == _groups.end()) {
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
        if (!e.is_number()) return;
        ++s.count;
        if (e.type == BsonType::Double || e.type == BsonType::Decimal128) s.is_double = true;
        if (e.type == BsonType::Int64) s.is_long = true;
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
        if (s.isum <= std::numeric_limits<int32_t>::max()) {
          b.append_int32(a.name, static_cast<int32_t>(s.isum));
        } else {
          b.append_int64(a.name, s.isum);
        }
        return;
      case Acc::Sum:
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

std::unique_ptr<Stage> add_fields_stage(const Element& s) {
  if (s.type != BsonType::Document)
    throw CommandError(kAddFieldsNotObject, "$addFields specification stage must be an object");
  return std::make_unique<ProjectStage>(s.doc(), true);
}

int64_t stage_count(const Element& e, const char* stage) {
  if (!e.is_number() || e.as_double() != std::floor(e.as_double())) {
    throw CommandError(kStageCountNotNumber, std::string("the ") + stage + " must be specified as a number");
  }
  int64_t n = e.as_int64();
  if (n < 0 || (n == 0 && std::string_view(stage) == "limit")) {
    throw CommandError(kStageCountNotPositive, std::string("the ") + stage + " must be positive");
  }
  return n;
}

Doc match_spec(const Element& s) {
  if (s.type != BsonType::Document)
    throw CommandError(kMatchNotObject, "the match filter must be an expression in an object");
  return s.doc();
}

Doc sort_spec(const Element& s) {
  if (s.type != BsonType::Document) throw CommandError(kSortNotObject, "the $sort key specification must be an object");
  if (s.doc().empty()) throw CommandError(kSortWithoutKeys, "$sort stage must have at least one sort key");
  return s.doc();
}

std::unique_ptr<Stage> unset_stage(const Element& s) {
  // { $unset: "a" } or { $unset: ["a", "b"] } is an exclusion projection.
  Builder b;
  if (s.type == BsonType::String) {
    b.append_int32(s.str(), 0);
  } else if (s.type == BsonType::Array) {
    for (const Element& f : s.doc()) {
      if (f.type != BsonType::String)
        throw CommandError(kUnsetNotStrings, "$unset specification must be a string or an array of strings");
      b.append_int32(f.str(), 0);
    }
  } else {
    throw CommandError(kUnsetNotStringOrArray, "$unset specification must be a string or an array");
  }
  std::string spec = b.finish();
  return std::make_unique<ProjectStage>(Doc(spec), false);
}

std::unique_ptr<Stage> unwind_stage(const Element& s) {
  std::string path, index_field;
  bool preserve = false;
  if (s.type == BsonType::String) {
    path = std::string(s.str());
  } else if (s.type == BsonType::Document) {
    Element p = s.doc().get("path");
    if (p.type != BsonType::String) throw CommandError(kUnwindWithoutPath, "no path specified to $unwind stage");
    path = std::string(p.str());
    if (Element ia = s.doc().get("includeArrayIndex")) index_field = std::string(ia.str());
    preserve = s.doc().get("preserveNullAndEmptyArrays").truthy();
  } else {
    throw CommandError(kUnwindBadSpec, "expected either a string or an object as specification for $unwind stage");
  }
  if (path.size() < 2 || path[0] != '$') {
    throw CommandError(kUnwindPathWithoutDollar, "path option to $unwind stage should be prefixed with a '$': " + path);
  }
  return std::make_unique<UnwindStage>(path.substr(1), index_field, preserve);
}

using StageFactory = std::unique_ptr<Stage> (*)(const Element& spec);

// The stages after the leading query, by name.
const std::unordered_map<std::string_view, StageFactory>& stage_factories() {
  static const std::unordered_map<std::string_view, StageFactory> table = {
      {"$match",
       [](const Element& s) -> std::unique_ptr<Stage> { return std::make_unique<MatchStage>(match_spec(s)); }},
      {"$project",
       [](const Element& s) -> std::unique_ptr<Stage> {
         if (s.type != BsonType::Document)
           throw CommandError(kProjectNotObject, "$project specification must be an object");
         if (s.doc().empty())
           throw CommandError(kEmptyProjection, "projection specification must have at least one field");
         return std::make_unique<ProjectStage>(s.doc(), false);
       }},
      {"$addFields", add_fields_stage},
      {"$set", add_fields_stage},
      {"$unset", unset_stage},
      {"$unwind", unwind_stage},
      {"$group",
       [](const Element& s) -> std::unique_ptr<Stage> {
         if (s.type != BsonType::Document)
           throw CommandError(kGroupSpecNotObject, "a group's fields must be specified in an object");
         return std::make_unique<GroupStage>(s.doc());
       }},
      {"$sort",
       [](const Element& s) -> std::unique_ptr<Stage> { return std::make_unique<SortStage>(sort_spec(s), 0); }},
      {"$skip",
       [](const Element& s) -> std::unique_ptr<Stage> { return std::make_unique<SkipStage>(stage_count(s, "skip")); }},
      {"$limit",
       [](const Element& s) -> std::unique_ptr<Stage> {
         return std::make_unique<LimitStage>(stage_count(s, "limit"));
       }},
      {"$count",
       [](const Element& s) -> std::unique_ptr<Stage> {
         if (s.type != BsonType::String || s.str().empty() || s.str()[0] == '$' ||
             s.str().find('.') != std::string_view::npos) {
           throw CommandError(kCountFieldName, "the count field must be a non-empty string without $ or dots");
         }
         return std::make_unique<CountStage>(std::string(s.str()));
       }},
  };
  return table;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<const CollectionInfo> coll, Doc stages) : _bytes(stages.bytes()) {
  std::vector<Element> list;
  for (const Element& s : Doc(_bytes)) {
    if (s.type != BsonType::Document || s.doc().count() != 1) {
      throw CommandError(kStageFieldCount, "A pipeline stage specification object must contain exactly one field.");
    }
    list.push_back(s.doc().first());
  }
  // The leading $match, $sort, $skip and $limit become the query.
  size_t i = 0;
  std::string filter = Builder().finish(), sort = Builder().finish();
  int64_t skip = 0, limit = 0;
  if (i < list.size() && list[i].key == "$match") filter.assign(match_spec(list[i++]).bytes());
  if (i < list.size() && list[i].key == "$sort") sort.assign(sort_spec(list[i++]).bytes());
  if (i < list.size() && list[i].key == "$skip") skip = stage_count(list[i++], "skip");
  if (i < list.size() && list[i].key == "$limit") limit = stage_count(list[i++], "limit");
  _stages.push_back(std::make_unique<QueryStage>(coll, std::move(filter), std::move(sort), skip, limit));

  for (; i < list.size(); ++i) {
    auto it = stage_factories().find(list[i].key);
    if (it == stage_factories().end()) {
      throw CommandError(kUnknownStage, "Unrecognized pipeline stage name: '" + std::string(list[i].key) + "'");
    }
    std::unique_ptr<Stage> st = it->second(list[i]);
    st->input = _stages.back().get();
    _stages.push_back(std::move(st));
  }
}

Pipeline::~Pipeline() = default;

bool Pipeline::next(Conn& c, std::string& out) {
  return _stages.back()->next(c, out);
}

void Pipeline::suspend() {
  _stages.front()->suspend();
}

}  // namespace tarnwick::dbserver
