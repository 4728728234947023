// Errors that become { ok: 0, errmsg, code, codeName } replies.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick::dbserver {

// Carries a command's failure as an exception holding a numeric code and a message, with code_name
// supplying the text form of the code. Clients see these numbers, so existing values must stay
// fixed. The list is not in numeric order (17 follows 91), so search it before adding one.
enum ErrorCode : int {
  kInternalError = 1,
  kBadValue = 2,
  kNoSuchKey = 4,
  kUserNotFound = 11,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kAuthenticationFailed = 18,
  kIllegalOperation = 20,
  kNamespaceNotFound = 26,
  kIndexNotFound = 27,
  kConflictingUpdateOperators = 40,
  kCursorNotFound = 43,
  kNamespaceExists = 48,
  kDollarPrefixedFieldName = 52,
  kInvalidIdField = 53,
  kCommandNotFound = 59,
  kImmutableField = 66,
  kInvalidOptions = 72,
  kInvalidNamespace = 73,
  kIndexOptionsConflict = 85,
  kIndexKeySpecsConflict = 86,
  kInterruptedAtShutdown = 91,
  kProtocolError = 17,
  kFailedToParse = 9,
  kLocation15955 = 15955,
  kLocation16410 = 16410,
  kQueryPlanKilled = 175,
  kDuplicateKey = 11000,
  kLocation31254 = 31254,
  kLocation51003 = 51003,
  kInvalidRegex = 51091,
  kInvalidRegexFlag = 51108,
};

const char* code_name(int code);

class CommandError : public std::runtime_error {
 public:
  // Takes a plain int, so a code outside the enum is accepted too; the message is read back
  // through what().
  CommandError(int code, const std::string& msg) : std::runtime_error(msg), _code(code) {}
  int code() const { return _code; }

 private:
  int _code;
};

}  // namespace tarnwick::dbserver
