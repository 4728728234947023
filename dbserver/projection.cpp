/*
 * Turns a projection spec into a tree of field nodes and applies it to one document at a time. The
 * constructor splits dotted paths into nested nodes, decides between inclusion and exclusion, and
 * settles what happens to _id. For a plain projection, apply walks document and tree together:
 * project_into handles the fields of one level and calls project_value for those with deeper
 * nodes, which descends into subdocuments and arrays and calls back. In add_fields mode apply
 * edits a mutable copy instead. The tree doesn't change after construction.
 */
#include "projection.h"

#include <algorithm>
#include <functional>

#include "errors.h"
#include "expressions.h"
#include "update.h"

namespace tarnwick::dbserver {

// When expr is set it takes precedence over leaf, and leaf over children, so deeper paths count
// only on a node with neither.
struct Projection::Node {
  bool leaf = false;           // include or exclude this field as a whole
  std::unique_ptr<Expr> expr;  // computed value
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;

  // Names stay unique among the children because an existing node is reused: "a.b" and "a.c" share
  // the node a. Nodes are held by pointer, so a returned Node* survives growth of the vector.
  Node* child(const std::string& name, bool create) {
    for (auto& [k, n] : children) {
      if (k == name) return n.get();
    }
    if (!create) return nullptr;
    children.emplace_back(name, std::make_unique<Node>());
    return children.back().second.get();
  }
};

Projection::Projection(Doc spec, bool add_fields) : _root(std::make_unique<Node>()), _add_fields(add_fields) {
  // With add_fields the mode is fixed from the start, and a number or boolean is parsed as an
  // expression rather than read as a flag.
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
    // A document whose first key starts with '$' is an expression; another one spells out
    // subfields, so {a: {b: 1}} builds the same nodes as {"a.b": 1}.
    bool nested = e.type == BsonType::Document && !(e.doc().first() && e.doc().first().key[0] == '$');
    if (nested && !add_fields) {
      if (e.doc().empty()) throw CommandError(kEmptySubProjection, "An empty sub-projection is not a valid value");
      for (const Element& c : e.doc()) add(*n, std::string(c.key), c);
      return;
    }
    if (is_flag && !add_fields) {
      bool include = e.truthy();
      // Only the top-level _id is special: it leaves mode alone, so {_id: 0, a: 1} is accepted,
      // while {a: 1, b: 0} throws at b.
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
        throw CommandError(mode == 1 ? kExclusionInInclusion : kInclusionInExclusion,
                           std::string("Cannot do ") + (include ? "inclusion" : "exclusion") + " on field " + path +
                               " in " + (mode == 1 ? "inclusion" : "exclusion") + " projection");
      }
      mode = m;
      n->leaf = true;
      return;
    }
    if (mode == -1) {
      throw CommandError(kExpressionInExclusion, "Cannot use expression other than $meta in exclusion projection");
    }
    mode = 1;
    n->expr = parse_expr(e);
  };
  for (const Element& e : spec) {
    if (e.key.empty()) throw CommandError(kBadValue, "FieldPath cannot be constructed with empty string");
    add(*_root, std::string(e.key), e);
  }
  // Reached with mode 0 when no field but _id was given, or none at all: {_id: 0} keeps everything
  // else, {_id: 1} and {} return just _id.
  if (mode == 0) mode = id_excluded ? -1 : 1;
  _inclusion = mode == 1;
  // Inclusion keeps _id unless excluded; exclusion drops it only when asked.
  Node* id = _root->child("_id", false);
  if (_inclusion && !add_fields) {
    if (!id) {
      id = _root->child("_id", true);
      id->leaf = true;
    } else if (id_excluded) {
      // An inclusion copies leaves, so the node of an excluded _id has to go; an unlisted field is
      // then dropped.
      _root->children.erase(std::remove_if(_root->children.begin(), _root->children.end(),
                                           [](const auto& c) { return c.first == "_id" && c.second->leaf; }),
                            _root->children.end());
    }
  } else if (!_inclusion && id && !id_excluded && id->leaf) {
    // In {a: 0, _id: 1} the _id leaf would be read as a field to drop; without a node it is kept.
    _root->children.erase(
        std::remove_if(_root->children.begin(), _root->children.end(), [](const auto& c) { return c.first == "_id"; }),
        _root->children.end());
  }
}

// Defined here because destroying the unique_ptr needs the complete Node, which the header only
// declares.
Projection::~Projection() = default;

namespace {

void project_into(Builder& b, Doc d, Doc root, const Projection::Node& spec, bool inclusion, bool add_fields);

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
    // Elements are renumbered as they are written: including a.b turns a: [1, {b: 2}] into a: [{b:
    // 2}], with the document at index 0. Exclusion keeps the scalars.
    for (const Element& x : e.doc()) {
      if (x.type == BsonType::Document || x.type == BsonType::Array) {
        project_value(b, array_key(n++, tmp), x, root, spec, inclusion, add_fields);
      } else if (!inclusion) {
        b.append_element(array_key(n++, tmp), x);
      }
    }
    // A scalar has no subfields: including a.b drops a: 5, excluding a.b keeps it.
    b.close();
  } else if (!inclusion) {
    b.append_element(key, e);
  }
}

// d is the level being copied, while root stays the whole document, against which expressions are
// evaluated at any depth.
void project_into(Builder& b, Doc d, Doc root, const Projection::Node& spec, bool inclusion, bool add_fields) {
  std::vector<const std::string*> done;
  for (const Element& e : d) {
    const Projection::Node* n = nullptr;
    for (const auto& [k, c] : spec.children) {
      if (k == e.key) n = c.get();
    }
    if (!n) {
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
    if (c->expr) {
      Value v = c->expr->eval(root);
      if (!v.missing()) b.append_element(k, v.el());
    } else if (!c->leaf && !d.get(k)) {
      // For {"a.b": "$x"}, a document {x: 1} without a still yields a: {b: 1}; the empty Doc
      // leaves just the computed fields to write.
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
      // Evaluated against the original d, not m, so {a: "$b", b: "$a"} swaps the two fields. A
      // missing result removes the field.
      Value v = c->expr->eval(d);
      if (v.missing()) {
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

}  // namespace tarnwick::dbserver
