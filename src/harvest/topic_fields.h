// Reading fields of a raw topic that may be missing or of another type, without throwing.
#pragma once

#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// The list at the dotted path of a raw topic; an empty list when it is missing or not a list.
inline const Json& array_at(const Json& document, const std::string& dotted_path) {
  static const Json empty = Json::array();
  const Json* found = find_path(document, dotted_path);
  return found && found->is_array() ? *found : empty;
}

}  // namespace tarnwick
