// Storage in one SQLite database (WAL) inside the data directory.
//
// Each collection is a table c<N>(id INTEGER PRIMARY KEY, doc BLOB); each index is a table x<N> of
// (key, id) pairs whose keys are order-preserving encodings (keystring.h), so that SQLite sorts them and
// a unique index is a primary key on the key alone. The catalog (collections and indexes) is kept in
// memory as an immutable snapshot that is replaced after each committed change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bson.h"
#include "file_check.h"
#include "matcher.h"
#include "ngram.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::dbserver {

constexpr int kStorageFormatVersion = 1;

// Set when the server is asked to stop; long scans give up at their next check.
extern std::atomic<bool> g_stopping;
void check_interrupt();

struct NgramMemory;
class NgramIndexer;

struct IndexField {
  Path path;
  bool descending = false;
};

struct IndexInfo {
  std::string name;
  std::string spec;  // the full index document as listIndexes shows it
  std::string key;   // the key pattern, e.g. { topic_id: 1 }
  std::vector<IndexField> fields;
  bool unique = false;
  int64_t table = 0;
  std::atomic<bool> multikey{false};

  // Appended rather than "x" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on the operator+ form.
  std::string table_name() const { return std::string("x").append(std::to_string(table)); }
  bool single_field() const { return fields.size() == 1; }
};

struct CollectionInfo {
  std::string db, name;
  int64_t table = 0;
  std::vector<std::shared_ptr<IndexInfo>> indexes;  // the _id index first
  bool ngram = false;                               // has an n-gram index, kept by writes
  bool ngram_building = false;                      // still being built: queries scan
  std::shared_ptr<NgramMemory> ngram_memory;        // what memory holds of it (ngram_index.h)

  std::string ns() const { return db + "." + name; }
  std::string table_name() const { return std::string("c").append(std::to_string(table)); }
  // The full-text table of the first version of the n-gram index, dropped when found.
  std::string old_ngram_table() const { return std::string("n").append(std::to_string(table)); }
  std::shared_ptr<IndexInfo> index_named(std::string_view n) const;
  // A single-field index on path, if any (ascending or descending).
  std::shared_ptr<IndexInfo> index_on(const std::string& path) const;
};

struct Catalog {
  std::map<std::string, std::shared_ptr<const CollectionInfo>> collections;  // by namespace
  std::shared_ptr<const CollectionInfo> find(const std::string& ns) const;
};

// One SQLite connection with its prepared statements.
class Conn {
 public:
  Conn(const std::string& file, bool writer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return _db; }
  // A cached prepared statement, reset and with its bindings cleared.
  sqlite3_stmt* prepare(const std::string& sql);
  void exec(const std::string& sql);
  // Bounds the page cache of this connection to about that many bytes.
  void set_cache_bytes(int64_t bytes);
  // Resets every statement still holding a row: an unfinished statement would keep its read snapshot
  // alive past the end of the transaction.
  void reset_all();
  void forget_statements();

 private:
  sqlite3* _db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> _stmts;
};

// Binds bytes that outlive the statement's use of them (empty bytes as an empty blob, not NULL).
void bind_blob(sqlite3_stmt* s, int i, std::string_view v);

// Resets a statement when leaving scope.
class StmtGuard {
 public:
  explicit StmtGuard(sqlite3_stmt* s) : _s(s) {}
  ~StmtGuard();
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;

 private:
  sqlite3_stmt* _s;
};

// Raised when a write would break a unique index.
struct DuplicateKey {
  std::string ns;
  std::shared_ptr<IndexInfo> index;
  std::string key_value;  // { field: value } as a document
  std::string message() const;
};

class Storage;

// A read transaction on a pooled connection: a consistent snapshot while it lives.
class ReadTxn {
 public:
  explicit ReadTxn(Storage& s);
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  Conn& conn() { return *_conn; }
  const std::shared_ptr<const Catalog>& catalog() const { return _catalog; }

 private:
  Storage& _s;
  std::unique_ptr<Conn> _conn;
  std::shared_ptr<const Catalog> _catalog;
};

// The one write transaction at a time. Catalog changes made through it are published on commit.
class WriteTxn {
 public:
  explicit WriteTxn(Storage& s);
  ~WriteTxn();  // rolls back unless committed
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  Conn& conn();
  const Catalog& catalog() const { return *_catalog; }
  // Commits; the write survives a crash of this process at once. With durable set, the log is also
  // synced to disk before returning (otherwise that happens in the background within 100 ms).
  void commit(bool durable = false);

  // The collection, created (with its _id index) when missing and create is set; null otherwise.
  std::shared_ptr<const CollectionInfo> collection(const std::string& db, const std::string& name, bool create);

  // Document writes. Each is all-or-nothing; a unique index violation throws DuplicateKey.
  int64_t insert(const CollectionInfo& c, Doc doc);
  void update(const CollectionInfo& c, int64_t id, Doc old_doc, Doc new_doc);
  void remove(const CollectionInfo& c, int64_t id, Doc old_doc);

  // DDL. create_index returns false when an identical index exists already.
  bool create_index(const CollectionInfo& c, Doc spec);
  void drop_index(const CollectionInfo& c, const std::string& name);
  void drop_collection(const CollectionInfo& c);
  std::vector<std::string> collection_names(const std::string& db) const;

  // Users, stored as documents keyed by database and name.
  bool put_user(const std::string& db, const std::string& user, Doc doc, bool must_be_new);
  bool drop_user(const std::string& db, const std::string& user);

