/*
 * Sends query results to the client in batches and manages the cursors that hold the rest.
 * cursor_reply fills one batch and, if documents remain, leaves the cursor in the cursor table
 * under the id it returns. get_more takes that cursor out, reads on inside a new ReadTxn and goes
 * through cursor_reply again, which puts it back or lets it go. An id of 0 tells the client that
 * there is nothing more to fetch.
 */
#include "commands/commands.h"

#include "commands/args.h"
#include "errors.h"

namespace tarnwick::dbserver {

std::string Commands::cursor_reply(std::shared_ptr<Cursor> c, Conn* conn, int64_t batch, bool first,
                                   bool single_batch) {
  Builder b;
  b.open_doc("cursor");
  b.open_array(first ? "firstBatch" : "nextBatch");
  size_t bytes = 0;
  int64_t n = 0;
  std::string doc;
  char tmp[24];
  // A batch of 0 or less means no limit on the count; the byte limit still applies.
  while (batch <= 0 || n < batch) {
    if (!c->has_more(conn)) break;
    c->next(conn, doc);
    // The n > 0 test lets the first document through whatever its size, or a cursor could return
    // empty batches forever. With 16,000,000 bytes taken, a document of 800,000 would pass the
    // limit of 16,711,680 and is handed back.
    if (n > 0 && bytes + doc.size() > kMaxBatchBytes) {
      c->unread(std::move(doc));  // too big for this reply: it starts the next batch
      break;
    }
    bytes += doc.size();
    b.append_doc(array_key(static_cast<size_t>(n++), tmp), Doc(doc));
  }
  bool more = !single_batch && c->has_more(conn);
  // Comes after the last has_more(), which still needs conn, and before the cursor goes into the
  // table where another request can take it.
  c->suspend();
  b.close();
  int64_t id = 0;
  if (more) {
    if (first) {
      id = _cursors.add(c);
    } else {
      id = c->id;
      _cursors.put_back(c);
    }
  }
  b.append_int64("id", id);
  b.append_string("ns", c->ns);
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

// Reads nothing from the cursor, so an open one gets an id even if it has no documents; the next
// getMore then returns an empty batch and id 0.
std::string Commands::empty_first_batch(std::shared_ptr<Cursor> c, bool open) {
  Builder b;
  b.open_doc("cursor").open_array("firstBatch").close();
  int64_t id = open ? _cursors.add(c) : 0;
  b.append_int64("id", id).append_string("ns", c->ns).close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::get_more(Session&, Doc cmd, const std::string& db) {
  Element id_el = cmd.first();
  if (!id_el.is_number()) throw CommandError(kTypeMismatch, "getMore cursor id must be a number");
  int64_t id = id_el.as_int64();
  Element coll = cmd.get("collection");
  if (coll.type != BsonType::String) throw CommandError(kTypeMismatch, "getMore needs a collection name");
  int64_t batch = number_arg(cmd, "batchSize", 0);
  // The arguments are checked before this call, so a malformed getMore leaves the cursor in the
  // table.
  auto c = _cursors.take(id);
  if (!c) throw CommandError(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  std::string ns = ns_of(db, std::string(coll.str()));
  if (ns != c->ns) {
    // Without this, a request naming the wrong namespace would cost the rightful reader its
    // cursor.
    _cursors.put_back(c);
    throw CommandError(kUnauthorized, "Requested getMore on namespace '" + ns +
                                          "', but cursor belongs to a different "
                                          "namespace " +
                                          c->ns);
  }
  if (batch <= 0) batch = c->default_batch;
  ReadTxn t(_storage);
  return cursor_reply(c, &t.conn(), batch, false, false);
}

std::string Commands::kill_cursors(Session&, Doc cmd, const std::string&) {
  Element ids = cmd.get("cursors");
  if (ids.type != BsonType::Array) throw CommandError(kBadValue, "killCursors needs a cursors array");
  Builder killed, missing;
  size_t nk = 0, nm = 0;
  char tmp[24];
  for (const Element& e : ids.doc()) {
    int64_t id = e.as_int64();
    if (_cursors.kill(id)) {
      killed.append_int64(array_key(nk++, tmp), id);
    } else {
      missing.append_int64(array_key(nm++, tmp), id);
    }
  }
  Builder b;
  b.append_array("cursorsKilled", Doc(killed.finish()));
  b.append_array("cursorsNotFound", Doc(missing.finish()));
  b.open_array("cursorsAlive").close();
  b.open_array("cursorsUnknown").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

}  // namespace tarnwick::dbserver
