// Writes: keys of indexed documents and the write transaction.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "errors.h"
#include "keystring.h"
#include "ngram.h"
#include "ngram_index.h"
#include "storage.h"
#include "storage_internal.h"

namespace tarnwick::dbserver {

using namespace storage_detail;

// ---- keys ----

namespace {

// One index row in the making: the encoded key that is stored, and the field values it was built
// from. The values are kept so that a refused key can be reported in readable form.
struct Entry {
  std::string key;
  std::vector<Element> values;
};

// Builds the keys of one document as the product of its fields' values. With fields a and b, the
// document {a: [1, 2], b: 3} gives the entries (1, 3) and (2, 3), and *multikey becomes true. The
// flag is set here but not cleared, so the caller must start it at false; a null pointer means the
// caller has no use for it.
std::vector<Entry> index_entries(const IndexInfo& idx, Doc doc, bool* multikey) {
  // One empty entry seeds the product; starting from an empty list would leave it empty after the
  // first field.
  std::vector<Entry> entries{Entry{}};
  std::vector<Element> vals;
  // Static, because the entries returned can hold an element taken from it after this function has
  // ended.
  static const std::string null_doc = [] {
    Builder b;
    b.append_null("");
    return b.finish();
  }();
  for (const IndexField& f : idx.fields) {
    vals.clear();
    bool saw_array = false;
    collect_values(doc, f.path, vals, false, &saw_array);
    if (saw_array && multikey) *multikey = true;
    // A field the document lacks is indexed as null, so that the document still has a row in the
    // index.
    if (vals.empty()) vals.push_back(Doc(null_doc).first());
    std::vector<Entry> next;
    next.reserve(entries.size() * vals.size());
    for (const Entry& e : entries) {
      for (const Element& v : vals) {
        Entry n = e;
        size_t at = n.key.size();
        append_key(n.key, v);
        // Flips the bytes of this field alone, from `at` on, so that they sort in reverse while
        // the fields before it keep their order.
        if (f.descending) invert_key(n.key, at);
        n.values.push_back(v);
        next.push_back(std::move(n));
      }
    }
    entries = std::move(next);
  }
  // Sorted order is part of the result: update() runs set_difference over these keys.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // An array such as [1, 1] makes the same key twice. Without this step the second insert would be
  // refused as a duplicate of the document's own row.
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
      entries.end());
  return entries;
}

// Names the values by the index's field paths, in index order. It stops at the shorter of the two
// lists, so an entry with no values gives an empty document.
std::string key_value_from(const IndexInfo& idx, const std::vector<Element>& values) {
  Builder b;
  for (size_t i = 0; i < idx.fields.size() && i < values.size(); ++i)
    b.append_element(idx.fields[i].path.text, values[i]);
  return b.finish();
}

}  // namespace

std::vector<std::string> index_keys(const IndexInfo& idx, Doc doc, bool* multikey) {
  std::vector<std::string> out;
  for (auto& e : index_entries(idx, doc, multikey)) out.push_back(std::move(e.key));
  return out;
}

// Encoded keys are not turned back into values; the document's entries are built again and the one
// with the same key supplies them. A key the document does not have gives an empty document. This
// costs a full key build, which is why it is left to the error paths.
std::string key_value_doc(const IndexInfo& idx, Doc doc, const std::string& key) {
  for (const auto& e : index_entries(idx, doc, nullptr)) {
    if (e.key == key) return key_value_from(idx, e.values);
  }
  return Builder().finish();
}

