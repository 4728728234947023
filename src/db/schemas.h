// The collections of the archive and their indexes: one table, which ensure_indexes creates at start-up.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

inline constexpr const char* QA_COLLECTION = "qa";
inline constexpr const char* TALK_COLLECTION = "talk";
inline constexpr const char* ACCOUNT_COLLECTION = "account";
inline constexpr const char* SETTING_COLLECTION = "setting";
inline constexpr const char* LINKS_COLLECTION = "links";
// The stretches of each planet's timeline known to be stored whole (one document per planet).
inline constexpr const char* COVERAGE_COLLECTION = "coverage";
// Earlier versions of topics that changed after they were stored, each with the time it was replaced.
inline constexpr const char* QA_HISTORY_COLLECTION = "qa_history";
inline constexpr const char* TALK_HISTORY_COLLECTION = "talk_history";

struct IndexSpec {
  std::string field;  // single field, ascending, default name "<field>_1"
  bool unique = false;
};

struct CollectionSchema {
  std::string name;
  std::vector<IndexSpec> indexes;
};

// Every collection with its indexes, in the order they are created at start.
inline const std::vector<CollectionSchema>& collection_schemas() {
  static const std::vector<CollectionSchema> schemas = {
      {QA_COLLECTION, {{"topic_id", true}, {"create_time"}, {"group.group_id"}}},
      {TALK_COLLECTION, {{"topic_id", true}, {"create_time"}, {"talk.owner.user_id"}, {"group.group_id"}}},
      {ACCOUNT_COLLECTION, {{"user_id", true}, {"owner"}}},
      {SETTING_COLLECTION, {{"key", true}}},
      {LINKS_COLLECTION, {{"name", true}, {"link", true}}},
      {COVERAGE_COLLECTION, {{"group_id", true}}},
      {QA_HISTORY_COLLECTION, {{"topic_id"}}},
      {TALK_HISTORY_COLLECTION, {{"topic_id"}}},
  };
  return schemas;
}

}  // namespace tarnwick
