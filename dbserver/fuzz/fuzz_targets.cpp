/*
 * Feeds arbitrary bytes to the parsing, query, update and key encoding code and aborts when a
 * result breaks a rule. A ProtocolError from parsing and a CommandError from the query code count
 * as ordinary refusals of bad input. The wire target runs its commands on one scratch server kept
 * for the whole process, so state left by one input is there for the next; the query target works
 * on its two documents alone.
 */
#include "fuzz_targets.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bson.h"
#include "commands/commands.h"
#include "cursors.h"
#include "errors.h"
#include "keystring.h"
#include "matcher.h"
#include "pipeline.h"
#include "query.h"
#include "storage.h"
#include "update.h"
#include "wire.h"

namespace tarnwick::dbserver {

namespace {

// A server core on a scratch directory, made once per process.
struct Scratch {
  std::string dir;
  std::unique_ptr<Storage> storage;
  CursorTable cursors;
  std::unique_ptr<Commands> commands;
  Scratch() {
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("dbserver-fuzz-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::error_code ec;
    // create_directory also returns false for a folder that already exists, so a scratch folder is
    // never shared with another process.
    if (!std::filesystem::create_directory(folder, ec)) std::abort();
    dir = folder.string();
    storage = std::make_unique<Storage>(dir);
    commands = std::make_unique<Commands>(*storage, cursors, false);
  }
  ~Scratch() {
    // Commands was built on a reference to the storage, so it goes first; the storage goes before
    // its folder is deleted.
    commands.reset();
    storage.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

size_t g_commands_run = 0;

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

void fuzz_wire(const uint8_t* data, size_t size) {
  Request r;
  try {
    if (size >= 16) message_length(data);
    r = parse_request(data, size);
  } catch (const ProtocolError&) {
    return;
  }
  Scratch& s = scratch();
  Session session;
  // The session holds a pointer into r, so r has to outlive the run below.
  session.sequences = &r.sequences;
  Element db = r.command.get("$db");
  std::string name = db.type == BsonType::String ? std::string(db.str()) : "fuzz";
  if (name.empty() || name.find('\0') != std::string::npos) name = "fuzz";
  std::string reply = s.commands->run(session, r.command, name);
  ++g_commands_run;
  if (!validate(reply)) std::abort();  // every reply must be a well-formed document
}

size_t fuzz_wire_commands_run() {
  return g_commands_run;
}

void fuzz_query(const uint8_t* data, size_t size) {
  // A BSON document takes at least 5 bytes, so two need 10. The length prefix of the first marks
  // the split: the bytes 05 00 00 00 00 twice give n1 = 5 and two empty documents.
  if (size < 10) return;
  int32_t n1;
  std::memcpy(&n1, data, 4);
  if (n1 < 5 || static_cast<size_t>(n1) > size) return;
  std::string a(reinterpret_cast<const char*>(data), static_cast<size_t>(n1));
  std::string b(reinterpret_cast<const char*>(data) + n1, size - static_cast<size_t>(n1));
  if (!validate(a) || !validate(b)) return;
  Doc query(a), doc(b);
  // Each part has its own try, so a query the matcher rejects still reaches sorting, projection
  // and updates.
  try {
    Matcher m(query);
    m.matches(doc);
  } catch (const CommandError&) {
  }
  try {
    sort_key(parse_sort(query), doc);
  } catch (const CommandError&) {
  }
  try {
    Projection(query).apply(doc);
  } catch (const CommandError&) {
  }
  try {
    std::string updated = Update(query).apply(doc);
    if (!validate(updated)) std::abort();
  } catch (const CommandError&) {
  }
  try {
    Matcher m(doc);
    std::string upserted = Update(query).upsert_doc(m);
    if (!validate(upserted)) std::abort();
  } catch (const CommandError&) {
  }
  // Keys of equal values are equal, and key order follows value order.
  Element prev;
  for (const Element& e : doc) {
    if (prev) {
      int c = compare_values(prev, e);
      int k = encode_key(prev).compare(encode_key(e));
      if ((c < 0) != (k < 0) || (c == 0) != (k == 0)) std::abort();
    }
    prev = e;
  }
}

}  // namespace tarnwick::dbserver