namespace storage_detail {

// Looks for the name among all schema objects, so an index or a view of that name counts too.
bool table_exists(Conn& c, const std::string& table) {
  sqlite3_stmt* s = c.prepare("SELECT 1 FROM sqlite_schema WHERE name=?1");
  StmtGuard g(s);
  sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  return sqlite3_step(s) == SQLITE_ROW;
}

// Takes part in the caller's transaction, so a rollback undoes the tables and the state row
// together. The state row is replaced if there is one, which starts its counters at zero again.
void create_ngram_tables(Conn& w, int64_t table) {
  w.exec("CREATE TABLE IF NOT EXISTS " + ngram_postings_table(table) + "(k INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  w.exec("CREATE TABLE IF NOT EXISTS " + ngram_suspects_table(table) + "(id INTEGER PRIMARY KEY)");
  w.exec("CREATE TABLE IF NOT EXISTS " + ngram_directory_table(table) +
         "(seg INTEGER PRIMARY KEY, firsts BLOB NOT NULL)");
  w.exec("INSERT OR REPLACE INTO ngram_state(tbl, upto, seg_max, segs, gen) VALUES(" + std::to_string(table) +
         ", 0, 0, 0, 0)");
}

// Can be called for a collection that has no n-gram index: each statement then finds nothing to
// do.
void drop_ngram_tables(Conn& w, int64_t table) {
  w.exec("DROP TABLE IF EXISTS " + ngram_postings_table(table));
  w.exec("DROP TABLE IF EXISTS " + ngram_suspects_table(table));
  w.exec("DROP TABLE IF EXISTS " + ngram_directory_table(table));
  w.exec("DELETE FROM ngram_state WHERE tbl=" + std::to_string(table));
}

}  // namespace storage_detail

std::string DuplicateKey::message() const {
  return "E11000 duplicate key error collection: " + ns + " index: " + index->name +
         " dup key: " + to_display(Doc(key_value));
}

// ---- WriteTxn ----

std::mutex& WriteTxn::after_ngram_backlog(Storage& s) {
  // Writers (the builder too) wait while the n-gram index has more records than this to read: the memory
  // they hold stays bounded, and a bulk load goes at the pace of the slower of the two.
  constexpr size_t kNgramMostQueued = 16384;
  if (s._indexer) s._indexer->hold_back_writer(kNgramMostQueued);
  return s._write_mutex;
}

// Holds the write mutex from here to the destructor, so there is one write transaction at a time.
// The writer connection is tested after the lock is taken, since shutdown may have removed it
// during the wait.
WriteTxn::WriteTxn(Storage& s) : _s(s), _lock(after_ngram_backlog(s)) {
  if (!_s._writer) throw CommandError(kInterruptedAtShutdown, "the server is shutting down");
  // IMMEDIATE takes SQLite's write lock now; a plain BEGIN would take it at the first write, which
  // could then fail halfway through the work.
  _s._writer->exec("BEGIN IMMEDIATE");
  // This is still the published catalog, shared with readers, in spite of the cast. It must not be
  // changed until _catalog_changed says that it has been replaced by a copy.
  _catalog = std::const_pointer_cast<Catalog>(s.catalog());
}

// Without a successful commit() the transaction is rolled back, also when an exception is passing
// through. Errors are swallowed because a destructor must not throw.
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

// The order matters: statements reset, notes handed over, COMMIT, then the catalog published.
// After a failed COMMIT, _done stays false and the destructor rolls back.
void WriteTxn::commit(bool durable) {
  // SQLite refuses to commit while a writing statement is still running.
  _s._writer->reset_all();
  // The n-gram index learns of the records before they can be read: a query that sees them finds them
  // in memory, queued or indexed.
  hand_over_ngram_notes();
  try {
    _s._writer->exec("COMMIT");
  } catch (...) {
    suspect_ngram_notes();
    throw;
  }
  _done = true;
  if (durable) {
    // A passive checkpoint copies what it can into the database file without waiting for readers
    // or blocking them.
    sqlite3_wal_checkpoint_v2(_s._writer->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    {
      std::lock_guard g(_s._sync_mutex);
      // A commit that is not durable leaves the flush to whoever waits on _sync_cv. The flag is
      // set under the mutex so that the wake-up cannot fall between that thread's test and its
      // wait.
      _s._dirty = true;
    }
    _s._sync_cv.notify_one();
  }
  // Readers get the new catalog after COMMIT, so it does not name tables they cannot see yet.
  if (_catalog_changed) _s.publish(_catalog);
}

// Records that a document's words changed; no texts means that it was removed. The table row
// belongs to the transaction, while the note waits in _ngram_notes until commit(). With seg_max at
// 500, a change to record 320 adds a suspects row, and a new record 501 does not.
void WriteTxn::note_ngram(const CollectionInfo& c, int64_t id, std::optional<NgramTexts> texts) {
  if (!c.ngram_memory) return;
  // Segments are never rewritten: a record they may hold other words of is checked by every query.
  if (id <= c.ngram_memory->disk.seg_max) {
    sqlite3_stmt* s = conn().prepare("INSERT OR IGNORE INTO " + ngram_suspects_table(c.table) + "(id) VALUES(?1)");
    StmtGuard g(s);
    sqlite3_bind_int64(s, 1, id);
    step_done(s, conn().handle(), "n-gram index");
  }
  // A record the builder is still to read gets its words from it.
  if (keeps_words(c, id)) _ngram_notes.push_back(NgramNote{c.ngram_memory, id, std::move(texts)});
}

// Moves the transaction's notes into the collections' shared memory, where queries and the builder
// find them. The texts are moved out, but memory and id stay in the notes because
// suspect_ngram_notes() needs them if COMMIT fails.
void WriteTxn::hand_over_ngram_notes() {
  if (_ngram_notes.empty()) return;
  // The notes of one collection follow one another: each run of them is handed over under one lock.
  std::unique_lock<std::mutex> held;
  NgramMemory* locked = nullptr;
  for (auto& n : _ngram_notes) {
    NgramMemory& m = *n.memory;
    if (&m != locked) {
      // Released before the next lock is taken, so two collections' mutexes are never held
      // together. The assignment alone would lock the new one first and free the old one after.
      if (held) held.unlock();
      held = std::unique_lock(m.mutex);
      locked = &m;
      ++m.version;
    }
    // The id already has an entry in memory with earlier words, so queries must check the record
    // itself. This also covers a record changed twice in one transaction: its first note adds the
    // id, its second finds it.
    if (m.ids.count(n.id)) m.suspects.insert(n.id);
    // A removal, or a document without text, has nothing to queue; for it the suspect mark above
    // is all that is needed.
    if (n.texts && !n.texts->empty()) {
      m.queue.push_back(std::make_shared<const NgramEntry>(NgramEntry{n.id, std::move(*n.texts)}));
      m.ids.insert(n.id);
    }
  }
  if (held) held.unlock();
  if (_s._indexer) _s._indexer->notify();
}

// Leaves the entries where they are and marks their ids, so that queries check these against the
// stored records.
void WriteTxn::suspect_ngram_notes() {
  // A commit that failed leaves entries in memory for records that are not there.
  for (auto& n : _ngram_notes) {
    std::lock_guard g(n.memory->mutex);
    ++n.memory->version;
    n.memory->suspects.insert(n.id);
  }
}

// Tells whether this transaction must supply the record's words itself. With a build that has done
// 1000 and end 5000, record 800 is behind the builder and 5001 beyond its range, so both give
// true; 3000 gives false, as the builder will read its current text later.
bool WriteTxn::keeps_words(const CollectionInfo& c, int64_t id) const {
  if (!c.ngram) return false;
  auto it = _s._ngram_builds.find(c.table);
  return it == _s._ngram_builds.end() || id <= it->second.done || id > it->second.end;
}

// Notes the words of one batch of existing records, with ids above `after` and up to `upto`, and
// returns where the next batch starts. With after 0, upto 1000 and limit 100, a full batch ending
// at id 140 returns 140, and a batch of 30 rows returns 1000. The collection must still be in the
// catalog.
int64_t WriteTxn::build_ngram_index(const CollectionInfo& c, int64_t after, int64_t upto, int limit) {
  Conn& w = conn();
  sqlite3_stmt* s =
      w.prepare("SELECT id, doc FROM " + c.table_name() + " WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3");
  StmtGuard g(s);
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int64(s, 2, upto);
  sqlite3_bind_int(s, 3, limit);
  int rows = 0;
  int64_t done = after;
  while (sqlite3_step(s) == SQLITE_ROW) {
    Doc doc(static_cast<const uint8_t*>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
    done = sqlite3_column_int64(s, 0);
    if (c.ngram_memory) _ngram_notes.push_back(NgramNote{c.ngram_memory, done, ngram_texts(doc)});
    ++rows;
  }
  // Ids have gaps, so the last one read may lie below `upto` although the range is used up.
  if (rows < limit) done = upto;
  if (done >= upto) mutable_collection(c.ns())->ngram_building = false;
  return done;
}

// Gives a copy of the collection that may be changed, and puts it in this transaction's catalog.
// Readers of the published catalog keep the old object. Each call copies again, so a pointer from
// an earlier call, or the caller's own reference, does not show later changes. The index objects
// are shared between the copies. Null when the namespace is unknown.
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

// Finds the collection as this transaction sees it, or creates it with its tables and its _id_
// index. The name is checked on creation alone; a lookup of a bad name simply returns null.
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
  // Collections and indexes draw from one counter: if it stands at 7, the collection gets 7 and
  // its _id_ index 8. A rollback does not turn the counter in memory back, so numbers can be
  // skipped.
  c->table = _s._next_table++;
  w.exec("CREATE TABLE " + c->table_name() + "(id INTEGER PRIMARY KEY, doc BLOB NOT NULL)");
  c->ngram = _s._ngram;
  if (c->ngram) {
    create_ngram_tables(w, c->table);
    c->ngram_memory = _s.new_ngram_memory(c->table);
  }
  sqlite3_stmt* s = w.prepare("INSERT INTO collections(ns, db, name, tbl) VALUES(?1, ?2, ?3, ?4)");
  {
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, db.data(), static_cast<int>(db.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, c->table);
    step_done(s, w.handle(), "create collection");
  }
  // Must come before create_index(), which looks the namespace up in this catalog to add the index
  // to it.
  _catalog->collections[ns] = c;
  std::string spec = id_index_spec();
  create_index(*c, Doc(spec));
  w.exec("UPDATE meta SET value='" + std::to_string(_s._next_table) + "' WHERE key='next_table'");
  // Looked up again because create_index() has put a changed copy in the place of `c`, which still
  // has no indexes.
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

// Inserts one index row; false when the key exists already in a unique index.
bool insert_key(Conn& w, const IndexInfo& idx, const std::string& key, int64_t id) {
  sqlite3_stmt* s = w.prepare("INSERT INTO " + idx.table_name() + "(k, id) VALUES(?1, ?2)");
  StmtGuard g(s);
  bind_blob(s, 1, key);
  sqlite3_bind_int64(s, 2, id);
  // A refused row undoes this statement alone and leaves the transaction open, so callers can
  // clean up and go on. The test below expects the primary result code, so extended result codes
  // must stay off on this connection.
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_CONSTRAINT) return false;
  fail(w.handle(), "index insert");
}

// The id is part of the condition so that, in a unique index, another document's row with the same
// key is left alone. A row that is not there is no error.
void delete_key(Conn& w, const IndexInfo& idx, const std::string& key, int64_t id) {
  sqlite3_stmt* s = w.prepare("DELETE FROM " + idx.table_name() + " WHERE k=?1 AND id=?2");
  StmtGuard g(s);
  bind_blob(s, 1, key);
  sqlite3_bind_int64(s, 2, id);
  step_done(s, w.handle(), "index delete");
}

}  // namespace

void WriteTxn::mark_multikey(const CollectionInfo& c, IndexInfo& idx) {
  // The exchange returns the earlier value, so the table is updated on the first array alone and
  // not for each later document.
  if (idx.multikey.exchange(true)) return;
  Conn& w = conn();
  sqlite3_stmt* s = w.prepare("UPDATE indexes SET multikey=1 WHERE ns=?1 AND name=?2");
  StmtGuard g(s);
  std::string ns = c.ns();
  sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, idx.name.data(), static_cast<int>(idx.name.size()), SQLITE_TRANSIENT);
  step_done(s, w.handle(), "mark multikey");
}

