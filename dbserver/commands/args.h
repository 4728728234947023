// What every command family shares: reading a command's arguments and building the common replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson.h"
#include "commands/commands.h"
#include "storage.h"

namespace tarnwick::dbserver {

// The largest batch of documents in one reply, leaving room for the reply's own fields.
constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024 - 64 * 1024;
constexpr int32_t kMaxWireVersion = 17;

std::string error_reply(int code, const std::string& msg);
std::string ok_reply();
int64_t now_ms();
std::string ns_of(const std::string& db, const std::string& coll);

// The collection named by the command's first element.
std::string collection_arg(Doc cmd);
// The document argument key (an empty document when absent or null); TypeMismatch for another type.
std::string doc_arg(Doc cmd, std::string_view key);
// The integral number argument key, or dflt when absent or null.
int64_t number_arg(Doc cmd, std::string_view key, int64_t dflt);
bool bool_arg(Doc cmd, std::string_view key);
// A write concern asking for the journal ({j: true}) gets a commit synced to disk before the reply.
bool wants_journal(Doc cmd);
// ordered defaults to true.
bool ordered_arg(Doc cmd);
// The elements of the command's array `name`, followed by the documents of the request's document
// sequence of that name. Throws when neither is there.
std::vector<Element> array_items(const Session& s, Doc cmd, std::string_view name);

// One item's failure in a write batch's writeErrors.
void append_write_error(Builder& errors, size_t& count, size_t index, int code, const std::string& msg,
                        const DuplicateKey* dk);
// Called from the catch block of one item of a write batch: a duplicate key or a command error becomes that
// item's write error; a shutdown, or any other failure, ends the whole command.
void record_write_error(Builder& errors, size_t& count, size_t index);

}  // namespace tarnwick::dbserver
