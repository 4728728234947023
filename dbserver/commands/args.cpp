/*
 * Turns the fields of a command document into checked C++ values and builds the small replies and
 * write errors that commands share. The argument readers report bad input by throwing
 * CommandError, which Commands::run turns into an error_reply. For write batches, array_items
 * gathers the items, and record_write_error, called while one item's exception is being handled,
 * hands the failure to append_write_error.
 */
#include "commands/args.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "errors.h"

namespace tarnwick::dbserver {

std::string error_reply(int code, const std::string& msg) {
  Builder b;
  b.append_double("ok", 0.0);
  b.append_string("errmsg", msg);
  b.append_int32("code", code);
  b.append_string("codeName", code_name(code));
  return b.finish();
}

std::string ok_reply() {
  Builder b;
  b.append_double("ok", 1.0);
  return b.finish();
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ns_of(const std::string& db, const std::string& coll) {
  return db + "." + coll;
}

std::string collection_arg(Doc cmd) {
  Element e = cmd.first();
  if (e.type != BsonType::String) {
    throw CommandError(kInvalidNamespace,
                       "collection name has invalid type " + std::to_string(static_cast<int>(e.type)));
  }
  std::string name(e.str());
  if (name.empty()) throw CommandError(kInvalidNamespace, "Invalid namespace specified ''");
  return name;
}

std::string doc_arg(Doc cmd, std::string_view key) {
  Element e = cmd.get(key);
  if (!e || e.is_nullish()) return Builder().finish();
  if (e.type != BsonType::Document) {
    throw CommandError(kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type '" +
                                          std::to_string(static_cast<int>(e.type)) + "', expected type 'object'");
  }
  return std::string(e.doc().bytes());
}

int64_t number_arg(Doc cmd, std::string_view key, int64_t dflt) {
  Element e = cmd.get(key);
  if (!e || e.is_nullish()) return dflt;
  if (!e.is_number()) {
    throw CommandError(kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type, expected a number");
  }
  double d = e.as_double();
  // 5 and 5.0 both pass here, while 5.5 is refused rather than rounded.
  if (std::isnan(d) || d != std::floor(d)) {
    throw CommandError(kBadValue, "Field '" + std::string(key) + "' must be an integral value");
  }
  // Read from the element again instead of casting d, since a double cannot hold every 64-bit
  // integer: 9007199254740993 would come back as 9007199254740992.
  return e.as_int64();
}

bool bool_arg(Doc cmd, std::string_view key) {
  return cmd.get(key).truthy();
}

bool wants_journal(Doc cmd) {
  return cmd.get("writeConcern").doc().get("j").truthy();
}

bool ordered_arg(Doc cmd) {
  return cmd.get("ordered").eoo() || cmd.get("ordered").truthy();
}

std::vector<Element> array_items(const Session& s, Doc cmd, std::string_view name) {
  std::vector<Element> out;
  // Tracked apart from out.size(), so that an empty array counts as given and only an absent one
  // throws.
  bool present = false;
  Element arr = cmd.get(name);
  if (arr) {
    if (arr.type != BsonType::Array) {
      throw CommandError(kTypeMismatch, "BSON field '" + std::string(name) + "' is the wrong type, expected array");
    }
    present = true;
    for (const Element& e : arr.doc()) out.push_back(e);
  }
  if (s.sequences) {
    for (const auto& seq : *s.sequences) {
      if (seq.id != name) continue;
      present = true;
      out.reserve(out.size() + seq.docs.size());
      // These items carry an empty key, so a caller has to identify an item by its position in the
      // result.
      for (const Doc& d : seq.docs) out.push_back(Element{BsonType::Document, "", d.data(), d.size()});
    }
  }
  if (!present) {
    throw CommandError(kFailedToParse, "BSON field '" + std::string(name) + "' is missing but a required field");
  }
  return out;
}

// The bare throw raises the current exception again so that its type can select a branch. It must
// run inside a catch block: with no exception in flight, it ends the process through
// std::terminate.
void record_write_error(Builder& errors, size_t& count, size_t index) {
  try {
    throw;
  } catch (const DuplicateKey& dk) {
    append_write_error(errors, count, index, kDuplicateKey, dk.message(), &dk);
  } catch (const CommandError& ce) {
    if (ce.code() == kInterruptedAtShutdown) throw;
    append_write_error(errors, count, index, ce.code(), ce.what(), nullptr);
  }
}

void append_write_error(Builder& errors, size_t& count, size_t index, int code, const std::string& msg,
                        const DuplicateKey* dk) {
  char tmp[24];
  // count numbers the errors and index the batch items: if items 2 and 5 fail, the entries get
  // keys 0 and 1 with index 2 and 5.
  errors.open_doc(array_key(count++, tmp));
  errors.append_int32("index", static_cast<int32_t>(index));
  errors.append_int32("code", code);
  if (dk) {
    errors.append_doc("keyPattern", Doc(dk->index->key));
    errors.append_doc("keyValue", Doc(dk->key_value));
  }
  errors.append_string("errmsg", msg);
  errors.close();
}

std::string code_name(int code) {
  switch (code) {
#define TARNWICK_DBSERVER_ERROR_NAME(name, number, text) \
  case number:                                           \
    return text;
    // Expands to one case per entry of the error table, so two entries with the same number would
    // not compile.
    TARNWICK_DBSERVER_ERROR_CODES(TARNWICK_DBSERVER_ERROR_NAME)
#undef TARNWICK_DBSERVER_ERROR_NAME
    default:
      return "Location" + std::to_string(code);
  }
}

}  // namespace tarnwick::dbserver
