// The check of a database file before the server writes to it: files SQLite itself finds sound pass it page by
// page, whatever their pages hold; a file damaged where it was written last does not.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "file_check.h"
#include "platform/files.h"

namespace tarnwick::dbserver {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() : path(make_temp_folder("file_check")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
}

sqlite3* open_leaving_log(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, 0);
  return db;
}

// The first column of the first row of a query, as text.
std::string query(const std::string& file, const std::string& sql) {
  sqlite3* db = open_leaving_log(file);
  sqlite3_stmt* s = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return result;
}

std::string integrity(const std::string& file) {
  return query(file, "PRAGMA integrity_check");
}

// A WAL database with every kind of page: deep table and index trees, records spilling into overflow pages, a
// free-page list from deleted rows; its last transactions (the deletes) left in the log or checkpointed.
void write_database(const std::string& file, int page_size, bool leave_log) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, leave_log ? 1 : 0, nullptr);
  exec(db, "PRAGMA page_size=" + std::to_string(page_size));
  exec(db, "PRAGMA journal_mode=WAL");
  sqlite3_wal_autocheckpoint(db, 0);
  exec(db, "CREATE TABLE c1(id INTEGER PRIMARY KEY, doc BLOB)");
  exec(db, "CREATE TABLE x1(k BLOB, id INTEGER, PRIMARY KEY(k, id)) WITHOUT ROWID");
  exec(db, "CREATE INDEX c1_len ON c1(length(doc))");
  exec(db, "BEGIN");
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO c1(id, doc) SELECT i, randomblob(200 + i % 3000) FROM n");
  exec(db, "INSERT INTO x1 SELECT randomblob(24), id FROM c1");
  exec(db, "INSERT INTO c1(doc) VALUES (randomblob(300000)), (randomblob(70000)), (zeroblob(150000))");
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec(db, "DELETE FROM c1 WHERE id % 7 = 0 OR id BETWEEN 2000 AND 2600");
  exec(db, "UPDATE c1 SET doc = randomblob(900) WHERE id % 11 = 0");
  exec(db, "INSERT INTO c1(doc) VALUES (randomblob(5000))");
  if (!leave_log) exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

void overwrite(const fs::path& file, std::uintmax_t offset, std::uintmax_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(FileCheck, SoundFilesPassACheckOfEveryPage) {
  struct Case {
    int page_size;
    bool leave_log;
  };
  for (Case c : {Case{65536, true}, Case{65536, false}, Case{4096, true}, Case{4096, false}}) {
    SCOPED_TRACE("page size " + std::to_string(c.page_size) + (c.leave_log ? ", log left" : ", checkpointed"));
    TempDir dir;
    std::string file = (dir.path / "db.sqlite").string();
    write_database(file, c.page_size, c.leave_log);
    ASSERT_EQ(integrity(file), "ok");
    FileCheck checked;
    ASSERT_NO_THROW(checked = check_database_file(file, int64_t{1} << 30));
    EXPECT_GT(checked.pages, 20);
    // Every page but the free ones was read and checked.
    EXPECT_GT(checked.pages_checked, checked.pages / 2);
    EXPECT_EQ(checked.log_frames > 0, c.leave_log);
  }
}

TEST(FileCheck, MissingOrNewFilePasses) {
  TempDir dir;
  EXPECT_EQ(check_database_file((dir.path / "none.sqlite").string()).pages, 0);
  std::ofstream(dir.path / "empty.sqlite");
  EXPECT_EQ(check_database_file((dir.path / "empty.sqlite").string()).pages, 0);
}

// The page of a table with the highest number (the one written last), as SQLite's page statistics tell.
std::uintmax_t last_page_of(const fs::path& file, const std::string& table) {
  return std::stoull(
      query(file.string(), "SELECT max(pageno) FROM dbstat WHERE name = '" + table + "' AND pagetype = 'leaf'"));
}

TEST(FileCheck, DamageWhereTheFileWasWrittenLastIsFound) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* says;
  };
  constexpr std::uintmax_t kPage = 65536;
  const Case cases[] = {
      {"the last megabyte garbled", [](const fs::path& f) { overwrite(f, fs::file_size(f) - (1 << 20), 1 << 20, 1); },
       "page "},
      {"the records' last page garbled",
       [](const fs::path& f) { overwrite(f, (last_page_of(f, "c1") - 1) * kPage, kPage, 2); }, "page "},
      {"an index page's cell pointers garbled, the rest intact",
       [](const fs::path& f) { overwrite(f, (last_page_of(f, "x1") - 1) * kPage + 8, 40, 3); }, "page "},
      {"cut short by a page", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - kPage); }, "cut short"},
      {"cut short within a page", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1000); }, "cut short"},
      {"the header garbled", [](const fs::path& f) { overwrite(f, 0, 16, 4); }, "not a database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir.path / "db.sqlite";
    write_database(file.string(), 65536, false);
    ASSERT_GE(fs::file_size(file), std::uintmax_t{4} << 20);
    c.damage(file);
    ASSERT_NE(integrity(file.string()), "ok");
    try {
      check_database_file(file.string());
      ADD_FAILURE() << "the damage went unnoticed";
    } catch (const DamagedDataError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
}

// Garbled pages of the file that the log holds newer copies of are read from the log: the file is sound.
TEST(FileCheck, PagesTheLogSupersedesAreReadFromTheLog) {
  TempDir dir;
  fs::path file = dir.path / "db.sqlite";
  write_database(file.string(), 65536, false);
  sqlite3* db = open_leaving_log(file.string());
  exec(db, "VACUUM");  // every page written anew, into the log
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(file.string() + "-wal"), fs::file_size(file) / 2);
  overwrite(file, fs::file_size(file) - (1 << 20), 1 << 20, 5);
  EXPECT_EQ(integrity(file.string()), "ok");
  EXPECT_NO_THROW(check_database_file(file.string()));
}

}  // namespace
}  // namespace tarnwick::dbserver
