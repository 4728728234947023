// The wire protocol: message header, OP_MSG (2013), OP_QUERY (2004) requests, OP_MSG and OP_REPLY (1)
// replies. Parsing is pure so that the fuzz harness can drive it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bson.h"

namespace tarnwick::dbserver {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr int32_t kMaxMessageSize = 48000000;
constexpr int32_t kMaxBsonSize = 16 * 1024 * 1024;

constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;

// A message that breaks the protocol; the connection that sent it is closed.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A kind-1 section of OP_MSG: documents that belong to the array of that name in the command.
struct DocumentSequence {
  std::string id;
  std::vector<Doc> docs;
};

// A parsed request. The command and the sequences are views into the message buffer, which must outlive
// the request: a batch of 40 MB is never copied.
struct Request {
  int32_t request_id = 0;
  int32_t opcode = 0;
  uint32_t flags = 0;  // OP_MSG flag bits
  std::string ns;      // OP_QUERY: full collection name ("admin.$cmd")
  Doc command;         // the command document (OP_MSG: the body)
  std::vector<DocumentSequence> sequences;
  bool more_to_come() const { return opcode == kOpMsg && (flags & kMoreToCome); }
};

// Validates the 16-byte header: total length within limits. Throws ProtocolError.
int32_t message_length(const uint8_t header[16]);
// Parses one whole message (header included). Throws ProtocolError on anything malformed.
Request parse_request(const uint8_t* data, size_t len);

std::string op_msg_reply(int32_t request_id, int32_t response_to, Doc body);
std::string op_reply(int32_t request_id, int32_t response_to, Doc body, int32_t response_flags = 0);

uint32_t crc32c(const uint8_t* data, size_t len);

}  // namespace tarnwick::dbserver
