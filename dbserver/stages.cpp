/*
 * Builds an aggregation pipeline from its BSON description and runs it by pulling. A Pipeline
 * constructor puts a source first, which for a collection is normally a query that absorbs the
 * leading filter, sort, skip and limit; add_stages() then makes each remaining stage through a
 * table of factories and points it at the one before. Pipeline::next() asks the last stage for a
 * document, and the request travels along the input pointers to the source. Stages keep their
 * position between calls, and some, such as $sort and $count, read their whole input before they
 * give anything.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "keystring.h"
#include "pipeline.h"
#include "stage.h"
#include "update.h"

namespace tarnwick::dbserver {

// ---- stages ----

namespace {

class QueryStage : public Stage {
 public:
  QueryStage(std::shared_ptr<const CollectionInfo> coll, std::string filter, std::string sort, int64_t skip,
             int64_t limit)
      : _q(std::move(coll), std::move(filter), std::move(sort), skip, limit) {}
  bool next(Conn& c, std::string& out) override {
    Doc d;
    if (!_q.next(c, &d)) return false;
    // Copies the bytes, so that the document in out does not depend on where the query stands.
    out.assign(d.bytes());
    return true;
  }
  // The query may be in the middle of a scan between two calls of next(), so Pipeline::suspend()
  // reaches it through this override.
  void suspend() override { _q.suspend(); }
  QueryExec& query() { return _q; }

 private:
  QueryExec _q;
};

class MatchStage : public Stage {
 public:
  explicit MatchStage(Doc filter) : _m(filter) {}
  bool next(Conn& c, std::string& out) override {
    // Candidates are read straight into out, so after a return of false it may still hold a
    // document that did not match; callers must go by the result alone.
    while (input->next(c, out)) {
      if (_m.matches(Doc(out))) return true;
    }
    return false;
  }

 private:
  Matcher _m;
};

// Serves $project and $unset with add_fields false, and $addFields and $set with it true.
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
    // _n counts down over the documents dropped, so only the first call skips; once it is 0 each
    // call passes straight through.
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
    // Tested before the input is asked, so that no document past the limit is computed: with a
    // limit of 2, the third call returns false without touching the input.
    if (_n <= 0) return false;
    if (!input->next(c, out)) return false;
    --_n;
    return true;
  }

 private:
  int64_t _n;
};

// Gives one document per element of the array at _path. _current holds the input document being
// unwound and _items its elements, which point into the bytes of _current; _current may therefore
// be replaced only when _pos has passed the last item.
class UnwindStage : public Stage {
 public:
  UnwindStage(std::string path, std::string index_field, bool preserve)
      : _path(path), _index_field(std::move(index_field)), _preserve(preserve) {}

  bool next(Conn& c, std::string& out) override {
    while (true) {
      if (_pos < _items.size()) {
        // For { _id: 1, a: [5, 6] } and path a, two calls give { _id: 1, a: 5 } and { _id: 1, a: 6
        // }; an index field would add 0 and 1.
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
      // A non-empty array or a single value has already gone back to the top of the loop, so an
      // array seen from here on is empty. Without _preserve the loop moves on and the document is
      // dropped.
      if (_preserve) {
        // Missing, null or empty arrays pass through: an empty array's field is removed, null kept.
        if (_index_field.empty() && v.type != BsonType::Array) {
          out = _current;
        } else {
          MDoc m = MDoc::from(d);
          if (v.type == BsonType::Array) remove_at(m);
          if (!_index_field.empty()) {
            // MValue is made from an Element, so the null is first written into a one-field
            // document and taken from there.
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
  // Follows the path through nested documents only. An array on the way ends the search as
  // missing: path a.b finds nothing in { a: [{ b: [1] }] }.
  Element lookup(Doc d) const {
    // Wrapping the whole document as an element lets the loop treat the root like any nested
    // document.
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
      // An intermediate part that is absent or no document leaves nothing to remove.
      if (!v || v->type != BsonType::Document) return;
      cur = &v->expand();
    }
    cur->remove(_path.parts.back());
  }

  std::string with_value(const Element& x, int64_t index) const {
    Doc d(_current);
    std::string out;
    // With a top-level path and no index field the document is copied field by field with one
    // value exchanged, which keeps the field order and avoids building an MDoc.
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
    // find() is used without a null check: items exist only after lookup() has reached the value
    // in this same document, through a document at each step. Calling with_value() for any other
    // document would break that.
    for (size_t i = 0; i + 1 < _path.parts.size(); ++i) cur = &cur->find(_path.parts[i])->expand();
    cur->set(_path.parts.back(), MValue::from(x));
    if (!_index_field.empty()) {
      Builder b;
      // A single value has no position in an array, so its index field is null rather than 0.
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

// Sorts the whole input in memory on the first call of next(), then gives the rows one by one.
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
        // Only the documents' own bytes are counted, not the sort keys. Exactly 104857600 bytes
        // still pass, and a non-zero _limit turns the check off.
        if (bytes > 100u * 1024 * 1024 && _limit == 0) {
          throw CommandError(kSortMemoryLimit, "Sort exceeded memory limit of 104857600 bytes");
        }
        // Initializers in braces are evaluated from left to right, so the key is computed before d
        // is moved away; keep doc after key in Row.
        _rows.push_back(Row{sort_key(_spec, Doc(d)), seq++, std::move(d)});
      }
      // Keys are compared as plain strings, so sort_key() must encode directions and types into
      // them. The stable sort keeps documents with equal keys in input order.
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
    // An empty input gives no document at all, not one with a count of 0.
    if (n == 0) return false;
    Builder b;
    append_count(b, _field, n);
    out = b.finish();
    return true;
  }

 private:
  std::string _field;
  bool _done = false;
};

std::unique_ptr<Stage> add_fields_stage(const Element& s) {
  if (s.type != BsonType::Document)
    throw CommandError(kAddFieldsNotObject, "$addFields specification stage must be an object");
  return std::make_unique<ProjectStage>(s.doc(), true);
}

int64_t stage_count(const Element& e, const char* stage) {
  // 3.0 is accepted and 2.5 is not, since its floor is 2. NaN fails too, as it is unequal to
  // itself.
  if (!e.is_number() || e.as_double() != std::floor(e.as_double())) {
    throw CommandError(kStageCountNotNumber, std::string("the ") + stage + " must be specified as a number");
  }
  int64_t n = e.as_int64();
  // Zero is valid for $skip but not for $limit: the Pipeline constructor uses a limit of 0 to mean
  // that there is none.
  if (n < 0 || (n == 0 && std::string_view(stage) == "limit")) {
    throw CommandError(kStageCountNotPositive, std::string("the ") + stage + " must be positive");
  }
  return n;
}

// Used for the leading $match and for later ones, so both report a bad filter the same way;
// sort_spec() does the same for $sort.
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
    // ["a", "b"] becomes { a: 0, b: 0 }.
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
  // The length check refuses a lone "$", which would leave an empty path; "$a.b" goes on as a.b.
  if (path.size() < 2 || path[0] != '$') {
    throw CommandError(kUnwindPathWithoutDollar, "path option to $unwind stage should be prefixed with a '$': " + path);
  }
  return std::make_unique<UnwindStage>(path.substr(1), index_field, preserve);
}

using StageFactory = std::unique_ptr<Stage> (*)(const Element& spec);

// The stages after the leading query, by name.
const std::unordered_map<std::string_view, StageFactory>& stage_factories() {
  // Built once, on first use. The string_view keys are string literals and live as long as the
  // program.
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
         return make_group_stage(s.doc());
       }},
      {"$sort",
       [](const Element& s) -> std::unique_ptr<Stage> { return std::make_unique<SortStage>(sort_spec(s), 0); }},
      {"$skip",
       [](const Element& s) -> std::unique_ptr<Stage> { return std::make_unique<SkipStage>(stage_count(s, "skip")); }},
      {"$limit",
       [](const Element& s) -> std::unique_ptr<Stage> {
         return std::make_unique<LimitStage>(stage_count(s, "limit"));
       }},
      {"$sample", make_sample_stage},
      {"$count",
       [](const Element& s) -> std::unique_ptr<Stage> {
         // The test for an empty string must come before s.str()[0], which needs a first
         // character.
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

namespace {

// Reduces each stage document to its only field, whose key is the stage name and whose value is
// the specification. The elements point into the bytes of stages, which must outlive the list.
std::vector<Element> stage_list(Doc stages) {
  std::vector<Element> list;
  for (const Element& s : stages) {
    if (s.type != BsonType::Document || s.doc().count() != 1) {
      throw CommandError(kStageFieldCount, "A pipeline stage specification object must contain exactly one field.");
    }
    list.push_back(s.doc().first());
  }
  return list;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<const CollectionInfo> coll, Doc stages) : _bytes(stages.bytes()) {
  // Read from the pipeline's own _bytes and not from the argument, so the elements do not depend
  // on the caller's buffer.
  std::vector<Element> list = stage_list(Doc(_bytes));
  size_t i = 0;
  if (!list.empty() && list[0].key == "$currentOp") {
    throw CommandError(kInvalidNamespace, "$currentOp must be run against the 'admin' database with {aggregate: 1}");
  }
  if (!list.empty() && list[0].key == "$indexStats") {
    _stages.push_back(make_index_stats_stage(std::move(coll)));
    ++i;
  } else if (!list.empty() && list[0].key == "$collStats") {
    // The name has to be taken before coll is moved into the stage.
    std::string ns = coll ? coll->ns() : std::string();
    _stages.push_back(make_coll_stats_stage(std::move(coll), ns, list[i++]));
  } else {
    // The leading $match, $sort, $skip and $limit become the query.
    std::string filter = Builder().finish(), sort = Builder().finish();
    int64_t skip = 0, limit = 0;
    // Each kind is taken at most once and only in this order; whatever comes next stays a stage of
    // its own. [$match, $limit, $sort] puts the first two into the query and leaves i at 2, so
    // $sort orders only the limited documents. [$limit: 5, $skip: 2] absorbs just the limit, and
    // the skip then leaves 3 documents.
    if (i < list.size() && list[i].key == "$match") filter.assign(match_spec(list[i++]).bytes());
    if (i < list.size() && list[i].key == "$sort") sort.assign(sort_spec(list[i++]).bytes());
    if (i < list.size() && list[i].key == "$skip") skip = stage_count(list[i++], "skip");
    if (i < list.size() && list[i].key == "$limit") limit = stage_count(list[i++], "limit");
    auto q = std::make_unique<QueryStage>(coll, std::move(filter), std::move(sort), skip, limit);
    // The pointer stays valid after the move, because moving the unique_ptr does not move the
    // stage it owns.
    _query = &q->query();
    _stages.push_back(std::move(q));
  }
  add_stages(list, i);
}

Pipeline::Pipeline(std::vector<std::string> docs, Doc stages) : _bytes(stages.bytes()) {
  _stages.push_back(make_documents_stage(std::move(docs)));
  // Starting at 1 passes over the first listed stage, whose output docs replaces: for [$currentOp,
  // $match] the $match reads docs. The caller must leave that stage in the list, since its name is
  // not checked here.
  add_stages(stage_list(Doc(_bytes)), 1);
}

// Needs a source already in _stages, because the first stage built here takes the last entry as
// its input.
void Pipeline::add_stages(const std::vector<Element>& list, size_t from) {
  _first_stage = from;
  for (size_t i = from; i < list.size(); ++i) {
    if (list[i].key == "$collStats" || list[i].key == "$currentOp" || list[i].key == "$indexStats") {
      throw CommandError(kStageNotFirst, std::string(list[i].key) + " is only valid as the first stage in a pipeline");
    }
    auto it = stage_factories().find(list[i].key);
    if (it == stage_factories().end()) {
      throw CommandError(kUnknownStage, "Unrecognized pipeline stage name: '" + std::string(list[i].key) + "'");
    }
    std::unique_ptr<Stage> st = it->second(list[i]);
    // A plain pointer is enough: _stages owns both stages, and growing the vector moves the
    // unique_ptrs but not the stages.
    st->input = _stages.back().get();
    _stages.push_back(std::move(st));
  }
}

Pipeline::~Pipeline() = default;

bool Pipeline::next(Conn& c, std::string& out) {
  return _stages.back()->next(c, out);
}

void Pipeline::suspend() {
  // Only the source is told, since the later stages reach the collection through it.
  _stages.front()->suspend();
}

}  // namespace tarnwick::dbserver
