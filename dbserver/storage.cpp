/*
 * Keeps document collections and their indexes in one SQLite file, one table per collection and
 * per index, with an in-memory catalog that maps names to tables. A write transaction holds the
 * write mutex, works on the writer connection and, when it alters the catalog, edits a private
 * copy that commit publishes. A read transaction borrows a pooled connection and keeps the catalog
 * it began with. Index keys are byte strings computed from documents, so every insert, update and
 * removal recomputes them to keep index tables in step. A background thread checkpoints the log
 * after commits and is stopped before the connections close.
 */
#include "storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "errors.h"
#include "keystring.h"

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

namespace {

// Being noreturn, it lets callers such as insert_key end on it without a return value. The message
// is read from the connection at once, before another SQLite call on it can replace the text.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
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

}  // namespace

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
  // NOMUTEX turns off SQLite's own locking, so a Conn must be used by one thread at a time. The
  // write mutex ensures that for the writer, and the pool does by lending a reader to one
  // transaction. Without the CREATE flag, opening a missing file fails instead of making an empty
  // one.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
    // SQLite can return a handle even when opening fails. It is closed here because the destructor
    // does not run for an object whose constructor throws, and the message is copied first because
    // it belongs to the handle.
    std::string msg = _db ? sqlite3_errmsg(_db) : "out of memory";
    sqlite3_close(_db);
    _db = nullptr;
    throw std::runtime_error("cannot open " + file + ": " + msg);
  }
  // Waits up to ten seconds for a lock held by another connection before reporting busy.
  sqlite3_busy_timeout(_db, 10000);
  // Keeps results to the primary codes. Comparisons with SQLITE_CONSTRAINT in insert_key and
  // put_user depend on this, since extended codes would report a primary key clash as a different
  // number.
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
    // The text is copied before it is freed, because the exception needs it afterwards.
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + msg);
  }
}

// Resets the statement without finalizing it, as it stays in the cache. The reset ends its cursor
// on every way out of the scope, exceptions included.
StmtGuard::~StmtGuard() {
  sqlite3_reset(_s);
}

// ---- keys ----

namespace {

// One index key together with the field values it was built from, in the order of the index
// fields. The values serve to describe a duplicate.
struct Entry {
  std::string key;
  std::vector<Element> values;
};

// Computes the index rows of a document as the product of the values found for each field: two
// values for the first field and three for the second give six entries. The result is sorted by
// key and free of duplicates, and it is never empty, because a field without values is indexed as
// null.
std::vector<Entry> index_entries(const IndexInfo& idx, Doc doc, bool* multikey) {
  // Starts with one empty entry, so that the first field has something to extend. With an empty
  // list the product would stay empty.
  std::vector<Entry> entries{Entry{}};
  std::vector<Element> vals;
  static const std::string null_doc = [] {
    Builder b;
    b.append_null("");
    return b.finish();
  }();
  for (const IndexField& f : idx.fields) {
    vals.clear();
    bool saw_array = false;
    collect_values(doc, f.path, vals, false, &saw_array);
    // The flag is raised but never cleared here, so callers set it to false beforehand.
    if (saw_array && multikey) *multikey = true;
    // A missing field is indexed as null, so such documents stay reachable through the index, and
    // two of them clash on a unique one.
    if (vals.empty()) vals.push_back(Doc(null_doc).first());
    std::vector<Entry> next;
    next.reserve(entries.size() * vals.size());
    for (const Entry& e : entries) {
      for (const Element& v : vals) {
        Entry n = e;
        // Marks where this field's bytes begin. A descending field inverts just its own part,
        // which reverses its order and leaves the earlier fields as they were.
        size_t at = n.key.size();
        append_key(n.key, v);
        if (f.descending) invert_key(n.key, at);
        n.values.push_back(v);
        next.push_back(std::move(n));
      }
    }
    entries = std::move(next);
  }
  // Equal values, as in an array holding 5 twice, give equal keys. They must be merged, or the
  // document would collide with its own row. The sort brings equal keys together for that and
  // supplies the order update needs.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
      entries.end());
  return entries;
}

