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
  // A pipeline over documents computed up front (a leading stage such as $currentOp made them): the
  // stages after the first apply to them.
  Pipeline(std::vector<std::string> docs, Doc stages);
  ~Pipeline();
  bool next(Conn& c, std::string& out);
  void suspend();
  // The query the leading $match, $sort, $skip and $limit became; null when the pipeline reads no
  // collection.
  QueryExec* leading_query() const { return _query; }
  // Index of the first stage that runs after the query, in the stages given.
  size_t first_stage() const { return _first_stage; }

 private:
  void add_stages(const std::vector<Element>& list, size_t from);
  std::string _bytes;
  std::vector<std::unique_ptr<Stage>> _stages;
  QueryExec* _query = nullptr;
  size_t _first_stage = 0;
};

}  // namespace tarnwick::dbserver
