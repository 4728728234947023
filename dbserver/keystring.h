// Order-preserving binary encoding of BSON values: memcmp order of two encodings is MongoDB's order of
// the values, and values that compare equal (5, 5L, 5.0) encode identically. Index tables store these
// keys so that SQLite's BLOB comparison sorts and enforces uniqueness; sorting in memory uses them too.
#pragma once

#include <string>

#include "bson.h"

namespace tarnwick::dbserver {

// Appends the encoding of e (an Eoo element, i.e. a missing value, encodes like null).
void append_key(std::string& out, const Element& e);
std::string encode_key(const Element& e);
// The encoding of null (also used for missing values).
std::string null_key();

// Inverts an encoding so that memcmp order is reversed (descending sort keys). Encodings are prefix-free,
// which makes plain inversion correct.
void invert_key(std::string& key, size_t from = 0);

// First key of the type bracket of e and the first key after it: [bracket_start, bracket_end).
std::string bracket_start(const Element& e);
std::string bracket_end(const Element& e);

}  // namespace tarnwick::dbserver
