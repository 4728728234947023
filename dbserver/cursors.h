// Open cursors of find, aggregate and the listing commands, continued by getMore.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline.h"
#include "query.h"

namespace tarnwick::dbserver {

class Cursor {
 public:
  std::string ns;
  int64_t id = 0;
  int64_t default_batch = 0;  // 0: up to the reply size limit
  std::chrono::steady_clock::time_point last_used;

  std::unique_ptr<QueryExec> query;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<Pipeline> pipeline;
  std::vector<std::string> fixed;  // listing commands: documents computed up front
  size_t fixed_pos = 0;

  // The next document (projection applied), from the lookahead first.
  bool next(Conn* c, std::string& out);
  // True when another document follows; reads it ahead.
  bool has_more(Conn* c);
  // Puts a document back to be returned first next time.
  void unread(std::string doc) { _ahead = std::move(doc); }
  void suspend();

 private:
  bool produce(Conn* c, std::string& out);
  std::optional<std::string> _ahead;
};

class CursorTable {
 public:
  explicit CursorTable(std::chrono::seconds timeout = std::chrono::minutes(10)) : _timeout(timeout) {}
  // Registers a cursor and gives it a new id.
  int64_t add(std::shared_ptr<Cursor> c);
  // Removes the cursor for the duration of a getMore; null when unknown (or in use).
  std::shared_ptr<Cursor> take(int64_t id);
  void put_back(std::shared_ptr<Cursor> c);
  bool kill(int64_t id);
  // Drops cursors that have not been used within the time-out.
  void reap();
  size_t size();

 private:
  std::mutex _m;
  std::map<int64_t, std::shared_ptr<Cursor>> _cursors;
  std::chrono::seconds _timeout;
};

}  // namespace tarnwick::dbserver
