// Aggregation: expressions, projections (shared with find) and the pipeline stages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson.h"
#include "query.h"

namespace tarnwick::dbserver {

// A computed value: a one-element document { "": v }, or empty when the value is missing.
struct Value {
  std::string wrapped;
  bool missing() const { return wrapped.empty(); }
  Element el() const { return missing() ? Element{} : Doc(wrapped).first(); }
  static Value of(const Element& e) { return e ? Value{wrap_value(e)} : Value{}; }
};

class Expr {
 public:
  virtual ~Expr() = default;
  virtual Value eval(Doc root) const = 0;
};

// Parses an aggregation expression: "$path", a literal, a document of expressions or an operator.
std::unique_ptr<Expr> parse_expr(const Element& e);

// Inclusion, exclusion and computed fields, as in find's projection and the $project stage.
class Projection {
 public:
  struct Node;
  explicit Projection(Doc spec, bool add_fields = false);
  ~Projection();
  std::string apply(Doc d) const;

 private:
  std::unique_ptr<Node> _root;
  bool _inclusion = true;
  bool _add_fields = false;
};

class Stage;

// A pipeline over a collection; the leading $match, $sort, $skip and $limit run as a query that may use
// an index. Documents flow one at a time except through $group and $sort.
class Pipeline {
 public:
  Pipeline(std::shared_ptr<const CollectionInfo> coll, Doc stages);
  ~Pipeline();
  bool next(Conn& c, std::string& out);
  void suspend();

 private:
  std::string _bytes;
  std::vector<std::unique_ptr<Stage>> _stages;
};

}  // namespace tarnwick::dbserver
