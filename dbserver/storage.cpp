#include "storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include "errors.h"
#include "keystring.h"
#include "log.h"
#include "ngram.h"
#include "ngram_index.h"
#include "storage_internal.h"
#include "system.h"

namespace tarnwick::dbserver {

// Polled by long loops through check_interrupt. Relaxed loads are enough because the flag guards
// no other data.
std::atomic<bool> g_stopping{false};

// Ends the current command by exception, so an open WriteTxn rolls back while the stack unwinds.
void check_interrupt() {
  if (g_stopping.load(std::memory_order_relaxed)) {
    throw CommandError(kInterruptedAtShutdown, "interrupted at shutdown");
  }
}

namespace storage_detail {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  int code = db ? sqlite3_errcode(db) : SQLITE_NOMEM;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) throw DamagedDataError(text);
  bool io = code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
  if (code == SQLITE_FULL || (io && sqlite3_system_errno(db) == ENOSPC)) throw NoSpaceError(text);
  throw std::runtime_error(text);
}

// SQLite hands back a null pointer for a zero-length blob as well as for NULL, so both become an
// empty string. The bytes are copied, which lets the result outlive the next step or reset of the
// statement.
std::string blob_text(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// For statements whose rows are of no interest: a returned row counts as success, and every other
// result, a constraint failure included, throws. Code that must tell a duplicate key apart calls
// sqlite3_step itself.
void step_done(sqlite3_stmt* s, sqlite3* db, const char* what) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db, what);
}

// Builds the in-memory form of an index from its spec. The spec and key bytes are copied, so the
// caller's buffer may go away afterwards.
std::shared_ptr<IndexInfo> make_index(Doc spec, int64_t table, bool multikey) {
  auto idx = std::make_shared<IndexInfo>();
  idx->spec = std::string(spec.bytes());
  Element key = spec.get("key");
  idx->key = std::string(key.doc().bytes());
  idx->name = std::string(spec.get("name").str());
  // The _id index is unique without saying so in its listing, as in MongoDB.
  idx->unique = spec.get("unique").truthy() || idx->name == "_id_";
  // Field order is key order. A negative number means descending, so {a: 1, b: -1} gives a
  // ascending and b descending; a value that is not a number counts as ascending.
  for (const Element& f : key.doc()) {
    idx->fields.push_back(IndexField{Path(f.key), f.is_number() && f.as_double() < 0});
  }
  idx->table = table;
  idx->multikey = multikey;
  return idx;
}

// Spec of the index each new collection receives. It leaves out the unique flag, which make_index
// derives from the name.
std::string id_index_spec() {
  Builder b;
  b.append_int32("v", 2);
  b.open_doc("key").append_int32("_id", 1).close();
  b.append_string("name", "_id_");
  return b.finish();
}

}  // namespace storage_detail

void bind_blob(sqlite3_stmt* s, int i, std::string_view v) {
  static const char empty = 0;
  sqlite3_bind_blob(s, i, v.empty() ? &empty : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

using namespace storage_detail;

// ---- catalog ----

std::shared_ptr<IndexInfo> CollectionInfo::index_named(std::string_view n) const {
  for (const auto& i : indexes) {
    if (i->name == n) return i;
  }
  return nullptr;
}

// Considers single-field indexes alone: a compound index that starts with the path is not
// returned. If several match, the first in list order wins.
std::shared_ptr<IndexInfo> CollectionInfo::index_on(const std::string& path) const {
  for (const auto& i : indexes) {
    if (i->single_field() && i->fields.front().path.text == path) return i;
  }
  return nullptr;
}

std::shared_ptr<const CollectionInfo> Catalog::find(const std::string& ns) const {
  auto it = collections.find(ns);
  return it == collections.end() ? nullptr : it->second;
}

// ---- Conn ----

Conn::Conn(const std::string& file, bool writer) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
    struct Close {
      sqlite3*& db;
      ~Close() {
        sqlite3_close(db);
        db = nullptr;
      }
    } closer{_db};
    fail(_db, "cannot open " + file);
  }
  // The log is copied into the file only by the syncer's checkpoints, never when a connection closes: a
  // server that stops on a damaged file must not write into it, and a large log would make stopping slow.
  sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(_db, 10000);
  sqlite3_extended_result_codes(_db, 0);
  exec("PRAGMA temp_store=MEMORY");
}