std::string key_value_from(const IndexInfo& idx, const std::vector<Element>& values) {
  Builder b;
  for (size_t i = 0; i < idx.fields.size() && i < values.size(); ++i)
    b.append_element(idx.fields[i].path.text, values[i]);
  return b.finish();
}

}  // namespace

// The keys alone, in ascending byte order without repeats. WriteTxn::update relies on both
// properties for its set differences.
std::vector<std::string> index_keys(const IndexInfo& idx, Doc doc, bool* multikey) {
  std::vector<std::string> out;
  for (auto& e : index_entries(idx, doc, multikey)) out.push_back(std::move(e.key));
  return out;
}

// Finds the field values behind a refused key by computing the document's entries again and
// comparing keys, so the key bytes never have to be decoded. A key the document does not produce
// gives an empty document.
std::string key_value_doc(const IndexInfo& idx, Doc doc, const std::string& key) {
  for (const auto& e : index_entries(idx, doc, nullptr)) {
    if (e.key == key) return key_value_from(idx, e.values);
  }
  return Builder().finish();
}

std::string DuplicateKey::message() const {
  return "E11000 duplicate key error collection: " + ns + " index: " + index->name +
         " dup key: " + to_display(Doc(key_value));
}

// ---- Storage ----

Storage::Storage(const std::string& dir) : _file(dir + "/tarnwick-data.sqlite") {
  _writer = std::make_unique<Conn>(_file, true);
  Conn& w = *_writer;
  // Large pages: a topic of a few kilobytes never spills into overflow pages, and a scan reads the
  // file in a fifth of the calls (measured: a keyword count over 100,000 topics takes half the time of
  // 16 KB pages). Only effective on a new file.
  w.exec("PRAGMA page_size=65536");
  // Comes after the page size, which cannot be changed once the file is in WAL mode.
  w.exec("PRAGMA journal_mode=WAL");
  w.set_cache_bytes(32 << 20);
  // A commit is written to the log before it is acknowledged, so a killed process loses nothing; the
  // log reaches the disk within 100 ms through the syncer (or at once for a durable commit).
  w.exec("PRAGMA synchronous=NORMAL");
  // Zero turns off automatic checkpoints, so an ordinary commit does not pay for copying the log.
  // The syncer thread and durable commits run them instead.
  sqlite3_wal_autocheckpoint(w.handle(), 0);
  // One transaction covers all tables and the first meta rows, so an interrupted first start
  // leaves no half-made schema.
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
  {
    sqlite3_stmt* s = w.prepare("SELECT value FROM meta WHERE key='format'");
    StmtGuard g(s);
    if (sqlite3_step(s) == SQLITE_ROW) {
      // The value is stored as text and converted by SQLite. A higher format is refused, while an
      // equal or lower one is accepted as it stands.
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
  // Started last, when the file has its schema and the catalog is loaded.
  _syncer = std::thread([this] { sync_loop(); });
}

Storage::~Storage() {
  close();
}

// Runs on the syncer thread. The mutex guards _dirty, _stop_sync and _sync_conn and is held except
// while waiting and during the checkpoint itself.
void Storage::sync_loop() {
  std::unique_ptr<Conn> c;
  std::unique_lock lock(_sync_mutex);
  while (!_stop_sync) {
    // Ends on a notification, after 100 ms or spuriously. No predicate is needed, because the
    // flags are examined again after every wake-up.
    _sync_cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!_dirty || _stop_sync) continue;
    // Cleared before the checkpoint, so a commit that arrives while it runs sets the flag again
    // and gets another round.
    _dirty = false;
    try {
      if (!c) {
        // Opened at the first need and then kept. The thread has its own connection because the
        // writer may be in use by a transaction at the same moment.
        c = std::make_unique<Conn>(_file, false);
        _sync_conn = c.get();
      }
    } catch (...) {
      continue;  // retried after the next commit
    }
    // The checkpoint runs unlocked, so that commit can set _dirty and close can interrupt without
    // waiting for the disk. PASSIVE mode does not wait for readers or writers but copies what it
    // can.
    lock.unlock();
    sqlite3_wal_checkpoint_v2(c->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  // Withdrawn under the lock before the connection is destroyed, so close never interrupts a
  // closed handle.
  _sync_conn = nullptr;
}

namespace {
// A file that cannot be opened is skipped, as happens when there is no log.
void fsync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

// May be called more than once, and the destructor calls it again: the second time the thread is
// no longer joinable and the writer is gone. Steps run in order: stop the syncer, wait for a
// running write to finish, drop idle readers, then close the writer.
void Storage::close() {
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
    // After this a null _writer is the sign of shutdown that the WriteTxn constructor checks.
    _writer.reset();
    fsync_file(_file + "-wal");
    fsync_file(_file);
  }
}

// Builds a fresh catalog from the tables through the writer connection. Collections come first,
// because each index row is attached to one of them.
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
      colls[c->ns()] = c;
    }
  }
  {
    // pos holds the table number, which grows with each index, so indexes return in the order they
    // were created, with _id_ first.
    sqlite3_stmt* s = w.prepare("SELECT ns, tbl, spec, multikey FROM indexes ORDER BY ns, pos");
    StmtGuard g(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string ns = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      std::string spec = blob_text(s, 2);
      auto it = colls.find(ns);
      // An index row without a collection, or whose spec is not a valid document, is left out of
      // the catalog.
      if (it == colls.end() || !validate(spec)) continue;
      it->second->indexes.push_back(make_index(Doc(spec), sqlite3_column_int64(s, 1), sqlite3_column_int(s, 3) != 0));
    }
  }
  for (auto& [ns, c] : colls) cat->collections[ns] = c;
  publish(cat);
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
      // Takes the connection returned last, whose page cache and prepared statements are the most
      // recently used.
      auto c = std::move(_pool.back());
      _pool.pop_back();
      return c;
    }
  }
  // Opened outside the pool lock, so a slow open does not hold up other readers. The number in use
  // is not limited here.
  auto c = std::make_unique<Conn>(_file, false);
  c->set_cache_bytes(8 << 20);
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

