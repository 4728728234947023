// Inclusion, exclusion and computed fields, as in find's projection and the $project and $addFields stages.
#pragma once

#include <memory>
#include <string>

#include "bson.h"

namespace tarnwick::dbserver {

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

}  // namespace tarnwick::dbserver