void Conn::set_cache_bytes(int64_t bytes) {
  // A negative cache_size is converted with the page size known at that moment, which is the default
  // until the file has been read: ask for pages instead, once the real page size is known.
  exec("PRAGMA schema_version");
  int64_t page = 4096;
  sqlite3_stmt* s = prepare("PRAGMA page_size");
  {
    StmtGuard g(s);
    // The floor of 512, the smallest page SQLite supports, also keeps the division below from
    // dividing by zero.
    if (sqlite3_step(s) == SQLITE_ROW) page = std::max<int64_t>(512, sqlite3_column_int64(s, 0));
  }
  // With 64 KB pages, 32 MB becomes 512 pages and 8 MB becomes 128; with 4 KB pages, 8 MB becomes
  // 2048. At least 16 pages are requested however small the budget.
  exec("PRAGMA cache_size=" + std::to_string(std::max<int64_t>(16, bytes / page)));
}

Conn::~Conn() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  forget_statements();
  sqlite3_close(_db);
}

void Conn::forget_statements() {
  for (auto& [sql, s] : _stmts) sqlite3_finalize(s);
  _stmts.clear();
}

// Returns the cached statement for this exact SQL text, compiled on first use and owned by the
// Conn, so callers must not finalize it. Asking again for the same text resets the statement, so a
// loop still stepping through it would lose its place; nested work needs different SQL.
sqlite3_stmt* Conn::prepare(const std::string& sql) {
  auto it = _stmts.find(sql);
  if (it != _stmts.end()) {
    sqlite3_reset(it->second);
    // A reset keeps the old bindings. Clearing them drops pointers that bind_blob left behind and
    // that may no longer be valid.
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(_db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    fail(_db, "prepare " + sql);
  }
  _stmts.emplace(sql, s);
  return s;
}

// Walks SQLite's own list of statements and resets those still in the middle of a result, so that
// none holds the transaction open when it is about to end.
void Conn::reset_all() {
  for (sqlite3_stmt* s = sqlite3_next_stmt(_db, nullptr); s; s = sqlite3_next_stmt(_db, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
}

void Conn::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    sqlite3_free(err);
    fail(_db, sql);
  }
}

// Resets the statement without finalizing it, as it stays in the cache. The reset ends its cursor
// on every way out of the scope, exceptions included.
StmtGuard::~StmtGuard() {
  sqlite3_reset(_s);
}

// ---- Storage ----

Storage::Storage(const std::string& dir, bool ngram, bool build_in_background, size_t ngram_flush_postings)
    : _file(dir + "/tarnwick-data.sqlite"), _ngram(ngram), _build_in_background(build_in_background) {
  if (_ngram) _indexer = std::make_unique<NgramIndexer>(*this, ngram_flush_postings);
  check_before_writing();
  _writer = std::make_unique<Conn>(_file, true);
  Conn& w = *_writer;
  // Large pages: a topic of a few kilobytes never spills into overflow pages, and a scan reads the
  // file in a fifth of the calls (measured: a keyword count over 100,000 topics takes half the time of
  // 16 KB pages). Only effective on a new file.
  w.exec("PRAGMA page_size=65536");
  w.exec("PRAGMA journal_mode=WAL");
  w.set_cache_bytes(32 << 20);
  // A commit is written to the log before it is acknowledged, so a killed process loses nothing; the
  // log reaches the disk within 100 ms through the syncer (or at once for a durable commit).
  w.exec("PRAGMA synchronous=NORMAL");
  sqlite3_wal_autocheckpoint(w.handle(), 0);
  w.exec("BEGIN IMMEDIATE");
  w.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  w.exec(
      "CREATE TABLE IF NOT EXISTS collections(ns TEXT PRIMARY KEY, db TEXT NOT NULL, name TEXT NOT NULL, "
      "tbl INTEGER NOT NULL)");
  w.exec(
      "CREATE TABLE IF NOT EXISTS indexes(ns TEXT NOT NULL, name TEXT NOT NULL, tbl INTEGER NOT NULL, "
      "spec BLOB NOT NULL, multikey INTEGER NOT NULL DEFAULT 0, pos INTEGER NOT NULL, PRIMARY KEY(ns, name))");
  w.exec(
      "CREATE TABLE IF NOT EXISTS users(db TEXT NOT NULL, user TEXT NOT NULL, doc BLOB NOT NULL, "
      "PRIMARY KEY(db, user))");
  w.exec(
      "CREATE TABLE IF NOT EXISTS ngram_state(tbl INTEGER PRIMARY KEY, upto INTEGER NOT NULL, "
      "seg_max INTEGER NOT NULL, segs INTEGER NOT NULL, gen INTEGER NOT NULL)");
  {
    sqlite3_stmt* s = w.prepare("SELECT value FROM meta WHERE key='format'");
    StmtGuard g(s);
    if (sqlite3_step(s) == SQLITE_ROW) {
      int v = sqlite3_column_int(s, 0);
      if (v > kStorageFormatVersion) {
        w.exec("ROLLBACK");
        throw std::runtime_error("data directory " + dir + " was written by a newer server (format " +
                                 std::to_string(v) + ")");
      }
    } else {
      sqlite3_reset(s);
      w.exec("INSERT INTO meta(key, value) VALUES('format', '" + std::to_string(kStorageFormatVersion) + "')");
      w.exec("INSERT INTO meta(key, value) VALUES('next_table', '1')");
    }
  }
  w.exec("COMMIT");
  load_catalog();
  if (_indexer) _indexer->start();
  ensure_ngram_index();
  _syncer = std::thread([this] { sync_loop(); });
}

Storage::~Storage() {
  close();
}

void Storage::check_before_writing() {
  auto began = std::chrono::steady_clock::now();
  FileCheck checked = check_database_file(_file);
  if (checked.pages == 0) return;  // a new database
  // What the start reads first, read by SQLite on a connection that keeps the log's index in its own memory
  // (exclusive locking mode), so that not even the -shm file is touched, and that may not write.
  Conn c(_file, false);
  c.exec("PRAGMA locking_mode=EXCLUSIVE");
  c.exec("PRAGMA query_only=1");
  std::vector<std::string> tables;
  {
    sqlite3_stmt* s = c.prepare("SELECT name FROM sqlite_schema WHERE type='table'");
    StmtGuard g(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (rc != SQLITE_DONE) fail(c.handle(), "reading the schema");
  }
  auto has = [&](const std::string& t) { return std::find(tables.begin(), tables.end(), t) != tables.end(); };
  auto read_all = [&](const std::string& sql) {
    sqlite3_stmt* s = c.prepare(sql);
    StmtGuard g(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(c.handle(), sql);
  };
  for (const char* t : {"meta", "collections", "indexes", "users", "ngram_state"})
    if (has(t)) read_all(std::string("SELECT * FROM ") + t);
  // Each collection's newest records, which the n-gram index reads again after a crash.
  if (has("collections")) {
    std::vector<int64_t> ids;
    {
      sqlite3_stmt* s = c.prepare("SELECT tbl FROM collections");
      StmtGuard g(s);
      while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
    }
    for (int64_t id : ids) {
      std::string t = "c" + std::to_string(id);
      if (has(t)) read_all("SELECT id, length(doc) FROM " + t + " ORDER BY id DESC LIMIT 100");
    }
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  server_log().info("checked the data file before writing: " + std::to_string(checked.pages) + " pages, " +
                    std::to_string(checked.pages_checked) + " of them page by page, " +
                    std::to_string(checked.log_frames) + " logged pages, in " + std::to_string(static_cast<int>(ms)) +
                    " ms");
}

void Storage::sync_loop() {
  std::unique_ptr<Conn> c;
  std::unique_lock lock(_sync_mutex);
  while (!_stop_sync) {
    _sync_cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!_dirty || _stop_sync) continue;
    _dirty = false;
    try {
      if (!c) {
        c = std::make_unique<Conn>(_file, false);
        // A connection that has not read the database yet does not know it is in WAL mode, and its
        // checkpoints do nothing: the log would grow for the server's whole life.
        c->exec("PRAGMA schema_version");
        _sync_conn = c.get();
      }
    } catch (...) {
      continue;  // retried after the next commit
    }
    lock.unlock();
    sqlite3_wal_checkpoint_v2(c->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  _sync_conn = nullptr;
}

void Storage::close() {
  _stop_ngram_build = true;
  if (_ngram_builder.joinable()) _ngram_builder.join();
  // What memory holds of the n-gram index is written, so that the next start need not read it again.
  if (_indexer && _writer) {
    try {
      _indexer->stop(true);
    } catch (const std::exception& e) {
      server_log().error(std::string("writing the n-gram index at stop: ") + e.what());
    }
  }
  // A checkpoint in progress is cut short: stopping must be quick, and the log is replayed on the next
  // start anyway.
  {
    std::lock_guard g(_sync_mutex);
    _stop_sync = true;
    if (_sync_conn) sqlite3_interrupt(_sync_conn->handle());
  }
  _sync_cv.notify_all();
  if (_syncer.joinable()) _syncer.join();
  std::lock_guard g(_write_mutex);
  {
    std::lock_guard p(_pool_mutex);
    _pool.clear();
  }
  if (_writer) {
    // Copying a large log into the database could take seconds; it stays as it is, synced to disk.
    sqlite3_db_config(_writer->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    _writer.reset();
    sys::flush_file(_file + "-wal");
    sys::flush_file(_file);
  }
}

void Storage::load_catalog() {
  Conn& w = *_writer;
  auto cat = std::make_shared<Catalog>();
  {
    sqlite3_stmt* s = w.prepare("SELECT value FROM meta WHERE key='next_table'");
    StmtGuard g(s);
    if (sqlite3_step(s) == SQLITE_ROW) _next_table = sqlite3_column_int64(s, 0);
  }
  std::map<std::string, std::shared_ptr<CollectionInfo>> colls;
  {
    sqlite3_stmt* s = w.prepare("SELECT ns, db, name, tbl FROM collections");
    StmtGuard g(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto c = std::make_shared<CollectionInfo>();
      c->db = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      c->name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      c->table = sqlite3_column_int64(s, 3);
      c->ngram = _ngram;
      if (_ngram) c->ngram_memory = new_ngram_memory(c->table);
      colls[c->ns()] = c;
    }
  }
  {
    sqlite3_stmt* s = w.prepare("SELECT ns, tbl, spec, multikey FROM indexes ORDER BY ns, pos");
    StmtGuard g(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string ns = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      std::string spec = blob_text(s, 2);
      auto it = colls.find(ns);
      if (it == colls.end() || !validate(spec)) continue;
      it->second->indexes.push_back(make_index(Doc(spec), sqlite3_column_int64(s, 1), sqlite3_column_int(s, 3) != 0));
    }
  }
  for (auto& [ns, c] : colls) cat->collections[ns] = c;
  publish(cat);
}

std::shared_ptr<NgramMemory> Storage::new_ngram_memory(int64_t table) {
  auto m = std::make_shared<NgramMemory>();
  m->table = table;
  m->disk = read_ngram_state(*_writer, table);
  if (table_exists(*_writer, ngram_directory_table(table))) {
    sqlite3_stmt* s = _writer->prepare("SELECT firsts FROM " + ngram_directory_table(table) + " ORDER BY seg");
    StmtGuard g(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      m->dirs.push_back(std::make_shared<const std::vector<uint64_t>>(decode_directory(blob_text(s, 0))));
    }
  }
  if (_indexer) _indexer->add(m);
  return m;
}

void Storage::ensure_ngram_index() {
  Conn& w = *_writer;
  w.exec("BEGIN IMMEDIATE");
  int version = 0;
  {
    sqlite3_stmt* s = w.prepare("SELECT value FROM meta WHERE key='ngram'");
    StmtGuard g(s);
    if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
  }
  bool complete = true;
  for (const auto& [ns, c] : catalog()->collections) {
    if (table_exists(w, c->old_ngram_table())) w.exec("DROP TABLE " + c->old_ngram_table());
    int64_t max_id = 0;
    {
      sqlite3_stmt* s = w.prepare("SELECT coalesce(max(id), 0) FROM " + c->table_name());
      StmtGuard g(s);
      if (sqlite3_step(s) == SQLITE_ROW) max_id = sqlite3_column_int64(s, 0);
    }
    bool present = table_exists(w, ngram_postings_table(c->table)) && table_exists(w, ngram_suspects_table(c->table)) &&
                   table_exists(w, ngram_directory_table(c->table)) && c->ngram_memory &&
                   c->ngram_memory->dirs.size() == static_cast<size_t>(c->ngram_memory->disk.segs);
    // Every keyword search checks each suspect: once they are many (records edited or removed after a
    // segment took their words), the index is built again without them.
    int64_t suspects = 0;
    if (present) {
      sqlite3_stmt* s = w.prepare("SELECT count(*) FROM " + ngram_suspects_table(c->table));
      StmtGuard g(s);
      if (sqlite3_step(s) == SQLITE_ROW) suspects = sqlite3_column_int64(s, 0);
    }
    if (present && version == kNgramVersion && _ngram && suspects <= std::max<int64_t>(5000, max_id / 50)) {
      // After a crash, the records past what the segments hold are read again.
      NgramDiskState d = read_ngram_state(w, c->table);
      if (max_id > d.upto) _ngram_builds[c->table] = NgramBuild{d.upto, max_id};
      continue;
    }
    complete = false;
    drop_ngram_tables(w, c->table);
    if (!_ngram) continue;
    create_ngram_tables(w, c->table);
    std::lock_guard g(c->ngram_memory->mutex);
    ++c->ngram_memory->version;
    c->ngram_memory->disk = NgramDiskState{};
    c->ngram_memory->dirs.clear();
    if (max_id > 0) _ngram_builds[c->table] = NgramBuild{0, max_id};
  }
  // The version is written when every index is complete (or only has records to read again): a server
  // stopped during a build starts it again.
  bool current = _ngram && (complete || _ngram_builds.empty());
  w.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('ngram', '" + std::to_string(current ? kNgramVersion : 0) +
         "')");
  w.exec("COMMIT");
  if (_ngram_builds.empty()) return;
  auto cat = std::make_shared<Catalog>(*catalog());
  for (auto& [ns, c] : cat->collections) {
    if (!_ngram_builds.count(c->table)) continue;
    auto copy = std::make_shared<CollectionInfo>(*c);
    copy->ngram_building = true;
    c = copy;
  }
  publish(cat);
  if (_build_in_background) _ngram_builder = std::thread([this] { build_ngram_index(); });
}

void Storage::write_ngram_segments(NgramMemory& m,
                                   const std::vector<std::vector<std::pair<uint64_t, std::string>>>& segments,
                                   int64_t max_id) {
  const size_t blocks = segments.size();
  WriteTxn t(*this);
  Conn& w = t.conn();
  if (m.dropped) return;
  NgramDiskState d = m.disk;
  // Every record up to upto must be in a segment: while the builder has not read past some id, the
  // records after it may be in no block yet.
  int64_t reach = max_id;
  if (auto b = _ngram_builds.find(m.table); b != _ngram_builds.end()) reach = std::min(reach, b->second.done);
  std::vector<std::shared_ptr<const std::vector<uint64_t>>> dirs;
  NgramDiskState next{std::max(d.upto, reach), std::max(d.seg_max, max_id), d.segs + static_cast<int64_t>(blocks),
                      d.gen + 1};
  {
    sqlite3_stmt* s = w.prepare("INSERT INTO " + ngram_postings_table(m.table) + "(k, data) VALUES(?1, ?2)");
    sqlite3_stmt* q = w.prepare("INSERT INTO " + ngram_directory_table(m.table) + "(seg, firsts) VALUES(?1, ?2)");
    for (size_t i = 0; i < blocks; ++i) {
      auto seg = static_cast<uint64_t>(d.segs) + i + 1;
      auto firsts = std::make_shared<std::vector<uint64_t>>();
      for (const auto& [first, data] : segments[i]) {
        StmtGuard g(s);
        sqlite3_bind_int64(s, 1, static_cast<int64_t>(seg << 44 | first));
        bind_blob(s, 2, data);
        step_done(s, w.handle(), "n-gram index");
        firsts->push_back(first);
      }
      StmtGuard g(q);
      sqlite3_bind_int64(q, 1, static_cast<int64_t>(seg));
      std::string dir = encode_directory(*firsts);
      bind_blob(q, 2, dir);
      step_done(q, w.handle(), "n-gram index");
      dirs.push_back(std::move(firsts));
    }
  }
  std::vector<int64_t> suspects;
  {
    std::lock_guard g(m.mutex);
    suspects.assign(m.suspects.begin(), m.suspects.end());
    // A record still queued that the new upto covers is checked until it is in a segment.
    for (const auto& e : m.queue) {
      if (e->id <= next.upto) suspects.push_back(e->id);
    }
  }
  {
    sqlite3_stmt* s = w.prepare("INSERT OR IGNORE INTO " + ngram_suspects_table(m.table) + "(id) VALUES(?1)");
    for (int64_t id : suspects) {
      StmtGuard g(s);
      sqlite3_bind_int64(s, 1, id);
      step_done(s, w.handle(), "n-gram index");
    }
  }
  {
    sqlite3_stmt* s = w.prepare("UPDATE ngram_state SET upto=?2, seg_max=?3, segs=?4, gen=?5 WHERE tbl=?1");
    StmtGuard g(s);
    sqlite3_bind_int64(s, 1, m.table);
    sqlite3_bind_int64(s, 2, next.upto);
    sqlite3_bind_int64(s, 3, next.seg_max);
    sqlite3_bind_int64(s, 4, next.segs);
    sqlite3_bind_int64(s, 5, next.gen);
    step_done(s, w.handle(), "n-gram index");
  }
  t.commit();
  std::lock_guard g(m.mutex);
  ++m.version;
  m.disk = next;
  m.dirs.insert(m.dirs.end(), dirs.begin(), dirs.end());
  for (size_t i = 0; i < blocks; ++i) m.block_postings -= m.blocks[i]->postings;
  m.blocks.erase(m.blocks.begin(), m.blocks.begin() + static_cast<std::ptrdiff_t>(blocks));
  m.suspects.clear();
  m.ids.clear();
  for (const auto& e : m.queue) m.ids.insert(e->id);
  for (const auto& b : m.blocks) m.ids.insert(b->ids.begin(), b->ids.end());
}

void Storage::wait_ngram_indexed() {
  if (_indexer) _indexer->wait_indexed(0);
}

void Storage::flush_ngram_index() {
  if (!_indexer) return;
  _indexer->wait_indexed(0);
  _indexer->flush_all();
}

bool Storage::build_ngram_step(int records) {
  WriteTxn t(*this);
  if (_ngram_builds.empty()) return false;
  auto it = _ngram_builds.begin();
  std::shared_ptr<const CollectionInfo> coll;
  for (const auto& [ns, c] : t.catalog().collections) {
    if (c->table == it->first) coll = c;
  }
  int64_t done = coll ? t.build_ngram_index(*coll, it->second.done, it->second.end, records) : it->second.end;
  bool last = done >= it->second.end && _ngram_builds.size() == 1;
  // The version is written when every index is complete: a server stopped during the build starts it
  // again.
  if (last) t.conn().exec("UPDATE meta SET value='" + std::to_string(kNgramVersion) + "' WHERE key='ngram'");
  t.commit();
  if (done >= it->second.end) {
    _ngram_builds.erase(it);
  } else {
    it->second.done = done;
  }
  return !last;
}

void Storage::build_ngram_index() {
  try {
    // Small steps, each its own transaction: writers wait at most for one of them. Like any writer, a step
    // waits while the indexer has much to read.
    while (!_stop_ngram_build && !g_stopping && build_ngram_step(200)) {
    }
  } catch (const std::exception& e) {
    server_log().error(std::string("building the n-gram index stopped: ") + e.what());
  }
  std::lock_guard g(_write_mutex);
  _ngram_build_over = true;
  _ngram_built_cv.notify_all();
}

void Storage::wait_ngram_index() {
  std::unique_lock lock(_write_mutex);
  _ngram_built_cv.wait(lock, [&] { return !_ngram_builder.joinable() || _ngram_build_over; });
}

// Hands out a shared pointer under a short lock. The caller may keep it for as long as it likes,
// since changes go into a new Catalog.
std::shared_ptr<const Catalog> Storage::catalog() const {
  std::lock_guard g(_catalog_mutex);
  return _catalog;
}

void Storage::publish(std::shared_ptr<const Catalog> c) {
  std::lock_guard g(_catalog_mutex);
  _catalog = std::move(c);
}

std::unique_ptr<Conn> Storage::acquire_reader() {
  {
    std::lock_guard g(_pool_mutex);
    if (!_pool.empty()) {
      auto c = std::move(_pool.back());
      _pool.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Conn>(_file, false);
  c->set_cache_bytes(8 << 20);
  // Pages read through a mapping of the file instead of copied into the cache: a keyword's candidates are
  // scattered records, each on its own 64 KB page (measured over 100,000 topics: a rare four-character
  // phrase 1.5 ms instead of 9). The library caps the mapping at 2 GB; pages past it are read as before.
  c->exec("PRAGMA mmap_size=2147418112");
  return c;
}

void Storage::release_reader(std::unique_ptr<Conn> c) {
  std::lock_guard g(_pool_mutex);
  // Keeps up to eight idle readers, about 64 MB of page cache at 8 MB each. Further ones are
  // closed when the pointer goes out of scope.
  if (_pool.size() < 8) _pool.push_back(std::move(c));
}

// Returns the stored user document, or an empty string when there is none.
std::string Storage::find_user(const std::string& db, const std::string& user) {
  // Declared before the statement guard, so it is destroyed after it: the statement is reset
  // before the connection goes back to the pool. The other read methods keep the same order.
  ReadTxn t(*this);
  sqlite3_stmt* s = t.conn().prepare("SELECT doc FROM users WHERE db=?1 AND user=?2");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s) == SQLITE_ROW) return blob_text(s, 0);
  return {};
}

std::vector<std::string> Storage::users(const std::string& db) {
  ReadTxn t(*this);
  sqlite3_stmt* s = t.conn().prepare("SELECT doc FROM users WHERE db=?1 ORDER BY user");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.push_back(blob_text(s, 0));
  return out;
}

bool Storage::has_users() {
  ReadTxn t(*this);
  sqlite3_stmt* s = t.conn().prepare("SELECT 1 FROM users LIMIT 1");
  StmtGuard g(s);
  return sqlite3_step(s) == SQLITE_ROW;
}

// ---- ReadTxn ----

ReadTxn::ReadTxn(Storage& s) : _s(s), _conn(s.acquire_reader()) {
  // A plain BEGIN takes no snapshot yet; SQLite fixes it at the first read. From then on the
  // statements of this transaction see the same state of the data.
  _conn->exec("BEGIN");
  _catalog = s.catalog();
}

ReadTxn::~ReadTxn() {
  try {
    // Unfinished cursors are reset first, so that COMMIT really ends the snapshot. An old snapshot
    // held by a pooled connection would keep checkpoints from finishing.
    _conn->reset_all();
    _conn->exec("COMMIT");
    _s.release_reader(std::move(_conn));
  } catch (...) {
    // a connection that cannot end its transaction is not reused
  }
}

}  // namespace tarnwick::dbserver