// ---- WriteTxn ----

WriteTxn::WriteTxn(Storage& s) : _s(s), _lock(s._write_mutex) {
  // Checked with the write mutex held, so close cannot remove the writer between this test and the
  // end of the transaction.
  if (!_s._writer) throw CommandError(kInterruptedAtShutdown, "the server is shutting down");
  _s._writer->exec("BEGIN IMMEDIATE");
  // The cast removes const, but the object is still shared with readers. It must not be modified
  // until _catalog_changed is set, which happens together with replacing it by a copy.
  _catalog = std::const_pointer_cast<Catalog>(s.catalog());
}

// Without a successful commit everything is rolled back. An edited catalog copy is simply dropped,
// as it was never published.
WriteTxn::~WriteTxn() {
  if (!_done) {
    try {
      _s._writer->reset_all();
      _s._writer->exec("ROLLBACK");
    } catch (...) {
    }
  }
}

Conn& WriteTxn::conn() {
  return *_s._writer;
}

// Ends the transaction and then makes catalog changes visible to others. If COMMIT throws, _done
// stays false, so the destructor rolls back and nothing is published.
void WriteTxn::commit(bool durable) {
  _s._writer->reset_all();
  _s._writer->exec("COMMIT");
  _done = true;
  if (durable) {
    // With synchronous=NORMAL a commit does not sync the log by itself. A checkpoint does so
    // before it copies pages into the database.
    sqlite3_wal_checkpoint_v2(_s._writer->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    {
      std::lock_guard g(_s._sync_mutex);
      _s._dirty = true;
    }
    // Notified after the lock is released, so the woken thread does not have to wait for it at
    // once.
    _s._sync_cv.notify_one();
  }
  if (_catalog_changed) _s.publish(_catalog);
}

// Copy on write at two levels: the first change in a transaction copies the catalog map, and each
// call copies the collection entry it returns. Readers keep their old objects, while IndexInfo
// objects remain shared between the copies. Returns null for an unknown namespace.
std::shared_ptr<CollectionInfo> WriteTxn::mutable_collection(const std::string& ns) {
  if (!_catalog_changed) {
    _catalog = std::make_shared<Catalog>(*_catalog);
    _catalog_changed = true;
  }
  auto it = _catalog->collections.find(ns);
  if (it == _catalog->collections.end()) return nullptr;
  auto copy = std::make_shared<CollectionInfo>(*it->second);
  it->second = copy;
  return copy;
}

// Looks in this transaction's own catalog, so a collection created earlier in the same transaction
// is found. Without create, a missing collection gives null; names are checked just before
// creation.
std::shared_ptr<const CollectionInfo> WriteTxn::collection(const std::string& db, const std::string& name,
                                                           bool create) {
  std::string ns = db + "." + name;
  if (auto c = _catalog->find(ns)) return c;
  if (!create) return nullptr;
  if (name.empty() || db.empty() || name.find('$') != std::string::npos || name.find('\0') != std::string::npos) {
    throw CommandError(kInvalidNamespace, "Invalid collection name: " + name);
  }
  if (!_catalog_changed) {
    _catalog = std::make_shared<Catalog>(*_catalog);
    _catalog_changed = true;
  }
  Conn& w = conn();
  auto c = std::make_shared<CollectionInfo>();
  c->db = db;
  c->name = name;
  // The counter lives in memory and is not turned back by a rollback. That leaves a gap in the
  // numbers but never gives one to two tables.
  c->table = _s._next_table++;
  w.exec("CREATE TABLE " + c->table_name() + "(id INTEGER PRIMARY KEY, doc BLOB NOT NULL)");
  sqlite3_stmt* s = w.prepare("INSERT INTO collections(ns, db, name, tbl) VALUES(?1, ?2, ?3, ?4)");
  {
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, c->table);
    step_done(s, w.handle(), "create collection");
  }
  _catalog->collections[ns] = c;
  std::string spec = id_index_spec();
  create_index(*c, Doc(spec));
  w.exec("UPDATE meta SET value='" + std::to_string(_s._next_table) + "' WHERE key='next_table'");
  // Looked up again because create_index has replaced the entry by a copy that includes the _id
  // index; the local c still has no indexes.
  return _catalog->find(ns);
}

