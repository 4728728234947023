/*
 * Measures a collection with SQL queries and writes the figures as BSON fields. collection_sizes()
 * runs one query per figure and two kinds of table size through single_value(), and
 * append_storage_stats() formats the result without touching the database.
 */
#include "stats.h"

#include <sqlite3.h>

#include "errors.h"

namespace tarnwick::dbserver {

namespace {

int64_t single_value(Conn& c, const std::string& sql, const std::string& name = {}) {
  sqlite3_stmt* s = c.prepare(sql);
  StmtGuard g(s);
  // Parameter 1 is bound only when a name is given; the queries without one have no parameter.
  if (!name.empty()) sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) throw CommandError(kInternalError, sqlite3_errmsg(c.handle()));
  return sqlite3_column_int64(s, 0);
}

// Bytes of the pages a table (with its primary key) occupies.
int64_t table_bytes(Conn& c, const std::string& table) {
  return single_value(c, "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?1 AND aggregate = TRUE", table);
}

}  // namespace

CollectionSizes collection_sizes(Conn& c, const CollectionInfo& coll) {
  CollectionSizes out;
  // SQL parameters cannot stand for table names, so the name is joined into the text.
  out.count = single_value(c, "SELECT count(*) FROM " + coll.table_name());
  out.data_size = single_value(c, "SELECT coalesce(sum(length(doc)), 0) FROM " + coll.table_name());
  out.storage_size = table_bytes(c, coll.table_name());
  for (const auto& idx : coll.indexes) {
    int64_t bytes = table_bytes(c, idx->table_name());
    out.index_sizes.emplace_back(idx->name, bytes);
    out.total_index_size += bytes;
  }
  return out;
}

void append_storage_stats(Builder& b, const CollectionInfo& coll, const CollectionSizes& sizes, int64_t scale) {
  // Guards the divisions below against zero and negative scales.
  if (scale < 1) scale = 1;
  append_count(b, "count", sizes.count);
  append_count(b, "size", sizes.data_size / scale);
  // The average stays in bytes whatever the scale: 1000 bytes in 4 documents give 250.
  append_count(b, "avgObjSize", sizes.count > 0 ? sizes.data_size / sizes.count : 0);
  append_count(b, "storageSize", sizes.storage_size / scale);
  b.append_bool("capped", false);
  b.append_int32("nindexes", static_cast<int32_t>(coll.indexes.size()));
  append_count(b, "totalIndexSize", sizes.total_index_size / scale);
  // Added before dividing, to round only once: 1500 + 1500 at scale 1000 gives 3, not 1 + 1.
  append_count(b, "totalSize", (sizes.storage_size + sizes.total_index_size) / scale);
  b.open_doc("indexSizes");
  for (const auto& [name, bytes] : sizes.index_sizes) append_count(b, name, bytes / scale);
  b.close();
  b.append_int32("scaleFactor", static_cast<int32_t>(scale));
}

}  // namespace tarnwick::dbserver
