// Errors that become { ok: 0, errmsg, code, codeName } replies.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick::dbserver {

// Every error code the server answers with, once: the name used in this code, the number and the
// codeName clients see. Codes that MongoDB knows only by number are named "Location<number>".
#define TARNWICK_DBSERVER_ERROR_CODES(X)                               \
  X(kInternalError, 1, "InternalError")                                \
  X(kBadValue, 2, "BadValue")                                          \
  X(kNoSuchKey, 4, "NoSuchKey")                                        \
  X(kFailedToParse, 9, "FailedToParse")                                \
  X(kUserNotFound, 11, "UserNotFound")                                 \
  X(kUnauthorized, 13, "Unauthorized")                                 \
  X(kTypeMismatch, 14, "TypeMismatch")                                 \
  X(kProtocolError, 17, "ProtocolError")                               \
  X(kAuthenticationFailed, 18, "AuthenticationFailed")                 \
  X(kIllegalOperation, 20, "IllegalOperation")                         \
  X(kNamespaceNotFound, 26, "NamespaceNotFound")                       \
  X(kIndexNotFound, 27, "IndexNotFound")                               \
  X(kPathNotViable, 28, "PathNotViable")                               \
  X(kConflictingUpdateOperators, 40, "ConflictingUpdateOperators")     \
  X(kCursorNotFound, 43, "CursorNotFound")                             \
  X(kNamespaceExists, 48, "NamespaceExists")                           \
  X(kDollarPrefixedFieldName, 52, "DollarPrefixedFieldName")           \
  X(kInvalidIdField, 53, "InvalidIdField")                             \
  X(kEmptyFieldName, 56, "EmptyFieldName")                             \
  X(kCommandNotFound, 59, "CommandNotFound")                           \
  X(kImmutableField, 66, "ImmutableField")                             \
  X(kCannotCreateIndex, 67, "CannotCreateIndex")                       \
  X(kInvalidOptions, 72, "InvalidOptions")                             \
  X(kInvalidNamespace, 73, "InvalidNamespace")                         \
  X(kIndexOptionsConflict, 85, "IndexOptionsConflict")                 \
  X(kIndexKeySpecsConflict, 86, "IndexKeySpecsConflict")               \
  X(kInterruptedAtShutdown, 91, "InterruptedAtShutdown")               \
  X(kInvalidPipelineOperator, 168, "InvalidPipelineOperator")          \
  X(kQueryPlanKilled, 175, "QueryPlanKilled")                          \
  X(kSortMemoryLimit, 292, "QueryExceededMemoryLimitNoDiskUseAllowed") \
  X(kDuplicateKey, 11000, "DuplicateKey")                              \
  X(kObjectTooLarge, 10334, "BSONObjectTooLarge")                      \
  X(kOutOfDiskSpace, 14031, "OutOfDiskSpace")                          \
  X(kGroupSpecNotObject, 15947, "Location15947")                       \
  X(kUnknownGroupOperator, 15952, "Location15952")                     \
  X(kGroupWithoutId, 15955, "Location15955")                           \
  X(kStageCountNotNumber, 15957, "Location15957")                      \
  X(kStageCountNotPositive, 15958, "Location15958")                    \
  X(kMatchNotObject, 15959, "Location15959")                           \
  X(kProjectNotObject, 15969, "Location15969")                         \
  X(kSortNotObject, 15973, "Location15973")                            \
  X(kSortWithoutKeys, 15976, "Location15976")                          \
  X(kUnwindBadSpec, 15981, "Location15981")                            \
  X(kExpressionFieldCount, 15983, "Location15983")                     \
  X(kEmptyFieldPath, 15998, "Location15998")                           \
  X(kExpressionArity, 16020, "Location16020")                          \
  X(kAddNeedsNumbers, 16554, "Location16554")                          \
  X(kSubtractNeedsNumbers, 16556, "Location16556")                     \
  X(kConcatNeedsStrings, 16702, "Location16702")                       \
  X(kSizeNeedsArray, 17124, "Location17124")                           \
  X(kUndefinedVariable, 17276, "Location17276")                        \
  X(kUpdatedDocumentTooLarge, 17419, "Location17419")                  \
  X(kArrayElemAtNeedsArray, 28689, "Location28689")                    \
  X(kUnwindWithoutPath, 28812, "Location28812")                        \
  X(kUnwindPathWithoutDollar, 28818, "Location28818")                  \
  X(kUnsetNotStringOrArray, 31002, "Location31002")                    \
  X(kUnsetNotStrings, 31120, "Location31120")                          \
  X(kExpressionInExclusion, 31252, "Location31252")                    \
  X(kInclusionInExclusion, 31253, "Location31253")                     \
  X(kExclusionInInclusion, 31254, "Location31254")                     \
  X(kInNeedsArray, 40081, "Location40081")                             \
  X(kCountFieldName, 40156, "Location40156")                           \
  X(kNotAnAccumulator, 40234, "Location40234")                         \
  X(kAddFieldsNotObject, 40272, "Location40272")                       \
  X(kStageFieldCount, 40323, "Location40323")                          \
  X(kStageNotFirst, 40602, "Location40602")                            \
  X(kUnknownStage, 40324, "Location40324")                             \
  X(kSampleSizeNotNumber, 28746, "Location28746")                      \
  X(kSampleSizeNegative, 28747, "Location28747")                       \
  X(kSampleBadSpec, 28745, "Location28745")                            \
  X(kMissingDb, 40571, "Location40571")                                \
  X(kUserExists, 51003, "Location51003")                               \
  X(kInvalidRegex, 51091, "Location51091")                             \
  X(kInvalidRegexFlag, 51108, "Location51108")                         \
  X(kEmptySubProjection, 51270, "Location51270")                       \
  X(kEmptyProjection, 51272, "Location51272")                          \
  X(kOpQueryNotCommand, 5739101, "Location5739101")