std::vector<std::string> WriteTxn::collection_names(const std::string& db) const {
  std::vector<std::string> out;
  for (const auto& [ns, c] : _catalog->collections) {
    if (c->db == db) out.push_back(c->name);
  }
  return out;
}

namespace {

// SQLITE_STATIC makes no copy, so the bytes must stay unchanged until the statement has been
// stepped. This avoids copying whole documents.
void bind_blob(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// Inserts one index row; false when the key exists already in a unique index.
bool insert_key(Conn& w, const IndexInfo& idx, const std::string& key, int64_t id) {
  sqlite3_stmt* s = w.prepare("INSERT INTO " + idx.table_name() + "(k, id) VALUES(?1, ?2)");
  StmtGuard g(s);
  bind_blob(s, 1, key);
  sqlite3_bind_int64(s, 2, id);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return true;
  // The failed insert undoes just itself and leaves the transaction open, so callers can clean up
  // and go on.
  if (rc == SQLITE_CONSTRAINT) return false;
  fail(w.handle(), "index insert");
}

// Matches the id as well as the key, because in a non-unique index other documents may have the
// same key. A missing row is not an error.
void delete_key(Conn& w, const IndexInfo& idx, const std::string& key, int64_t id) {
  sqlite3_stmt* s = w.prepare("DELETE FROM " + idx.table_name() + " WHERE k=?1 AND id=?2");
  StmtGuard g(s);
  bind_blob(s, 1, key);
  sqlite3_bind_int64(s, 2, id);
  step_done(s, w.handle(), "index delete");
}

}  // namespace

// Records that an index has met an array. The exchange lets the first caller alone write the row,
// so later arrays cost no statement.
void WriteTxn::mark_multikey(const CollectionInfo& c, IndexInfo& idx) {
  if (idx.multikey.exchange(true)) return;
  Conn& w = conn();
  sqlite3_stmt* s = w.prepare("UPDATE indexes SET multikey=1 WHERE ns=?1 AND name=?2");
  StmtGuard g(s);
  std::string ns = c.ns();
  sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, idx.name.data(), static_cast<int>(idx.name.size()), SQLITE_TRANSIENT);
  step_done(s, w.handle(), "mark multikey");
}