  // Adds the words of up to limit records of the collection with ids in (after, upto] to its n-gram
  // index, in id order; returns the last id done (upto when none is left). At upto, the collection's
  // index serves queries from this commit on.
  int64_t build_ngram_index(const CollectionInfo& c, int64_t after, int64_t upto, int limit);

 private:
  // The write lock, once the n-gram index's queue is short enough to add to.
  static std::mutex& after_ngram_backlog(Storage& s);
  void mark_multikey(const CollectionInfo& c, IndexInfo& idx);
  // Notes a record's indexed values after a write (nothing for a removed record), to be handed to the
  // n-gram index at commit.
  void note_ngram(const CollectionInfo& c, int64_t id, std::optional<NgramTexts> texts);
  struct NgramNote {
    std::shared_ptr<NgramMemory> memory;
    int64_t id;
    std::optional<NgramTexts> texts;
  };
  std::vector<NgramNote> _ngram_notes;
  void hand_over_ngram_notes();
  void suspect_ngram_notes();
  // True when the n-gram index holds (or is to hold at once) the words of the record id.
  bool keeps_words(const CollectionInfo& c, int64_t id) const;
  std::shared_ptr<CollectionInfo> mutable_collection(const std::string& ns);

  Storage& _s;
  std::unique_lock<std::mutex> _lock;
  std::shared_ptr<Catalog> _catalog;  // a private copy once changed
  bool _catalog_changed = false;
  bool _done = false;
};

class Storage {
 public:
  // Opens or creates the database in dir; throws std::runtime_error with a readable message. A file found
  // damaged before anything is written (file_check.h, then SQLite reading the catalog) is DamagedDataError,
  // left as it was, its -wal and -shm too; a disk too full for the first writes is NoSpaceError.
  // Without ngram, no n-gram index is kept (an existing one is dropped; the next start with it rebuilds it).
  // Without build_in_background, a missing n-gram index is built only by build_ngram_step.
  // The n-gram index is written to the disk whenever memory holds flush_postings postings.
  explicit Storage(const std::string& dir, bool ngram = true, bool build_in_background = true,
                   size_t ngram_flush_postings = 4u << 20);
  ~Storage();

  std::shared_ptr<const Catalog> catalog() const;
  // The stored user document, or empty.
  std::string find_user(const std::string& db, const std::string& user);
  std::vector<std::string> users(const std::string& db);
  bool has_users();

  // Stops the syncer and closes every connection; the log is left synced for the next start.
  void close();
  // Waits until the n-gram index is built in the background (at once when it was not missing).
  void wait_ngram_index();
  // Adds the words of up to that many more records to the n-gram index being built; false when it is
  // complete.
  bool build_ngram_step(int records);
  // Waits until every written record is in the n-gram index's blocks in memory.
  void wait_ngram_indexed();
  // Waits until every written record is in the n-gram index's memory, then writes that to the disk.
  void flush_ngram_index();

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  friend class NgramIndexer;
  // Before the first write: the file's pages (file_check.h), then the schema and the catalog read by SQLite
  // without touching any file. Throws DamagedDataError.
  void check_before_writing();
  // Writes the first blocks of memory to the disk, each as a new segment (the rows of its chunks), with
  // max_id the highest record id they hold.
  void write_ngram_segments(NgramMemory& m, const std::vector<std::vector<std::pair<uint64_t, std::string>>>& segments,
                            int64_t max_id);
  std::shared_ptr<NgramMemory> new_ngram_memory(int64_t table);
  std::unique_ptr<Conn> acquire_reader();
  void release_reader(std::unique_ptr<Conn> c);
  void load_catalog();
  // Starts building the n-gram index of every collection where it is missing or was built by another
  // version; the records are read in the background (build_ngram_index) so that the server answers at
  // once, by scanning until the index is complete.
  void ensure_ngram_index();
  void build_ngram_index();
  void publish(std::shared_ptr<const Catalog> c);

  void sync_loop();

  std::string _file;
  std::unique_ptr<Conn> _writer;
  // The background syncer: checkpoints the log shortly after commits, off the write path.
  std::thread _syncer;
  std::mutex _sync_mutex;
  std::condition_variable _sync_cv;
  bool _dirty = false;
  Conn* _sync_conn = nullptr;
  bool _stop_sync = false;
  std::mutex _write_mutex;
  mutable std::mutex _catalog_mutex;
  std::shared_ptr<const Catalog> _catalog;
  std::mutex _pool_mutex;
  std::vector<std::unique_ptr<Conn>> _pool;
  int64_t _next_table = 1;
  bool _ngram = true;
  bool _build_in_background = true;
  // The n-gram indexes being built, by collection table: the records with ids in (done, end] are still
  // to be read; the others have their words in the index. Guarded by _write_mutex.
  struct NgramBuild {
    int64_t done = 0, end = 0;
  };
  std::map<int64_t, NgramBuild> _ngram_builds;
  std::thread _ngram_builder;
  std::atomic<bool> _stop_ngram_build{false};
  bool _ngram_build_over = false;           // the builder has finished (or given up); guarded by _write_mutex
  std::condition_variable _ngram_built_cv;  // with _write_mutex
  std::unique_ptr<NgramIndexer> _indexer;
};

// The keys a document gives an index (deduplicated); sets multikey when an array was on a path.
std::vector<std::string> index_keys(const IndexInfo& idx, Doc doc, bool* multikey);
// { field: value, ... } of a key for messages.
std::string key_value_doc(const IndexInfo& idx, Doc doc, const std::string& key);

}  // namespace tarnwick::dbserver
