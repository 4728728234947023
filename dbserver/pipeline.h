// Aggregation pipelines over a collection: the stages, built on expressions and projections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bson.h"
#include "expressions.h"
#include "projection.h"
#include "query.h"

namespace tarnwick::dbserver {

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