// Returns the new row id, which the index rows refer to. On a duplicate key it removes what it
// wrote for this document and throws DuplicateKey, leaving the transaction open for further work.
int64_t WriteTxn::insert(const CollectionInfo& c, Doc doc) {
  Conn& w = conn();
  // Keys first: a duplicate is found before anything is written for this document.
  std::vector<std::vector<std::string>> keys(c.indexes.size());
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    bool mk = false;
    keys[i] = index_keys(*c.indexes[i], doc, &mk);
    if (mk) mark_multikey(c, *c.indexes[i]);
  }
  sqlite3_stmt* s = w.prepare("INSERT INTO " + c.table_name() + "(doc) VALUES(?1)");
  {
    StmtGuard g(s);
    bind_blob(s, 1, doc.bytes());
    step_done(s, w.handle(), "insert");
  }
  int64_t id = sqlite3_last_insert_rowid(w.handle());
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    for (size_t k = 0; k < keys[i].size(); ++k) {
      if (insert_key(w, *c.indexes[i], keys[i][k], id)) continue;
      // Undo this document's rows; the unique index refused the key.
      for (size_t u = 0; u < k; ++u) delete_key(w, *c.indexes[i], keys[i][u], id);
      // Indexes before i received all their keys and index i the first k. If the third key of the
      // second index is refused, two keys are removed there and all of them from the first index.
      for (size_t j = 0; j < i; ++j) {
        for (const auto& key : keys[j]) delete_key(w, *c.indexes[j], key, id);
      }
      sqlite3_stmt* d = w.prepare("DELETE FROM " + c.table_name() + " WHERE id=?1");
      StmtGuard g(d);
      sqlite3_bind_int64(d, 1, id);
      step_done(d, w.handle(), "undo insert");
      throw DuplicateKey{c.ns(), c.indexes[i], key_value_doc(*c.indexes[i], doc, keys[i][k])};
    }
  }
  return id;
}

// Touches just the index rows that differ. old_doc must be the stored document, since the keys to
// delete are computed from it. The document row is written last, so a refused key leaves it as it
// was.
void WriteTxn::update(const CollectionInfo& c, int64_t id, Doc old_doc, Doc new_doc) {
  Conn& w = conn();
  struct Change {
    size_t index;
    std::vector<std::string> removed, added;
  };
  std::vector<Change> changes;
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    bool mk = false;
    // No flag is passed for the old document: its arrays were noted when it was stored.
    auto before = index_keys(*c.indexes[i], old_doc, nullptr);
    auto after = index_keys(*c.indexes[i], new_doc, &mk);
    if (mk) mark_multikey(c, *c.indexes[i]);
    if (before == after) continue;
    Change ch{i, {}, {}};
    // With keys {a, b} before and {b, c} after, a is removed, c is added and the row for b stays
    // untouched.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(ch.removed));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(ch.added));
    changes.push_back(std::move(ch));
  }
  for (const Change& ch : changes) {
    for (const auto& k : ch.removed) delete_key(w, *c.indexes[ch.index], k, id);
  }
  for (size_t n = 0; n < changes.size(); ++n) {
    const Change& ch = changes[n];
    for (size_t k = 0; k < ch.added.size(); ++k) {
      if (insert_key(w, *c.indexes[ch.index], ch.added[k], id)) continue;
      for (size_t u = 0; u < k; ++u) delete_key(w, *c.indexes[ch.index], ch.added[u], id);
      // Undo in reverse: first the keys added so far, in this index and the earlier ones, then the
      // keys removed from all indexes. Later changes have added nothing yet. Restoring cannot
      // collide, because this document held those keys until a moment ago.
      for (size_t m = 0; m < n; ++m) {
        for (const auto& key : changes[m].added) delete_key(w, *c.indexes[changes[m].index], key, id);
      }
      for (const Change& back : changes) {
        for (const auto& key : back.removed) insert_key(w, *c.indexes[back.index], key, id);
      }
      throw DuplicateKey{c.ns(), c.indexes[ch.index], key_value_doc(*c.indexes[ch.index], new_doc, ch.added[k])};
    }
  }
  sqlite3_stmt* s = w.prepare("UPDATE " + c.table_name() + " SET doc=?1 WHERE id=?2");
  StmtGuard g(s);
  bind_blob(s, 1, new_doc.bytes());
  sqlite3_bind_int64(s, 2, id);
  step_done(s, w.handle(), "update");
}