// Writes the document, then its index rows, which need the new id. If a unique index refuses a
// key, the rows written for this document are deleted one by one and DuplicateKey is thrown; the
// transaction stays open with its earlier writes intact.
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
  // Read at once: a later insert into another rowid table on this connection would replace the
  // value.
  int64_t id = sqlite3_last_insert_rowid(w.handle());
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    for (size_t k = 0; k < keys[i].size(); ++k) {
      if (insert_key(w, *c.indexes[i], keys[i][k], id)) continue;
      // Undo this document's rows; the unique index refused the key.
      for (size_t u = 0; u < k; ++u) delete_key(w, *c.indexes[i], keys[i][u], id);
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
  // Comes last, so a refused document leaves no note. A new id can lie at or below seg_max: SQLite
  // gives the highest id plus one, so ids deleted at the end of the table come back.
  if (c.ngram_memory) note_ngram(c, id, ngram_texts(doc));
  return id;
}

// Changes just the index rows that differ, then the document. old_doc must be the stored version,
// because the rows to delete are worked out from it; a different one would leave stale rows
// behind.
void WriteTxn::update(const CollectionInfo& c, int64_t id, Doc old_doc, Doc new_doc) {
  Conn& w = conn();
  struct Change {
    size_t index;
    std::vector<std::string> removed, added;
  };
  std::vector<Change> changes;
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    bool mk = false;
    auto before = index_keys(*c.indexes[i], old_doc, nullptr);
    auto after = index_keys(*c.indexes[i], new_doc, &mk);
    if (mk) mark_multikey(c, *c.indexes[i]);
    if (before == after) continue;
    Change ch{i, {}, {}};
    // Both lists are sorted, as set_difference requires. Going from keys {1, 2} to {2, 3} removes
    // 1, adds 3 and leaves the row of 2 untouched.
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
      // Undoes the update in three steps: the keys added so far in this index, those added in the
      // earlier indexes, then the removed keys of all of them, since the removals were finished
      // before the first addition.
      for (size_t u = 0; u < k; ++u) delete_key(w, *c.indexes[ch.index], ch.added[u], id);
      for (size_t m = 0; m < n; ++m) {
        for (const auto& key : changes[m].added) delete_key(w, *c.indexes[changes[m].index], key, id);
      }
      for (const Change& back : changes) {
        for (const auto& key : back.removed) insert_key(w, *c.indexes[back.index], key, id);
      }
      throw DuplicateKey{c.ns(), c.indexes[ch.index], key_value_doc(*c.indexes[ch.index], new_doc, ch.added[k])};
    }
  }
  // The document is written after its keys were accepted, so a refused update leaves the old one
  // in place.
  sqlite3_stmt* s = w.prepare("UPDATE " + c.table_name() + " SET doc=?1 WHERE id=?2");
  StmtGuard g(s);
  bind_blob(s, 1, new_doc.bytes());
  sqlite3_bind_int64(s, 2, id);
  step_done(s, w.handle(), "update");
  if (c.ngram_memory) {
    NgramTexts after = ngram_texts(new_doc);
    // When the texts are the same, the words already indexed still hold, and the record need not
    // become a suspect.
    if (!(ngram_texts(old_doc) == after)) note_ngram(c, id, std::move(after));
  }
}

