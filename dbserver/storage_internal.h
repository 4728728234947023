// Helpers the storage's own files share; not part of its interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bson.h"
#include "storage.h"

namespace tarnwick::dbserver::storage_detail {

[[noreturn]] void fail(sqlite3* db, const std::string& what);
std::string blob_text(sqlite3_stmt* s, int col);
// Steps a statement that returns no rows (or whose rows are ignored); throws on an error.
void step_done(sqlite3_stmt* s, sqlite3* db, const char* what);
std::shared_ptr<IndexInfo> make_index(Doc spec, int64_t table, bool multikey);
std::string id_index_spec();
bool table_exists(Conn& c, const std::string& table);
// Creates the n-gram index's tables of a collection table, empty, or drops them.
void create_ngram_tables(Conn& w, int64_t table);
void drop_ngram_tables(Conn& w, int64_t table);

}  // namespace tarnwick::dbserver::storage_detail
