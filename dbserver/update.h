// Update semantics: replacement documents and update operators applied to an editable document tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bson.h"
#include "matcher.h"

namespace tarnwick::dbserver {

struct MDoc;

// A value in an editable document. Scalars (and untouched sub-documents) keep their raw value bytes; a
// sub-document is expanded into a tree only when an edit reaches into it.
struct MValue {
  BsonType type = BsonType::Null;
  std::string raw;
  std::unique_ptr<MDoc> sub;

  static MValue from(const Element& e);
  MDoc& expand();                            // Document or Array only
  Element view(std::string& scratch) const;  // serialises a tree when needed
};

struct MDoc {
  bool is_array = false;
  std::vector<std::pair<std::string, MValue>> fields;

  static MDoc from(Doc d, bool is_array = false);
  MValue* find(std::string_view name);
  void append(Builder& b) const;
  std::string to_bson() const;
  void set(std::string_view name, MValue v);
  bool remove(std::string_view name);
};

class Update {
 public:
  // u is a replacement document or a document of update operators; throws CommandError when malformed.
  explicit Update(Doc u);

  bool is_replacement() const { return _replacement; }
  // Applies the update to a stored document; returns the new document. Throws CommandError on a type
  // error or an attempt to change _id.
  std::string apply(Doc old_doc) const;
  // The document an upsert inserts: the filter's equality fields, then the update (with $setOnInsert).
  std::string upsert_doc(const Matcher& filter) const;

 private:
  void apply_ops(MDoc& d, bool inserting) const;
  Doc _u;
  bool _replacement = false;
};

// Puts _id first, generating an ObjectId when missing; rejects an array _id and top-level $-names.
std::string prepare_for_insert(Doc d, bool* changed = nullptr);

}  // namespace tarnwick::dbserver