// Works the index rows out from old_doc, which must be the stored version. The note carries no
// texts, so it can mark the id as suspect but queues nothing.
void WriteTxn::remove(const CollectionInfo& c, int64_t id, Doc old_doc) {
  Conn& w = conn();
  for (const auto& idx : c.indexes) {
    for (const auto& k : index_keys(*idx, old_doc, nullptr)) delete_key(w, *idx, k, id);
  }
  if (c.ngram_memory) note_ngram(c, id, std::nullopt);
  sqlite3_stmt* s = w.prepare("DELETE FROM " + c.table_name() + " WHERE id=?1");
  StmtGuard g(s);
  sqlite3_bind_int64(s, 1, id);
  step_done(s, w.handle(), "delete");
}

// Returns false when the same index is there already, and throws when the name or the key is taken
// by a different one. Otherwise it creates the table, fills it from the existing documents and
// adds the index to this transaction's catalog. The caller's `c` does not show the new index.
bool WriteTxn::create_index(const CollectionInfo& c, Doc spec) {
  std::string name(spec.get("name").str());
  auto existing = c.index_named(name);
  Element key = spec.get("key");
  if (existing) {
    // Keys are compared as bytes, so the order of fields counts: {a: 1, b: 1} and {b: 1, a: 1} are
    // different indexes. For _id_ the unique option is ignored.
    if (Doc(existing->key).bytes() == key.doc().bytes() &&
        (existing->unique == spec.get("unique").truthy() || name == "_id_")) {
      return false;
    }
    throw CommandError(kIndexKeySpecsConflict,
                       "An existing index has the same name as the requested index. Requested index: " +
                           to_display(spec) + ", existing index: " + to_display(Doc(existing->spec)));
  }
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
  // A unique index has the key alone as its primary key, so SQLite itself refuses a second
  // document. Otherwise key and id together form it, and many documents can share a key.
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
      // A long build can be stopped between documents; the exception leaves the half-filled table
      // to the rollback.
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
      // Set directly, because mark_multikey() would update a row of `indexes` that is not inserted
      // until after this loop.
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
    // Table numbers grow, so ordering by pos gives the order in which the indexes were created.
    sqlite3_bind_int64(s, 6, static_cast<int64_t>(table));
    step_done(s, w.handle(), "create index");
  }
  auto mc = mutable_collection(ns);
  mc->indexes.push_back(idx);
  return true;
}

