// Aggregation expressions: field paths, literals, documents and arrays of expressions, and operators
// looked up by name in one table of arity and evaluation.
#pragma once

#include <memory>
#include <string>

#include "bson.h"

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

}  // namespace tarnwick::dbserver
