// One stage of an aggregation pipeline, and the stages kept in files of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bson.h"
#include "storage.h"

namespace tarnwick::dbserver {

class Stage {
 public:
  virtual ~Stage() = default;
  virtual bool next(Conn& c, std::string& out) = 0;
  virtual void suspend() {}
  Stage* input = nullptr;
};

// $group: documents grouped by the _id expression, with accumulators.
std::unique_ptr<Stage> make_group_stage(Doc spec);
// $sample: a uniform sample of size documents without replacement (all of them, shuffled, when fewer).
std::unique_ptr<Stage> make_sample_stage(const Element& spec);
// $collStats as the first stage: one document with the collection's storage statistics.
std::unique_ptr<Stage> make_coll_stats_stage(std::shared_ptr<const CollectionInfo> coll, const std::string& ns,
                                             const Element& spec);
// $indexStats as the first stage: one document per index of the collection.
std::unique_ptr<Stage> make_index_stats_stage(std::shared_ptr<const CollectionInfo> coll);
// The given documents, in order, as a pipeline's input.
std::unique_ptr<Stage> make_documents_stage(std::vector<std::string> docs);

}  // namespace tarnwick::dbserver