// Removes the table, the row in `indexes` and the entry in a copy of the collection. The list in
// `c` keeps the index, so the caller must look the collection up again to see the change.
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
  auto mc = mutable_collection(ns);
  mc->indexes.erase(
      std::remove_if(mc->indexes.begin(), mc->indexes.end(), [&](const auto& i) { return i->name == name; }),
      mc->indexes.end());
}

void WriteTxn::drop_collection(const CollectionInfo& c) {
  Conn& w = conn();
  for (const auto& idx : c.indexes) w.exec("DROP TABLE IF EXISTS " + idx->table_name());
  w.exec("DROP TABLE IF EXISTS " + c.table_name());
  drop_ngram_tables(w, c.table);
  if (c.ngram_memory) {
    std::lock_guard g(c.ngram_memory->mutex);
    // Tells those who still hold this memory through a shared pointer that its tables are going
    // away.
    c.ngram_memory->dropped = true;
  }
  std::string ns = c.ns();
  for (const char* sql : {"DELETE FROM indexes WHERE ns=?1", "DELETE FROM collections WHERE ns=?1"}) {
    sqlite3_stmt* s = w.prepare(sql);
    StmtGuard g(s);
    sqlite3_bind_text(s, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    step_done(s, w.handle(), "drop collection");
  }
  if (!_catalog_changed) {
    _catalog = std::make_shared<Catalog>(*_catalog);
    _catalog_changed = true;
  }
  // The namespace was copied to a local string, and `c` is not used after this, since the erase
  // may drop the last reference to it.
  _catalog->collections.erase(ns);
}

// With must_be_new a conflicting row makes the call return false and stays as it was; otherwise
// the new row takes its place. Other errors throw.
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
  // Counts the rows of the DELETE just run, so the result is false when there was no such user.
  return sqlite3_changes(w.handle()) > 0;
}

}  // namespace tarnwick::dbserver