// Expands the table above into one enumerator per row, so a code is added by adding a row there
// and nowhere else. A repeated name stops the build, but a repeated number doesn't, because two
// enumerators may share a value. The enum is unscoped, so its names convert to int without a cast,
// which the int parameters of code_name and CommandError rely on. Fixing the underlying type to
// int leaves room for the largest entry, 5739101.
enum ErrorCode : int {
// Turns one row into one enumerator and drops the codeName: X(kBadValue, 2, "BadValue") becomes
// "kBadValue = 2,". The comma belongs to the macro because the rows have no separator between
// them, and C++ accepts the one left after the last row. The macro is undefined right after use,
// so it doesn't leak into files that include this header.
#define TARNWICK_DBSERVER_ERROR_ENUM(name, number, text) name = number,
  // Each row sets its number explicitly, so the order of the rows has no effect on the values:
  // 40602 stands before 40324 without harm. The table macro stays defined after this header, so
  // the same rows can be expanded again with another X, for instance one that uses the third
  // column. A row added at the end needs a backslash on the row before it, or the macro stops
  // short.
  TARNWICK_DBSERVER_ERROR_CODES(TARNWICK_DBSERVER_ERROR_ENUM)
#undef TARNWICK_DBSERVER_ERROR_ENUM
};

// The codeName of a code ("Location<number>" for one not in the table).
std::string code_name(int code);

// Carries a failure from the place that finds it to the place that builds the error reply: what()
// gives the message and code() the number, from which code_name derives the codeName. The
// expression code throws it both while parsing and while evaluating. Since it derives from
// std::runtime_error, a handler for that base or for std::exception also catches it, so a handler
// that needs the code must come before those.
class CommandError : public std::runtime_error {
 public:
  // Takes a plain int, so a number outside the ErrorCode table is accepted as well, and code_name
  // then has a "Location<number>" form for it. The base class keeps its own copy of msg, so
  // passing a temporary built by string concatenation is fine.
  CommandError(int code, const std::string& msg) : std::runtime_error(msg), _code(code) {}
  // Returns the number exactly as it was thrown, without checking it against the table.
  int code() const { return _code; }

 private:
  // Set only by the constructor. It is an int rather than an ErrorCode because values outside the
  // table are allowed.
  int _code;
};

}  // namespace tarnwick::dbserver
