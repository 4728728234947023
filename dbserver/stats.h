// Sizes of collections and their indexes, as dbStats, collStats and $collStats report them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bson.h"
#include "storage.h"

namespace tarnwick::dbserver {

struct CollectionSizes {
  int64_t count = 0;
  int64_t data_size = 0;                                     // the documents' own bytes
  int64_t storage_size = 0;                                  // pages of the collection's table
  std::vector<std::pair<std::string, int64_t>> index_sizes;  // pages of each index's table, by index name
  int64_t total_index_size = 0;
};

// Reads the sizes within the caller's transaction on c.
CollectionSizes collection_sizes(Conn& c, const CollectionInfo& coll);

// The storageStats fields (count, size, avgObjSize, storageSize, nindexes, totalIndexSize, totalSize,
// indexSizes, scaleFactor), sizes divided by scale.
void append_storage_stats(Builder& b, const CollectionInfo& coll, const CollectionSizes& sizes, int64_t scale);

}  // namespace tarnwick::dbserver
