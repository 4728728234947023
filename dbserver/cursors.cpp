/*
 * Turns a result source into a stream of documents and keeps streams alive between requests. A
 * cursor draws from a query, a pipeline or a precomputed list, behind one slot for a document
 * already read. The table holds idle cursors under one mutex: take removes one while it is in use,
 * and put_back returns it under the same id with a fresh time.
 */
#include "cursors.h"

#include <random>

namespace tarnwick::dbserver {

bool Cursor::produce(Conn* c, std::string& out) {
  if (query) {
    Doc d;
    if (!query->next(*c, &d)) return false;
    out = projection ? projection->apply(d) : std::string(d.bytes());
    return true;
  }
  if (pipeline) return pipeline->next(*c, out);
  if (fixed_pos < fixed.size()) {
    out = std::move(fixed[fixed_pos++]);
    return true;
  }
  return false;
}

bool Cursor::next(Conn* c, std::string& out) {
  if (_ahead) {
    out = std::move(*_ahead);
    _ahead.reset();
    return true;
  }
  return produce(c, out);
}

// Repeated calls do not advance further: the document read here waits in _ahead until next() hands
// it out.
bool Cursor::has_more(Conn* c) {
  if (_ahead) return true;
  std::string s;
  if (!produce(c, s)) return false;
  _ahead = std::move(s);
  return true;
}

void Cursor::suspend() {
  if (query) query->suspend();
  if (pipeline) pipeline->suspend();
}

int64_t CursorTable::add(std::shared_ptr<Cursor> c) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(_m);
  int64_t id;
  // The mask keeps ids non-negative; 0 is skipped because it means "no cursor" in replies.
  do {
    id = static_cast<int64_t>(rng() & 0x7FFFFFFFFFFFFFFFULL);
  } while (id == 0 || _cursors.count(id));
  c->id = id;
  c->last_used = std::chrono::steady_clock::now();
  _cursors[id] = std::move(c);
  return id;
}

std::shared_ptr<Cursor> CursorTable::take(int64_t id) {
  std::lock_guard g(_m);
  auto it = _cursors.find(id);
  if (it == _cursors.end()) return nullptr;
  auto c = std::move(it->second);
  _cursors.erase(it);
  return c;
}

void CursorTable::put_back(std::shared_ptr<Cursor> c) {
  std::lock_guard g(_m);
  c->last_used = std::chrono::steady_clock::now();
  _cursors[c->id] = std::move(c);
}

bool CursorTable::kill(int64_t id) {
  std::lock_guard g(_m);
  return _cursors.erase(id) > 0;
}

// A cursor that is taken out is not in the map, so it cannot expire mid-batch.
void CursorTable::reap() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard g(_m);
  for (auto it = _cursors.begin(); it != _cursors.end();) {
    if (now - it->second->last_used > _timeout) {
      it = _cursors.erase(it);
    } else {
      ++it;
    }
  }
}

size_t CursorTable::size() {
  std::lock_guard g(_m);
  return _cursors.size();
}

}  // namespace tarnwick::dbserver
