/*
 * Turns the bytes of one request message into a Request and builds the byte strings of the two
 * reply kinds. parse_request checks the header through message_length, then walks the payload with
 * a cursor p bounded by end, and its read_doc helper validates a document before making a Doc view
 * of it. Malformed input leaves as a ProtocolError, so a caller never receives a half-parsed
 * Request. The reply builders write a zero length first and let set_length overwrite it once the
 * final size is known.
 */
#include "wire.h"

#include <cstring>

namespace tarnwick::dbserver {

namespace {

struct Crc32cTable {
  uint32_t t[256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight conditional shifts with the reflected Castagnoli polynomial give the table entry of
      // one byte. Entry 128 shifts down to 1 in seven rounds, and the eighth round yields
      // 0x82F63B78 itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

// Copies the value in the host's byte order, so the little-endian wire layout relies on a
// little-endian machine.
void put_i32(std::string& b, int32_t v) {
  b.append(reinterpret_cast<const char*>(&v), 4);
}
void put_i64(std::string& b, int64_t v) {
  b.append(reinterpret_cast<const char*>(&v), 8);
}

// Needs four bytes already in msg, which the builders provide as a leading zero. The length counts
// those four bytes too.
void set_length(std::string& msg) {
  auto n = static_cast<int32_t>(msg.size());
  std::memcpy(msg.data(), &n, 4);
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t len) {
  static const Crc32cTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) c = table.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Accepts 16 up to and including kMaxMessageSize. A negative length fails the first test, so the
// result can be cast to size_t.
int32_t message_length(const uint8_t header[16]) {
  int32_t len = read_i32(header);
  if (len < 16) throw ProtocolError("message length " + std::to_string(len) + " is below the header size");
  if (len > kMaxMessageSize) throw ProtocolError("message length " + std::to_string(len) + " is over the limit");
  return len;
}

Request parse_request(const uint8_t* data, size_t len) {
  if (len < 16) throw ProtocolError("truncated header");
  int32_t declared = message_length(data);
  if (static_cast<size_t>(declared) != len) throw ProtocolError("message length does not match");
  Request r;
  r.request_id = read_i32(data + 4);
  r.opcode = read_i32(data + 12);
  const uint8_t* p = data + 16;
  const uint8_t* end = data + len;
  auto read_doc = [&](const char* what) -> Doc {
    if (end - p < 5) throw ProtocolError(std::string("truncated ") + what);
    int32_t n = read_i32(p);
    // The smallest BSON document has 5 bytes, a 4-byte length and a terminator. Bounding n by end
    // - p keeps validate inside the message.
    if (n < 5 || n > end - p) throw ProtocolError(std::string("bad length of ") + what);
    std::string why;
    if (!validate(p, static_cast<size_t>(n), &why))
      throw ProtocolError(std::string("invalid BSON in ") + what + ": " + why);
    Doc d(p, static_cast<size_t>(n));
    p += n;
    return d;
  };

  if (r.opcode == kOpMsg) {
    if (end - p < 4) throw ProtocolError("truncated OP_MSG flags");
    std::memcpy(&r.flags, p, 4);
    p += 4;
    // Bits 0-15 must be understood; 0 and 1 are the only ones defined.
    if (r.flags & 0xFFFCu) throw ProtocolError("unknown required OP_MSG flag bits");
    if (r.flags & kChecksumPresent) {
      if (end - p < 4) throw ProtocolError("truncated checksum");
      // The checksum trails the sections, so end moves back to keep the section loop from reading
      // it as one. It covers everything before it: in a 100-byte message, bytes 0 to 95.
      end -= 4;
      uint32_t expected;
      std::memcpy(&expected, end, 4);
      if (crc32c(data, len - 4) != expected) throw ProtocolError("checksum mismatch");
    }
    bool have_body = false;
    while (p < end) {
      uint8_t kind = *p++;
      if (kind == 0) {
        if (have_body) throw ProtocolError("more than one body section");
        r.command = read_doc("body");
        have_body = true;
      } else if (kind == 1) {
        if (end - p < 4) throw ProtocolError("truncated document sequence");
        int32_t size = read_i32(p);
        if (size < 5 || size > end - p) throw ProtocolError("bad document sequence size");
        // The size counts its own 4 bytes, so seq_end is taken before p moves past them. The
        // minimum of 5 leaves room for the terminator of an empty identifier.
        const uint8_t* seq_end = p + size;
        p += 4;
        const void* z = std::memchr(p, 0, static_cast<size_t>(seq_end - p));
        if (!z) throw ProtocolError("unterminated document sequence identifier");
        DocumentSequence seq;
        seq.id.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(z) - p);
        p = static_cast<const uint8_t*>(z) + 1;
        const uint8_t* saved_end = end;
        // read_doc captures end by reference, so lowering it stops a document from running past
        // its sequence into the next section.
        end = seq_end;
        while (p < seq_end) seq.docs.push_back(read_doc("sequence document"));
        end = saved_end;
        for (const auto& other : r.sequences) {
          if (other.id == seq.id) throw ProtocolError("duplicate document sequence " + seq.id);
        }
        r.sequences.push_back(std::move(seq));
      } else {
        throw ProtocolError("unknown section kind " + std::to_string(kind));
      }
    }
    if (!have_body) throw ProtocolError("OP_MSG without a body");
    return r;
  }

  if (r.opcode == kOpQuery) {
    if (end - p < 4) throw ProtocolError("truncated OP_QUERY");
    p += 4;  // flags
    const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (!z) throw ProtocolError("unterminated collection name");
    r.ns.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(z) - p);
    p = static_cast<const uint8_t*>(z) + 1;
    if (end - p < 8) throw ProtocolError("truncated OP_QUERY");
    p += 8;  // numberToSkip, numberToReturn
    Doc q = read_doc("query");
    // The optional selector is validated and then dropped; reading it only moves p so that the
    // trailing-bytes check works.
    if (p < end) read_doc("field selector");
    if (p != end) throw ProtocolError("trailing bytes after OP_QUERY");
    // A wrapped query {$query: {...}, $readPreference: ...} carries the command inside.
    Element inner = q.get("$query");
    if (!inner) inner = q.get("query");
    // The first key must begin with '$', so a plain command such as {count: "c", query: {...}} is
    // kept whole instead of being replaced by its own query field.
    if (inner.type == BsonType::Document && !q.first().key.empty() && q.first().key[0] == '$') {
      r.command = inner.doc();
    } else {
      r.command = q;
    }
    return r;
  }

  throw ProtocolError("unsupported opcode " + std::to_string(r.opcode));
}

std::string op_msg_reply(int32_t request_id, int32_t response_to, Doc body) {
  std::string m;
  // 21 is the 16-byte header, 4 bytes of flags and the kind byte 0 that introduces the body
  // section.
  m.reserve(21 + body.size());
  put_i32(m, 0);
  put_i32(m, request_id);
  put_i32(m, response_to);
  put_i32(m, kOpMsg);
  put_i32(m, 0);  // flags
  m.push_back('\0');
  m.append(body.bytes());
  set_length(m);
  return m;
}

std::string op_reply(int32_t request_id, int32_t response_to, Doc body, int32_t response_flags) {
  std::string m;
  put_i32(m, 0);
  put_i32(m, request_id);
  put_i32(m, response_to);
  put_i32(m, kOpReply);
  put_i32(m, response_flags);
  put_i64(m, 0);  // cursor id
  put_i32(m, 0);  // starting from
  put_i32(m, 1);  // number returned
  m.append(body.bytes());
  set_length(m);
  return m;
}

}  // namespace tarnwick::dbserver