// Needs the document as stored: its index rows are found by computing the keys again, and a
// different document would leave rows behind that point to a missing id.
void WriteTxn::remove(const CollectionInfo& c, int64_t id, Doc old_doc) {
  Conn& w = conn();
  for (const auto& idx : c.indexes) {
    for (const auto& k : index_keys(*idx, old_doc, nullptr)) delete_key(w, *idx, k, id);
  }
  sqlite3_stmt* s = w.prepare("DELETE FROM " + c.table_name() + " WHERE id=?1");
  StmtGuard g(s);
  sqlite3_bind_int64(s, 1, id);
  step_done(s, w.handle(), "delete");
}

// Returns true when an index was built and false when an equal one is already there. A conflicting
// name or key throws before anything is written.
bool WriteTxn::create_index(const CollectionInfo& c, Doc spec) {
  std::string name(spec.get("name").str());
  auto existing = c.index_named(name);
  Element key = spec.get("key");
  if (existing) {
    // Keys are compared byte for byte, so the order of fields counts. For _id_ the unique flag is
    // ignored, since its spec may leave it out although the index is unique.
    if (Doc(existing->key).bytes() == key.doc().bytes() &&
        (existing->unique == spec.get("unique").truthy() || name == "_id_")) {
      return false;
    }
    throw CommandError(kIndexKeySpecsConflict,
                       "An existing index has the same name as the requested index. Requested index: " +
                           to_display(spec) + ", existing index: " + to_display(Doc(existing->spec)));
  }
  // No index has this name, so a match on the key means the same index under another name, which
  // is refused.
  for (const auto& i : c.indexes) {
    if (Doc(i->key).bytes() == key.doc().bytes()) {
      if (i->unique == spec.get("unique").truthy() && name != i->name) {
        throw CommandError(kIndexOptionsConflict, "Index already exists with a different name: " + i->name);
      }
      throw CommandError(kIndexOptionsConflict,
                         "An equivalent index already exists with the same name but different options. "
                         "Requested index: " +
                             to_display(spec) + ", existing index: " + to_display(Doc(i->spec)));
    }
  }
  Conn& w = conn();
  int64_t table = _s._next_table++;
  w.exec("UPDATE meta SET value='" + std::to_string(_s._next_table) + "' WHERE key='next_table'");
  auto idx = make_index(spec, table, false);
  // A unique index has the key alone as primary key, so a second document with it is refused.
  // Otherwise the pair of key and id is the primary key: documents may share a key and are ordered
  // by id within it. Both tables are stored in key order, since SQLite compares blobs byte by
  // byte.
  if (idx->unique) {
    w.exec("CREATE TABLE " + idx->table_name() + "(k BLOB PRIMARY KEY, id INTEGER NOT NULL) WITHOUT ROWID");
  } else {
    w.exec("CREATE TABLE " + idx->table_name() +
           "(k BLOB NOT NULL, id INTEGER NOT NULL, PRIMARY KEY(k, id)) WITHOUT ROWID");
  }
  // Existing documents: a duplicate here fails the whole index build (the caller's transaction is rolled
  // back, which also removes the new table).
  {
    sqlite3_stmt* s = w.prepare("SELECT id, doc FROM " + c.table_name() + " ORDER BY id");
    StmtGuard g(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Checked for each document, so a shutdown does not have to wait for the build of a large
      // index.
      check_interrupt();
      int64_t id = sqlite3_column_int64(s, 0);
      Doc doc(static_cast<const uint8_t*>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
      bool mk = false;
      for (const auto& k : index_keys(*idx, doc, &mk)) {
        if (!insert_key(w, *idx, k, id)) {
          DuplicateKey dk{c.ns(), idx, key_value_doc(*idx, doc, k)};
          throw CommandError(kDuplicateKey, dk.message());
        }
      }
      // Set directly, without mark_multikey: the index has no catalog row to update yet, and the
      // insert below stores the flag.
      if (mk) idx->multikey = true;
    }
  }
  std::string ns = c.ns();
  sqlite3_stmt* s = w.prepare("INSERT INTO indexes(ns, name, tbl, spec, multikey, pos) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  {
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, idx->name.data(), static_cast<int>(idx->name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, table);
    bind_blob(s, 4, idx->spec);
    sqlite3_bind_int(s, 5, idx->multikey ? 1 : 0);
    sqlite3_bind_int64(s, 6, static_cast<int64_t>(table));
    step_done(s, w.handle(), "create index");
  }
  // Done after the SQL has succeeded. The entry is replaced by a copy, so callers that need the
  // new index list must look the collection up again.
  auto mc = mutable_collection(ns);
  mc->indexes.push_back(idx);
  return true;
}

// An unknown name is reported before the ban on _id_ is tested, and both checks come before any
// change.
void WriteTxn::drop_index(const CollectionInfo& c, const std::string& name) {
  Conn& w = conn();
  auto idx = c.index_named(name);
  if (!idx) throw CommandError(kIndexNotFound, "index not found with name [" + name + "]");
  if (name == "_id_") throw CommandError(kInvalidOptions, "cannot drop _id index");
  w.exec("DROP TABLE " + idx->table_name());
  std::string ns = c.ns();
  sqlite3_stmt* s = w.prepare("DELETE FROM indexes WHERE ns=?1 AND name=?2");
  {
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    step_done(s, w.handle(), "drop index");
  }
  // Readers that hold the older catalog still see the index in their own copy of the list.
  auto mc = mutable_collection(ns);
  mc->indexes.erase(
      std::remove_if(mc->indexes.begin(), mc->indexes.end(), [&](const auto& i) { return i->name == name; }),
      mc->indexes.end());
}

void WriteTxn::drop_collection(const CollectionInfo& c) {
  Conn& w = conn();
  for (const auto& idx : c.indexes) w.exec("DROP TABLE IF EXISTS " + idx->table_name());
  w.exec("DROP TABLE IF EXISTS " + c.table_name());
  std::string ns = c.ns();
  // Index rows are deleted by namespace, so that a later collection of the same name does not
  // inherit them on the next load.
  for (const char* sql : {"DELETE FROM indexes WHERE ns=?1", "DELETE FROM collections WHERE ns=?1"}) {
    sqlite3_stmt* s = w.prepare(sql);
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    step_done(s, w.handle(), "drop collection");
  }
  // Copies the map alone, since the entry is erased and not edited. Readers of the old catalog
  // keep the collection object alive.
  if (!_catalog_changed) {
    _catalog = std::make_shared<Catalog>(*_catalog);
    _catalog_changed = true;
  }
  _catalog->collections.erase(ns);
}

// With must_be_new an existing user is left unchanged and the result is false; otherwise the
// stored document is replaced. Other failures throw.
bool WriteTxn::put_user(const std::string& db, const std::string& user, Doc doc, bool must_be_new) {
  Conn& w = conn();
  sqlite3_stmt* s = w.prepare(must_be_new ? "INSERT INTO users(db, user, doc) VALUES(?1, ?2, ?3)"
                                          : "INSERT OR REPLACE INTO users(db, user, doc) VALUES(?1, ?2, ?3)");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  bind_blob(s, 3, doc.bytes());
  int rc = sqlite3_step(s);
  if (rc == SQLITE_CONSTRAINT) return false;
  if (rc != SQLITE_DONE) fail(w.handle(), "put user");
  return true;
}

bool WriteTxn::drop_user(const std::string& db, const std::string& user) {
  Conn& w = conn();
  sqlite3_stmt* s = w.prepare("DELETE FROM users WHERE db=?1 AND user=?2");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  step_done(s, w.handle(), "drop user");
  // A DELETE that matches nothing also succeeds, so the number of changed rows tells whether the
  // user existed.
  return sqlite3_changes(w.handle()) > 0;
}

}  // namespace tarnwick::dbserver
