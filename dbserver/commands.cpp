/*
 * Answers BSON commands sent over a client connection: run looks the command's first field up in a
 * table, calls the matching handler and turns exceptions into error documents. Handlers read their
 * arguments from the command, work on storage through a ReadTxn, a WriteTxn or the catalog, and
 * build the reply themselves. Writes take effect through an explicit commit, so a handler that
 * throws earlier leaves its transaction uncommitted. State that outlives one command sits in two
 * places: the Session holds the running SASL conversation and the authenticated users, and the
 * cursor table holds result sets that getMore continues.
 */
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "errors.h"
#include "log.h"
#include "matcher.h"
#include "update.h"
#include "wire.h"

namespace tarnwick::dbserver {

// Codes without a case get a generated name, so 40571 becomes "Location40571". Such a pointer
// stays valid only until the same thread asks for another generated name, so callers must copy it
// at once, as error_reply does.
const char* code_name(int code) {
  switch (code) {
    case kInternalError:
      return "InternalError";
    case kBadValue:
      return "BadValue";
    case kNoSuchKey:
      return "NoSuchKey";
    case kFailedToParse:
      return "FailedToParse";
    case kUserNotFound:
      return "UserNotFound";
    case kUnauthorized:
      return "Unauthorized";
    case kTypeMismatch:
      return "TypeMismatch";
    case kProtocolError:
      return "ProtocolError";
    case kAuthenticationFailed:
      return "AuthenticationFailed";
    case kIllegalOperation:
      return "IllegalOperation";
    case kNamespaceNotFound:
      return "NamespaceNotFound";
    case kIndexNotFound:
      return "IndexNotFound";
    case 28:
      return "PathNotViable";
    case kConflictingUpdateOperators:
      return "ConflictingUpdateOperators";
    case kCursorNotFound:
      return "CursorNotFound";
    case kNamespaceExists:
      return "NamespaceExists";
    case kDollarPrefixedFieldName:
      return "DollarPrefixedFieldName";
    case kInvalidIdField:
      return "InvalidIdField";
    case 56:
      return "EmptyFieldName";
    case kCommandNotFound:
      return "CommandNotFound";
    case kImmutableField:
      return "ImmutableField";
    case 67:
      return "CannotCreateIndex";
    case kInvalidOptions:
      return "InvalidOptions";
    case kInvalidNamespace:
      return "InvalidNamespace";
    case kIndexOptionsConflict:
      return "IndexOptionsConflict";
    case kIndexKeySpecsConflict:
      return "IndexKeySpecsConflict";
    case kInterruptedAtShutdown:
      return "InterruptedAtShutdown";
    case 168:
      return "InvalidPipelineOperator";
    case kQueryPlanKilled:
      return "QueryPlanKilled";
    case 292:
      return "QueryExceededMemoryLimitNoDiskUseAllowed";
    case kDuplicateKey:
      return "DuplicateKey";
    case 10334:
      return "BSONObjectTooLarge";
    default:
      break;
  }
  // One buffer per thread keeps the returned pointer alive after the function ends without letting
  // threads overwrite each other's text.
  thread_local std::string name;
  name = "Location" + std::to_string(code);
  return name.c_str();
}

namespace {

// Bytes of documents one cursor reply may carry: 16777216 - 65536 = 16711680. The 64 KiB left over
// is room for the fields around the batch.
constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024 - 64 * 1024;
// Clients choose which protocol features to use from this number, so it has to agree with the
// version that build_info reports.
constexpr int32_t kMaxWireVersion = 17;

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

// Wall clock time, as a BSON date needs; run measures durations with the steady clock instead.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Small counts go out as int32 and larger ones as int64: 2147483647 is still an int32, 2147483648
// is not. Only the upper bound is tested, so n must not lie below the int32 range.
void append_count(Builder& b, std::string_view key, int64_t n) {
  if (n <= std::numeric_limits<int32_t>::max()) {
    b.append_int32(key, static_cast<int32_t>(n));
  } else {
    b.append_int64(key, n);
  }
}

// The collection named by the command's first element.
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

// Returns a copy of the embedded document's bytes. A missing or null field gives the bytes of an
// empty document, so callers can wrap the result in Doc without a check. An array is refused,
// although BSON encodes it like a document.
std::string doc_arg(Doc cmd, std::string_view key) {
  Element e = cmd.get(key);
  if (!e || e.is_nullish()) return Builder().finish();
  if (e.type != BsonType::Document) {
    throw CommandError(kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type '" +
                                          std::to_string(static_cast<int>(e.type)) + "', expected type 'object'");
  }
  return std::string(e.doc().bytes());
}

// A missing or null field yields dflt. Doubles are accepted when they hold a whole number, since
// some clients send all numbers as doubles: 2.0 passes as 2, while 2.5 and NaN are a BadValue
// error. A non-number is a TypeMismatch.
int64_t number_arg(Doc cmd, std::string_view key, int64_t dflt) {
  Element e = cmd.get(key);
  if (!e || e.is_nullish()) return dflt;
  if (!e.is_number()) {
    throw CommandError(kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type, expected a number");
  }
  double d = e.as_double();
  // NaN is tested by name to make the rule plain; a fraction shows by differing from its own
  // floor.
  if (std::isnan(d) || d != std::floor(d)) {
    throw CommandError(kBadValue, "Field '" + std::string(key) + "' must be an integral value");
  }
  return e.as_int64();
}

bool bool_arg(Doc cmd, std::string_view key) {
  return cmd.get(key).truthy();
}

// Declared ahead of its definition because record_write_error calls it.
void append_write_error(Builder& errors, size_t& count, size_t index, int code, const std::string& msg,
                        const DuplicateKey* dk);

// Called from the catch block of one item of a write batch: a duplicate key or a command error becomes that
// item's write error; a shutdown, or any other failure, ends the whole command.
void record_write_error(Builder& errors, size_t& count, size_t index) {
  try {
    // Rethrows the exception being handled, so that its type can be sorted out here once for both
    // insert and update. Outside a catch block this would terminate the process.
    throw;
  } catch (const DuplicateKey& dk) {
    append_write_error(errors, count, index, kDuplicateKey, dk.message(), &dk);
  } catch (const CommandError& ce) {
    // Rethrowing leaves the batch loop before its commit is reached, and run then reports the
    // shutdown for the command as a whole.
    if (ce.code() == kInterruptedAtShutdown) throw;
    append_write_error(errors, count, index, ce.code(), ce.what(), nullptr);
  }
}

void append_write_error(Builder& errors, size_t& count, size_t index, int code, const std::string& msg,
                        const DuplicateKey* dk) {
  // Large enough for the 20 digits of the largest 64-bit index and a terminator. The other
  // array_key buffers have the same size for the same reason.
  char tmp[24];
  errors.open_doc(array_key(count++, tmp));
  // The position in the request, not in the error list. If items 2 and 7 fail, the second entry
  // has the array key "1" and index 7.
  errors.append_int32("index", static_cast<int32_t>(index));
  errors.append_int32("code", code);
  // Only a duplicate key has an index and a value to show, so other errors pass a null dk and go
  // without these two fields.
  if (dk) {
    errors.append_doc("keyPattern", Doc(dk->index->key));
    errors.append_doc("keyValue", Doc(dk->key_value));
  }
  errors.append_string("errmsg", msg);
  errors.close();
}

// Builds the full name under which the catalog and the cursors know a collection: "app" and
// "users" give "app.users".
std::string ns_of(const std::string& db, const std::string& coll) {
  return db + "." + coll;
}

// A write concern asking for the journal ({j: true}) gets a commit synced to disk before the reply.
bool wants_journal(Doc cmd) {
  // Commands without a writeConcern run through the same chain, so it depends on an absent element
  // yielding a document in which the next lookup finds nothing.
  return cmd.get("writeConcern").doc().get("j").truthy();
}

// The elements of the command's array `name`, followed by the documents of the request's document
// sequence of that name. Throws when neither is there.
std::vector<Element> array_items(const Session& s, Doc cmd, std::string_view name) {
  std::vector<Element> out;
  // Kept apart from out.empty(), because an empty array in the command counts as given and must
  // not raise the missing field error.
  bool present = false;
  Element arr = cmd.get(name);
  if (arr) {
    if (arr.type != BsonType::Array) {
      throw CommandError(kTypeMismatch, "BSON field '" + std::string(name) + "' is the wrong type, expected array");
    }
    present = true;
    for (const Element& e : arr.doc()) out.push_back(e);
  }
  // Documents from a sequence are appended after those of the array, so the index in a write error
  // counts across both in that order.
  if (s.sequences) {
    for (const auto& seq : *s.sequences) {
      if (seq.id != name) continue;
      present = true;
      out.reserve(out.size() + seq.docs.size());
      // Wraps the document as an array element with an empty key, so callers handle both sources
      // alike. The element points into the request's memory and no bytes are copied; the result
      // must not outlive the request.
      for (const Doc& d : seq.docs) out.push_back(Element{BsonType::Document, "", d.data(), d.size()});
    }
  }
  if (!present) {
    throw CommandError(kFailedToParse, "BSON field '" + std::string(name) + "' is missing but a required field");
  }
  return out;
}

}  // namespace

Commands::Commands(Storage& storage, CursorTable& cursors, bool auth)
    : _storage(storage), _cursors(cursors), _auth(auth) {
  // Each row has the name, the handler and whether the command may run before authentication.
  // Names are matched exactly, case included, which is why aliases such as isMaster and ismaster
  // have rows of their own. A new handler cannot be reached until it has a row here.
  _table = {
      {"hello", &Commands::hello, true},
      {"isMaster", &Commands::hello, true},
      {"ismaster", &Commands::hello, true},
      {"ping", &Commands::ping, true},
      {"buildInfo", &Commands::build_info, true},
      {"buildinfo", &Commands::build_info, true},
      {"saslStart", &Commands::sasl_start, true},
      {"saslContinue", &Commands::sasl_continue, true},
      {"endSessions", &Commands::end_sessions, false},
      {"createUser", &Commands::create_user, false},
      {"usersInfo", &Commands::users_info, false},
      {"dropUser", &Commands::drop_user, false},
      {"insert", &Commands::insert, false},
      {"find", &Commands::find, false},
      {"getMore", &Commands::get_more, false},
      {"killCursors", &Commands::kill_cursors, false},
      {"count", &Commands::count, false},
      {"aggregate", &Commands::aggregate, false},
      {"update", &Commands::update, false},
      {"delete", &Commands::remove, false},
      {"createIndexes", &Commands::create_indexes, false},
      {"listIndexes", &Commands::list_indexes, false},
      {"dropIndexes", &Commands::drop_indexes, false},
      {"deleteIndexes", &Commands::drop_indexes, false},
      {"listCollections", &Commands::list_collections, false},
      {"listDatabases", &Commands::list_databases, false},
      {"create", &Commands::create, false},
      {"drop", &Commands::drop, false},
      {"dropDatabase", &Commands::drop_database, false},
      {"connectionStatus", &Commands::connection_status, false},
      {"whatsmyuri", &Commands::whatsmyuri, false},
  };
}

// The boundary between handlers and the connection: failures derived from std::exception come back
// as a reply with ok 0. Command errors and duplicate keys are ordinary answers to the client, so
// only the unexpected kind is logged as an error.
std::string Commands::run(Session& s, Doc cmd, const std::string& db) {
  auto start = std::chrono::steady_clock::now();
  std::string reply;
  try {
    reply = dispatch(s, cmd, db);
  } catch (const CommandError& e) {
    reply = error_reply(e.code(), e.what());
  } catch (const DuplicateKey& e) {
    reply = error_reply(kDuplicateKey, e.message());
  } catch (const std::exception& e) {
    server_log().error("command " + std::string(cmd.first().key) + " failed: " + e.what());
    reply = error_reply(kInternalError, e.what());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Failed commands are timed too, since the clock is read after the catch clauses.
  if (ms >= 500) {
    server_log().info("slow command " + std::string(cmd.first().key) + " on " + db + ": " + std::to_string(ms) + " ms");
  }
  return reply;
}

std::string Commands::dispatch(Session& s, Doc cmd, const std::string& db) {
  Element first = cmd.first();
  // An empty command gets the name "", matches no row and ends as CommandNotFound.
  std::string name(first ? first.key : "");
  for (const Entry& e : _table) {
    if (name != e.name) continue;
    // Checked only after the name matched, so an unknown command without a $db is reported as
    // unknown, not as lacking a database.
    if (db.empty()) throw CommandError(40571, "OP_MSG requests require a $db argument");
    // One entry in s.users is enough to pass. sasl_continue adds those entries once a conversation
    // has succeeded.
    if (_auth && !e.open && s.users.empty()) {
      // With no user at all, createUser is allowed so that a fresh directory can be provisioned.
      bool first_user = name == "createUser" && !_storage.has_users();
      if (!first_user) throw CommandError(kUnauthorized, "command " + name + " requires authentication");
    }
    return (this->*e.handler)(s, cmd, db);
  }
  throw CommandError(kCommandNotFound, "no such command: '" + name + "'");
}

// ---- handshake and authentication ----

std::string Commands::hello(Session& s, Doc cmd, const std::string& db) {
  Builder b;
  // The reply names its primary flag after the spelling the client used: isWritablePrimary for
  // hello, ismaster for both older names.
  bool is_hello = cmd.first().key == "hello";
  b.append_bool(is_hello ? "isWritablePrimary" : "ismaster", true);
  b.append_bool("helloOk", true);
  b.append_int32("maxBsonObjectSize", kMaxBsonSize);
  b.append_int32("maxMessageSizeBytes", kMaxMessageSize);
  b.append_int32("maxWriteBatchSize", 100000);
  b.append_date("localTime", now_ms());
  b.append_int32("logicalSessionTimeoutMinutes", 30);
  b.append_int32("connectionId", s.connection_id);
  b.append_int32("minWireVersion", 0);
  b.append_int32("maxWireVersion", kMaxWireVersion);
  b.append_bool("readOnly", false);
  Element mechs = cmd.get("saslSupportedMechs");
  if (mechs.type == BsonType::String) {
    std::string_view v = mechs.str();
    // The value has the form "db.user" and is split at the first dot, so the user part may contain
    // dots: "admin.a.b" means user "a.b" in "admin". Without a dot, or for an unknown user, the
    // field is left out of the reply.
    size_t dot = v.find('.');
    if (dot != std::string_view::npos) {
      std::string user_doc = _storage.find_user(std::string(v.substr(0, dot)), std::string(v.substr(dot + 1)));
      if (!user_doc.empty()) {
        b.open_array("saslSupportedMechs");
        char tmp[24];
        size_t n = 0;
        for (const auto& c : user_credentials(Doc(user_doc))) b.append_string(array_key(n++, tmp), c.mechanism);
        b.close();
      }
    }
  }
  Element spec = cmd.get("speculativeAuthenticate");
  // Writes into the same Builder, so it has to run before the closing ok field and finish().
  if (spec.type == BsonType::Document) speculative_auth(s, spec.doc(), db, b);
  b.append_double("ok", 1.0);
  return b.finish();
}

// Runs the first SASL step inside the handshake, which saves the client one round trip. On success
// s.sasl is left open and the client goes on with saslContinue, just as after a separate
// saslStart.
void Commands::speculative_auth(Session& s, Doc spec, const std::string& db, Builder& reply) {
  // A failed speculative attempt is simply left out; the client then authenticates normally.
  try {
    Element sdb = spec.get("db");
    // The handshake may be sent to a different database than the one holding the user, so a db in
    // the specification takes precedence.
    std::string auth_db = sdb.type == BsonType::String ? std::string(sdb.str()) : db;
    // Must come before open_doc: if it throws, nothing has been written to reply yet and hello can
    // finish it normally.
    std::string r = sasl_start(s, spec, auth_db);
    Doc d(r);
    reply.open_doc("speculativeAuthenticate");
    for (const Element& e : d) {
      // The ok field belongs to the stand-alone saslStart reply; hello appends its own at the top
      // level.
      if (e.key != "ok") reply.append_element(e);
    }
    reply.close();
  } catch (const std::exception& e) {
    s.sasl.reset();
  }
}

// Takes the conversation id from s.sasl, so it has to be called before the conversation is reset.
std::string Commands::sasl_reply(Session& s, const std::string& payload, bool done) {
  Builder b;
  b.append_int32("conversationId", s.sasl ? s.sasl->id() : 1);
  b.append_bool("done", done);
  b.append_binary("payload", 0, payload);
  b.append_double("ok", 1.0);
  return b.finish();
}

namespace {
std::string payload_arg(Doc cmd) {
  Element p = cmd.get("payload");
  // A BSON binary value begins with a 4-byte length and a subtype byte, and the data follows. A
  // 3-byte payload thus has 8 raw bytes, of which the last 3 are returned.
  if (p.type == BsonType::Binary) return std::string(p.raw_value().substr(5));
  if (p.type == BsonType::String) return std::string(p.str());
  throw CommandError(kAuthenticationFailed, "Authentication failed.");
}
}  // namespace

// Opens a SCRAM conversation and returns the server's first message. The exchange is not finished
// here: done is false, and the client answers through saslContinue.
std::string Commands::sasl_start(Session& s, Doc cmd, const std::string& db) {
  Element mech = cmd.get("mechanism");
  if (mech.type != BsonType::String) throw CommandError(kBadValue, "saslStart needs a mechanism");
  bool skip = cmd.get("options").doc().get("skipEmptyExchange").truthy();
  std::string payload = payload_arg(cmd);
  // A session has at most one conversation, so a new start abandons an unfinished one. This
  // happens after the arguments were read; a request without a mechanism or payload leaves the old
  // conversation in place.
  s.sasl.reset();
  try {
    // The lookup searches only db, because equal user names in different databases are different
    // users. It captures db by reference and may therefore be called only while this method runs.
    s.sasl = std::make_unique<ScramConversation>(
        std::string(mech.str()), db, payload, [&](const std::string& user) { return _storage.find_user(db, user); },
        skip);
  } catch (const CommandError& e) {
    server_log().warn("authentication failed for a client on " + db + " (" + s.peer + "): " + e.what());
    throw;
  }
  return sasl_reply(s, s.sasl->server_first(), false);
}

// Feeds the client's next message to the open conversation. The conversation ends on a wrong id, a
// command error or completion; otherwise it waits for another saslContinue.
std::string Commands::sasl_continue(Session& s, Doc cmd, const std::string&) {
  if (!s.sasl) throw CommandError(kProtocolError, "No SASL session state found");
  Element id = cmd.get("conversationId");
  // The id may be omitted, but one that is given has to match.
  if (id && id.as_int64() != s.sasl->id()) {
    s.sasl.reset();
    throw CommandError(kProtocolError, "Mismatched conversation id");
  }
  bool done = false;
  std::string out;
  try {
    // The payload is read inside the try block, so a missing one also ends the conversation.
    out = s.sasl->step(payload_arg(cmd), &done);
  } catch (const CommandError& e) {
    // The user and database names come from the conversation, so the log line has to be written
    // before the reset.
    server_log().warn("authentication failed for user " + s.sasl->user() + " on " + s.sasl->db() + " (" + s.peer + ")");
    s.sasl.reset();
    throw;
  }
  // Built before the reset below, since it needs the id of the conversation.
  std::string reply = sasl_reply(s, out, done);
  if (done) {
    // Finishing and succeeding are asked separately: the session gains a user only if the
    // conversation says that it authenticated one.
    if (s.sasl->authenticated()) {
      std::string who = s.sasl->user() + "@" + s.sasl->db();
      // Authenticating again as the same user on this connection must not list the user twice in
      // connectionStatus.
      if (std::find(s.users.begin(), s.users.end(), who) == s.users.end()) s.users.push_back(who);
      server_log().info("authenticated " + who + " on connection " + std::to_string(s.connection_id));
    }
    s.sasl.reset();
  }
  return reply;
}

std::string Commands::ping(Session&, Doc, const std::string&) {
  return ok_reply();
}

// Acknowledges the request and changes nothing; open cursors stay in the cursor table.
std::string Commands::end_sessions(Session&, Doc, const std::string&) {
  return ok_reply();
}

std::string Commands::build_info(Session&, Doc, const std::string&) {
  Builder b;
  b.append_string("version", "6.0.0");
  b.append_string("gitVersion", "tarnwick-dbserver");
  // The same version as the string above in numeric form, so both have to be changed together.
  b.open_array("versionArray")
      .append_int32("0", 6)
      .append_int32("1", 0)
      .append_int32("2", 0)
      .append_int32("3", 0)
      .close();
  b.append_int32("bits", 64);
  b.append_bool("debug", false);
  b.append_int32("maxBsonObjectSize", kMaxBsonSize);
  b.open_array("storageEngines").append_string("0", "sqlite").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::connection_status(Session& s, Doc, const std::string&) {
  Builder b;
  b.open_doc("authInfo");
  b.open_array("authenticatedUsers");
  char tmp[24];
  for (size_t i = 0; i < s.users.size(); ++i) {
    // Entries have the form "user@db" as written by sasl_continue. Splitting at the last @ allows
    // one in the user name: "a@b@app" gives user "a@b" and db "app".
    size_t at = s.users[i].rfind('@');
    b.open_doc(array_key(i, tmp));
    b.append_string("user", s.users[i].substr(0, at));
    b.append_string("db", s.users[i].substr(at + 1));
    b.close();
  }
  b.close();
  b.open_array("authenticatedUserRoles").close();
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::whatsmyuri(Session& s, Doc, const std::string&) {
  Builder b;
  b.append_string("you", s.peer);
  b.append_double("ok", 1.0);
  return b.finish();
}

// ---- users ----

std::string Commands::create_user(Session&, Doc cmd, const std::string& db) {
  // Builds the user document in memory first and opens the write transaction only to store it.
  Element name = cmd.first();
  if (name.type != BsonType::String || name.str().empty()) throw CommandError(kBadValue, "User name must be a string");
  std::string user(name.str());
  Element pwd = cmd.get("pwd");
  if (pwd.type != BsonType::String) {
    throw CommandError(kBadValue,
                       "Must provide a 'pwd' field for all user documents, except those with '$external' "
                       "as the user's source db");
  }
  if (pwd.str().empty()) throw CommandError(kBadValue, "Password cannot be empty");
  Element roles = cmd.get("roles");
  if (roles.type != BsonType::Array) throw CommandError(kBadValue, "\"createUser\" command requires a \"roles\" array");
  // Roles are stored in one form whichever way they were given: in database "app" the plain string
  // "read" becomes {role: "read", db: "app"}. A document has to name both fields itself.
  Builder rb;
  char tmp[24];
  size_t n = 0;
  for (const Element& r : roles.doc()) {
    rb.open_doc(array_key(n++, tmp));
    if (r.type == BsonType::String) {
      rb.append_string("role", r.str()).append_string("db", db);
    } else if (r.type == BsonType::Document && r.doc().get("role").type == BsonType::String &&
               r.doc().get("db").type == BsonType::String) {
      rb.append_string("role", r.doc().get("role").str()).append_string("db", r.doc().get("db").str());
    } else {
      throw CommandError(kBadValue, "role names must be either strings or objects with role and db fields");
    }
    rb.close();
  }
  std::string role_doc = rb.finish();
  std::string password(pwd.str());
  std::vector<ScramCredential> creds;
  // Without a mechanisms array the user gets credentials for both. An array replaces this default,
  // so only the mechanisms it lists are enabled.
  bool want1 = true, want256 = true;
  if (Element mechs = cmd.get("mechanisms"); mechs.type == BsonType::Array) {
    want1 = want256 = false;
    for (const Element& m : mechs.doc()) {
      if (m.str() == "SCRAM-SHA-1") {
        want1 = true;
      } else if (m.str() == "SCRAM-SHA-256") {
        want256 = true;
      } else {
        throw CommandError(kBadValue, "Unknown auth mechanism '" + std::string(m.str()) + "'");
      }
    }
  }
  // When both mechanisms were wanted, a password outside printable ASCII drops SCRAM-SHA-256 and
  // the user is created with SCRAM-SHA-1 alone. When only SCRAM-SHA-256 was asked for, nothing
  // would remain, so the command fails.
  if (want256 && !password_is_plain(password)) {
    // Without SASLprep only printable ASCII passwords are the same before and after preparation.
    if (!want1) throw CommandError(kBadValue, "SCRAM-SHA-256 passwords must be printable ASCII on this server");
    want256 = false;
  }
  if (want1) creds.push_back(derive_credential("SCRAM-SHA-1", user, password, 10000));
  if (want256) creds.push_back(derive_credential("SCRAM-SHA-256", user, password, 15000));
  std::string doc = make_user_doc(db, user, Doc(role_doc), creds);
  // Opened after the checks and the deliberately slow key derivation, so that the transaction does
  // not span that work.
  WriteTxn t(_storage);
  if (!t.put_user(db, user, Doc(doc), true)) {
    throw CommandError(kLocation51003, "User \"" + user + "@" + db + "\" already exists");
  }
  t.commit();
  server_log().info("created user " + user + "@" + db);
  return ok_reply();
}

std::string Commands::users_info(Session&, Doc cmd, const std::string& db) {
  Element arg = cmd.first();
  bool show_credentials = bool_arg(cmd, "showCredentials");
  std::vector<std::pair<std::string, std::string>> wanted;  // empty: all of db
  // A plain string names a user in the command's database, while a document carries its own db and
  // can point to another one.
  auto add = [&](const Element& e) {
    if (e.type == BsonType::String) {
      wanted.emplace_back(db, std::string(e.str()));
    } else if (e.type == BsonType::Document) {
      wanted.emplace_back(std::string(e.doc().get("db").str()), std::string(e.doc().get("user").str()));
    } else {
      throw CommandError(kBadValue, "User name must be a string or a document");
    }
  };
  // A number, as in {usersInfo: 1}, asks for the whole database. This flag decides it, not an
  // empty wanted list: {usersInfo: []} returns no users.
  bool all = arg.is_number();
  if (arg.type == BsonType::Array) {
    for (const Element& e : arg.doc()) add(e);
  } else if (!all) {
    add(arg);
  }
  std::vector<std::string> docs;
  if (all) {
    docs = _storage.users(db);
  } else {
    for (const auto& [d, u] : wanted) {
      std::string doc = _storage.find_user(d, u);
      // Unknown users are skipped, so asking for one gives an empty list and not an error.
      if (!doc.empty()) docs.push_back(std::move(doc));
    }
  }
  Builder b;
  b.open_array("users");
  char tmp[24];
  for (size_t i = 0; i < docs.size(); ++i) {
    Doc u(docs[i]);
    b.open_doc(array_key(i, tmp));
    for (const char* k : {"_id", "userId", "user", "db", "roles"}) {
      if (Element e = u.get(k)) b.append_element(e);
    }
    // Stored credentials are returned only when showCredentials asks for them; the mechanism names
    // below are listed either way.
    if (show_credentials) b.append_element(u.get("credentials"));
    b.open_array("mechanisms");
    size_t n = 0;
    char t2[24];
    // The keys of the credentials document are the mechanism names.
    for (const Element& m : u.get("credentials").doc()) b.append_string(array_key(n++, t2), m.key);
    b.close();
    b.close();
  }
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

// The lookup and the removal are one call inside the transaction; if the user is not there, the
// throw comes before the commit.
std::string Commands::drop_user(Session&, Doc cmd, const std::string& db) {
  Element name = cmd.first();
  if (name.type != BsonType::String) throw CommandError(kBadValue, "User name must be a string");
  WriteTxn t(_storage);
  if (!t.drop_user(db, std::string(name.str()))) {
    throw CommandError(kUserNotFound, "User '" + std::string(name.str()) + "@" + db + "' not found");
  }
  t.commit();
  return ok_reply();
}

// ---- cursors ----

std::string Commands::cursor_reply(std::shared_ptr<Cursor> c, Conn* conn, int64_t batch, bool first,
                                   bool single_batch) {
  // Fills one batch until the requested number, the byte limit or the end of the results is
  // reached, then decides whether the cursor stays open. A batch of 0 or less means no limit on
  // the number, so callers that want an empty first batch must handle it themselves. conn is null
  // for cursors whose documents are already in memory.
  Builder b;
  b.open_doc("cursor");
  b.open_array(first ? "firstBatch" : "nextBatch");
  size_t bytes = 0;
  int64_t n = 0;
  std::string doc;
  char tmp[24];
  while (batch <= 0 || n < batch) {
    if (!c->has_more(conn)) break;
    c->next(conn, doc);
    // The first document is accepted whatever its size. One of 16750000 bytes is a legal document
    // but exceeds the 16711680 limit by itself; without the n > 0 test it would be put back on
    // every getMore and the cursor would never advance.
    if (n > 0 && bytes + doc.size() > kMaxBatchBytes) {
      c->unread(std::move(doc));  // too big for this reply: it starts the next batch
      break;
    }
    bytes += doc.size();
    b.append_doc(array_key(static_cast<size_t>(n++), tmp), Doc(doc));
  }
  // Asked after unread, so that a document put back counts as more, and before suspend, while conn
  // is still in use.
  bool more = !single_batch && c->has_more(conn);
  // The connection belongs to the caller's transaction, which ends with this command, so the
  // cursor has to let go of it before another command can pick it up.
  c->suspend();
  b.close();
  int64_t id = 0;
  if (more) {
    // A new cursor gets its id on being added. A continued one was removed by take in get_more and
    // returns under the id the client already knows. A finished cursor is not stored, and id 0
    // tells the client to stop asking.
    if (first) {
      id = _cursors.add(c);
    } else {
      id = c->id;
      _cursors.put_back(c);
    }
  }
  b.append_int64("id", id);
  b.append_string("ns", c->ns);
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::find(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::string filter = doc_arg(cmd, "filter");
  std::string sort = doc_arg(cmd, "sort");
  std::string projection = doc_arg(cmd, "projection");
  int64_t skip = number_arg(cmd, "skip", 0);
  int64_t limit = number_arg(cmd, "limit", 0);
  int64_t batch = number_arg(cmd, "batchSize", 101);
  bool single = bool_arg(cmd, "singleBatch");
  // Both range checks come before the sign of limit is interpreted, since only limit gives a
  // meaning to negative values.
  if (skip < 0) throw CommandError(kBadValue, "skip value must be non-negative, but received: " + std::to_string(skip));
  if (batch < 0)
    throw CommandError(kBadValue, "batchSize value must be non-negative, but received: " + std::to_string(batch));
  if (limit < 0) {
    // A negative limit asks for one batch of that many documents.
    limit = -limit;
    single = true;
  }
  // Applies only when the client sent no batchSize. A limit of 20 turns the default batch of 101
  // into 20, while a limit of 500 keeps 101 and leaves the rest to getMore.
  if (limit > 0 && (batch == 0 || batch > limit) && cmd.get("batchSize").eoo()) batch = std::min<int64_t>(limit, 101);
  ReadTxn t(_storage);
  auto c = std::make_shared<Cursor>();
  c->ns = ns_of(db, coll);
  c->query = std::make_unique<QueryExec>(t.catalog()->find(c->ns), filter, sort, skip, limit);
  // An empty projection selects whole documents, so none is created and the cursor has no
  // projection step to run.
  if (!Doc(projection).empty()) c->projection = std::make_unique<Projection>(Doc(projection));
  if (batch == 0) {
    // An empty first batch still opens the cursor.
    Builder b;
    b.open_doc("cursor").open_array("firstBatch").close();
    // The table is left alone when the query already knows that it has no results; id 0 then
    // closes the cursor for the client.
    int64_t id = c->query->exhausted() ? 0 : _cursors.add(c);
    b.append_int64("id", id).append_string("ns", c->ns).close();
    b.append_double("ok", 1.0);
    return b.finish();
  }
  return cursor_reply(c, &t.conn(), batch, true, single);
}

std::string Commands::get_more(Session&, Doc cmd, const std::string& db) {
  Element id_el = cmd.first();
  if (!id_el.is_number()) throw CommandError(kTypeMismatch, "getMore cursor id must be a number");
  int64_t id = id_el.as_int64();
  Element coll = cmd.get("collection");
  if (coll.type != BsonType::String) throw CommandError(kTypeMismatch, "getMore needs a collection name");
  // Read before the cursor is taken, so a malformed batchSize fails while the cursor is still in
  // the table.
  int64_t batch = number_arg(cmd, "batchSize", 0);
  // Takes the cursor out of the table, so a second getMore with the same id cannot run it at the
  // same time. From here on it has to be put back or is gone.
  auto c = _cursors.take(id);
  if (!c) throw CommandError(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  std::string ns = ns_of(db, std::string(coll.str()));
  if (ns != c->ns) {
    // The cursor itself is fine and may still be continued under its right namespace, so it goes
    // back before the error is raised.
    _cursors.put_back(c);
    throw CommandError(kUnauthorized, "Requested getMore on namespace '" + ns +
                                          "', but cursor belongs to a different "
                                          "namespace " +
                                          c->ns);
  }
  if (batch <= 0) batch = c->default_batch;
  // Each getMore reads in a transaction of its own; none is held open between batches.
  ReadTxn t(_storage);
  return cursor_reply(c, &t.conn(), batch, false, false);
}

std::string Commands::kill_cursors(Session&, Doc cmd, const std::string&) {
  Element ids = cmd.get("cursors");
  if (ids.type != BsonType::Array) throw CommandError(kBadValue, "killCursors needs a cursors array");
  Builder killed, missing;
  size_t nk = 0, nm = 0;
  char tmp[24];
  // Ids are handled one by one and an unknown id is no error. For [5, 9] with only 5 open,
  // cursorsKilled is [5] and cursorsNotFound is [9].
  for (const Element& e : ids.doc()) {
    int64_t id = e.as_int64();
    if (_cursors.kill(id)) {
      killed.append_int64(array_key(nk++, tmp), id);
    } else {
      missing.append_int64(array_key(nm++, tmp), id);
    }
  }
  Builder b;
  b.append_array("cursorsKilled", Doc(killed.finish()));
  b.append_array("cursorsNotFound", Doc(missing.finish()));
  b.open_array("cursorsAlive").close();
  b.open_array("cursorsUnknown").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

// ---- reads ----

std::string Commands::count(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::string query = doc_arg(cmd, "query");
  int64_t skip = number_arg(cmd, "skip", 0);
  int64_t limit = number_arg(cmd, "limit", 0);
  if (skip < 0) throw CommandError(kBadValue, "skip value is negative in count query");
  // The sign carries no meaning for a count: -5 counts up to 5 documents, just like 5.
  if (limit < 0) limit = -limit;
  ReadTxn t(_storage);
  int64_t n = count_matching(t.conn(), t.catalog()->find(ns_of(db, coll)), Doc(query), skip, limit);
  Builder b;
  append_count(b, "n", n);
  b.append_double("ok", 1.0);
  return b.finish();
}

namespace {

// The pipeline drivers send for a document count: [{$match: filter}, ({$skip: n}), ({$limit: n}),
// {$group: {_id: <constant>, <field>: {$sum: 1}}}]. Answered from the indexes like the count command.
struct CountPipeline {
  // The filter, id and field refer to bytes of the command, so this value must not outlive it.
  Doc filter;
  int64_t skip = 0;
  int64_t limit = 0;
  Element id;
  std::string_view field;
};

// Recognizes the pipeline by shape and returns nullopt for anything else, including malformed
// stages. The caller then runs the general pipeline, so a refusal costs speed and not correctness;
// when in doubt, refuse.
std::optional<CountPipeline> as_count_pipeline(Doc stages) {
  std::vector<Element> list;
  for (const Element& e : stages) list.push_back(e);
  if (list.size() < 2 || list.size() > 4) return std::nullopt;
  CountPipeline p;
  // Returns the stage's argument if the stage has exactly one field with this name, otherwise an
  // empty element that fails the callers' type tests.
  auto stage = [](const Element& e, std::string_view name) -> Element {
    if (e.type != BsonType::Document || e.doc().count() != 1) return Element{};
    Element inner = e.doc().first();
    return inner.key == name ? inner : Element{};
  };
  Element match = stage(list.front(), "$match");
  if (match.type != BsonType::Document) return std::nullopt;
  p.filter = match.doc();
  // Visits the stages between the first and the last, so a two-stage pipeline skips the loop.
  for (size_t i = 1; i + 1 < list.size(); ++i) {
    // A skip is accepted only while no limit has been set, because the order changes the result.
    // With 12 matches, skip 10 then limit 5 counts 2, but limit 5 then skip 10 counts 0; the
    // second form goes to the general pipeline.
    if (Element sk = stage(list[i], "$skip"); sk && sk.is_number() && p.limit == 0 && p.skip == 0) {
      p.skip = sk.as_int64();
    } else if (Element li = stage(list[i], "$limit"); li && li.is_number() && p.limit == 0) {
      p.limit = li.as_int64();
    } else {
      return std::nullopt;
    }
  }
  if (p.skip < 0 || p.limit < 0) return std::nullopt;
  Element group = stage(list.back(), "$group");
  // Exactly two fields: the _id and one counter. The loop below depends on this to leave a single
  // name in p.field.
  if (group.type != BsonType::Document || group.doc().count() != 2) return std::nullopt;
  Element id = group.doc().get("_id");
  // A constant _id only: a field path or an expression would group by value.
  if (!id || id.is_doc_or_array() || (id.type == BsonType::String && !id.str().empty() && id.str()[0] == '$'))
    return std::nullopt;
  p.id = id;
  for (const Element& e : group.doc()) {
    if (e.key == "_id") continue;
    if (e.type != BsonType::Document || e.doc().count() != 1) return std::nullopt;
    Element sum = e.doc().first();
    // Compared as a double so that 1 matches in any numeric type. Another constant, such as 2,
    // would be a sum and not a count.
    if (sum.key != "$sum" || !sum.is_number() || sum.as_double() != 1.0) return std::nullopt;
    p.field = e.key;
  }
  return p;
}

}  // namespace

std::string Commands::aggregate(Session&, Doc cmd, const std::string& db) {
  // Tested ahead of collection_arg so that a database-level aggregate, whose first value is a
  // number, gets a message of its own.
  Element first = cmd.first();
  if (first.type != BsonType::String) {
    throw CommandError(kInvalidNamespace, "aggregate without a collection is not supported");
  }
  std::string coll = collection_arg(cmd);
  Element pipeline = cmd.get("pipeline");
  if (pipeline.type != BsonType::Array) {
    throw CommandError(kTypeMismatch, "'pipeline' option must be specified as an array");
  }
  Element cursor = cmd.get("cursor");
  if (cursor.type != BsonType::Document) {
    throw CommandError(kFailedToParse,
                       "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  int64_t batch = number_arg(cursor.doc(), "batchSize", 101);
  if (batch < 0) throw CommandError(kBadValue, "batchSize must be non-negative");
  ReadTxn t(_storage);
  // The shortcut produces its whole result at once, so it is not used when batchSize 0 asks for a
  // cursor with an empty first batch.
  if (auto count = as_count_pipeline(pipeline.doc()); count && batch > 0) {
    int64_t n = count_matching(t.conn(), t.catalog()->find(ns_of(db, coll)), count->filter, count->skip, count->limit);
    Builder b;
    b.open_doc("cursor").open_array("firstBatch");
    // Grouping no documents produces no group, so a count of zero is an empty batch and not a
    // document containing 0.
    if (n > 0) {
      // The constant _id is returned as the client sent it, and the count goes under the field
      // name the client chose.
      b.open_doc("0").append_element("_id", count->id);
      if (n <= INT32_MAX)
        b.append_int32(count->field, static_cast<int32_t>(n));
      else
        b.append_int64(count->field, n);
      b.close();
    }
    b.close().append_int64("id", 0).append_string("ns", ns_of(db, coll)).close();
    b.append_double("ok", 1.0);
    return b.finish();
  }
  auto c = std::make_shared<Cursor>();
  c->ns = ns_of(db, coll);
  c->pipeline = std::make_unique<Pipeline>(t.catalog()->find(c->ns), pipeline.doc());
  if (batch == 0) {
    Builder b;
    b.open_doc("cursor").open_array("firstBatch").close();
    int64_t id = _cursors.add(c);
    b.append_int64("id", id).append_string("ns", c->ns).close();
    b.append_double("ok", 1.0);
    return b.finish();
  }
  return cursor_reply(c, &t.conn(), batch, true, false);
}

// ---- writes ----

std::string Commands::insert(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> docs = array_items(s, cmd, "documents");
  // A missing ordered field means true: the batch stops at the first failing item. The other two
  // write commands follow the same rule.
  bool ordered = cmd.get("ordered").eoo() || cmd.get("ordered").truthy();
  Builder errors;
  size_t nerrors = 0;
  int64_t n = 0;
  {
    WriteTxn t(_storage);
    // The collection is created before the first document is tried, so it exists after the commit
    // even if each document was refused.
    auto c = t.collection(db, coll, true);
    size_t i = 0;
    for (const Element& e : docs) {
      // Taken before the try block, so the index is right whether the item succeeds or fails.
      size_t index = i++;
      try {
        if (e.type != BsonType::Document) throw CommandError(kTypeMismatch, "documents to insert must be objects");
        if (e.size > static_cast<size_t>(kMaxBsonSize)) {
          throw CommandError(
              10334, "object to insert too large. size in bytes: " + std::to_string(e.size) + ", max size: 16777216");
        }
        std::string doc = prepare_for_insert(e.doc());
        t.insert(*c, Doc(doc));
        // Counted only after the insert returned, so a refused document is not included.
        ++n;
      } catch (...) {
        record_write_error(errors, nerrors, index);
        if (ordered) break;
      }
    }
    // One commit covers the batch, including the items that succeeded before an error. If the
    // second of three documents fails, an ordered insert reports n 1 and commits the first; an
    // unordered one reports n 2 and commits the first and third.
    t.commit(wants_journal(cmd));
  }
  Builder b;
  append_count(b, "n", n);
  if (nerrors > 0) b.append_array("writeErrors", Doc(errors.finish()));
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::update(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> updates = array_items(s, cmd, "updates");
  bool ordered = cmd.get("ordered").eoo() || cmd.get("ordered").truthy();
  Builder errors, upserted;
  size_t nerrors = 0, nupserted = 0;
  int64_t n = 0, modified = 0;
  char tmp[24];
  {
    WriteTxn t(_storage);
    size_t i = 0;
    for (const Element& st : updates) {
      // Names the statement, not a document: a multi update gets one index however many documents
      // it touches.
      size_t index = i++;
      try {
        if (st.type != BsonType::Document) throw CommandError(kTypeMismatch, "update statements must be objects");
        Doc spec = st.doc();
        Element q = spec.get("q"), u = spec.get("u");
        if (q.type != BsonType::Document)
          throw CommandError(kTypeMismatch, "BSON field 'update.updates.q' is missing or not an object");
        if (u.type == BsonType::Array) throw CommandError(kBadValue, "pipeline-style updates are not supported");
        if (u.type != BsonType::Document)
          throw CommandError(kTypeMismatch, "BSON field 'update.updates.u' is missing or not an object");
        bool upsert = spec.get("upsert").truthy();
        bool multi = spec.get("multi").truthy();
        // The filter and the update are both parsed before storage is touched, so a malformed one
        // is reported even if the collection does not exist.
        Matcher m(q.doc());
        Update up(u.doc());
        if (up.is_replacement() && multi) {
          throw CommandError(kFailedToParse, "multi update is not supported for replacement-style update");
        }
        // Creates the collection only for an upsert. A plain update of a missing collection gets
        // null here and matches nothing.
        auto c = t.collection(db, coll, upsert);
        int64_t matched = 0;
        if (c) {
          // Matches are copied out and the query is closed before anything is changed. Writing
          // while scanning could move a document ahead in the index being read, and {$inc: {a: 1}}
          // might then meet it again.
          std::vector<std::pair<int64_t, std::string>> hits;
          {
            // A limit of 0 returns each match; 1 stops after the first when multi is not set.
            QueryExec qe(c, std::string(q.doc().bytes()), Builder().finish(), 0, multi ? 0 : 1);
            Doc d;
            int64_t id;
            while (qe.next(t.conn(), &d, &id)) hits.emplace_back(id, std::string(d.bytes()));
          }
          for (const auto& [id, old] : hits) {
            std::string fresh = up.apply(Doc(old));
            ++matched;
            // A document whose bytes do not change is matched but not written. Setting x to 5
            // where it is already 5 gives n 1 and nModified 0.
            if (fresh == old) continue;
            t.update(*c, id, Doc(old), Doc(fresh));
            ++modified;
          }
        }
        n += matched;
        // Upserting is decided per statement, after the search. The new document counts in n but
        // not in nModified.
        if (matched == 0 && upsert) {
          std::string doc = up.upsert_doc(m);
          c = t.collection(db, coll, true);
          t.insert(*c, Doc(doc));
          ++n;
          // As with write errors, the array key counts entries while index names the statement
          // that caused the insert.
          upserted.open_doc(array_key(nupserted++, tmp));
          upserted.append_int32("index", static_cast<int32_t>(index));
          upserted.append_element("_id", Doc(doc).get("_id"));
          upserted.close();
        }
      } catch (...) {
        record_write_error(errors, nerrors, index);
        if (ordered) break;
      }
    }
    t.commit(wants_journal(cmd));
  }
  Builder b;
  append_count(b, "n", n);
  append_count(b, "nModified", modified);
  if (nupserted > 0) b.append_array("upserted", Doc(upserted.finish()));
  if (nerrors > 0) b.append_array("writeErrors", Doc(errors.finish()));
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::remove(Session& s, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  std::vector<Element> deletes = array_items(s, cmd, "deletes");
  bool ordered = cmd.get("ordered").eoo() || cmd.get("ordered").truthy();
  Builder errors;
  size_t nerrors = 0;
  int64_t n = 0;
  {
    WriteTxn t(_storage);
    size_t i = 0;
    for (const Element& st : deletes) {
      size_t index = i++;
      try {
        if (st.type != BsonType::Document) throw CommandError(kTypeMismatch, "delete statements must be objects");
        Element q = st.doc().get("q");
        if (q.type != BsonType::Document)
          throw CommandError(kTypeMismatch, "BSON field 'delete.deletes.q' is missing or not an object");
        // The limit is mandatory: 0 removes each match and 1 only the first. A missing value fails
        // the number test, so a forgotten limit cannot empty a collection.
        Element lim = st.doc().get("limit");
        int64_t limit = lim.as_int64();
        if (!lim.is_number() || (limit != 0 && limit != 1)) {
          throw CommandError(kFailedToParse,
                             "The limit field in delete objects must be 0 or 1. Got " + to_display(lim));
        }
        auto c = t.collection(db, coll, false);
        if (!c) {
          Matcher check(q.doc());  // a malformed filter is still an error
          // Moves on to the next statement; index was advanced before the try block, so the
          // numbering stays right.
          continue;
        }
        // Collected in full before the first removal, so the scan does not run over entries that
        // are being deleted.
        std::vector<std::pair<int64_t, std::string>> hits;
        {
          QueryExec qe(c, std::string(q.doc().bytes()), Builder().finish(), 0, limit);
          Doc d;
          int64_t id;
          while (qe.next(t.conn(), &d, &id)) hits.emplace_back(id, std::string(d.bytes()));
        }
        for (const auto& [id, old] : hits) {
          t.remove(*c, id, Doc(old));
          ++n;
        }
      } catch (const CommandError& ce) {
        if (ce.code() == kInterruptedAtShutdown) throw;
        append_write_error(errors, nerrors, index, ce.code(), ce.what(), nullptr);
        if (ordered) break;
      }
    }
    t.commit(wants_journal(cmd));
  }
  Builder b;
  append_count(b, "n", n);
  if (nerrors > 0) b.append_array("writeErrors", Doc(errors.finish()));
  b.append_double("ok", 1.0);
  return b.finish();
}

// ---- indexes and collections ----

namespace {

// Joins each field and its direction with underscores: {a: 1, b: -1} becomes "a_1_b_-1". Whole
// numbers are printed without decimals, so 1 and 1.0 give the same name, while 1.5 appears as
// "1.500000".
std::string default_index_name(Doc key) {
  std::string name;
  for (const Element& e : key) {
    if (!name.empty()) name += "_";
    name += std::string(e.key) + "_";
    if (e.is_number()) {
      double d = e.as_double();
      name += d == std::floor(d) ? std::to_string(static_cast<int64_t>(d)) : std::to_string(d);
    } else {
      name += std::string(e.str());
    }
  }
  return name;
}

// Checks a client's index description and rebuilds it with the fields in a fixed order. Options
// that are not handled here are dropped without an error.
std::string index_spec(Doc given) {
  Element key = given.get("key");
  if (key.type != BsonType::Document || key.doc().empty()) {
    throw CommandError(kFailedToParse, "The 'key' field is a required property of an index specification");
  }
  for (const Element& f : key.doc()) {
    if (f.key.empty()) throw CommandError(67, "Index keys cannot be empty.");
    if (f.type == BsonType::String)
      throw CommandError(67, "Index type '" + std::string(f.str()) + "' is not supported");
    // The sign of the number gives the sort direction, and neither zero nor NaN has one.
    if (!f.is_number() || f.as_double() == 0 || std::isnan(f.as_double())) {
      throw CommandError(67, "Values in the index key pattern can only be positive or negative numbers");
    }
  }
  Element name = given.get("name");
  if (name && name.type != BsonType::String) throw CommandError(kTypeMismatch, "The index name must be a string");
  Builder b;
  b.append_int32("v", 2);
  b.append_doc("key", key.doc());
  b.append_string("name", name ? std::string(name.str()) : default_index_name(key.doc()));
  // Stored only when true, so {unique: false} and a missing unique produce the same specification.
  if (given.get("unique").truthy()) b.append_bool("unique", true);
  for (const char* opt : {"sparse", "expireAfterSeconds"}) {
    if (Element e = given.get(opt)) b.append_element(e);
  }
  return b.finish();
}

}  // namespace

std::string Commands::create_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  Element indexes = cmd.get("indexes");
  if (indexes.type != BsonType::Array || indexes.doc().empty()) {
    throw CommandError(kBadValue, "Must specify at least one index to create");
  }
  // Each specification is checked before the transaction opens, so one bad entry rejects the
  // command before any index is built.
  std::vector<std::string> specs;
  for (const Element& e : indexes.doc()) {
    if (e.type != BsonType::Document) throw CommandError(kTypeMismatch, "index specifications must be objects");
    specs.push_back(index_spec(e.doc()));
  }
  WriteTxn t(_storage);
  // Has to be asked before the next line creates the collection, or the reply could not tell
  // whether it was there already.
  bool existed = t.collection(db, coll, false) != nullptr;
  auto c = t.collection(db, coll, true);
  size_t before = c->indexes.size();
  bool created_any = false;
  for (const auto& spec : specs) {
    // The call stands to the left of || on purpose: the other way round, the first created index
    // would short-circuit the expression and the rest would not be created. The collection is
    // looked up afresh each time, so nothing relies on c reflecting indexes added since it was
    // fetched.
    created_any = t.create_index(*t.collection(db, coll, false), Doc(spec)) || created_any;
  }
  size_t after = t.collection(db, coll, false)->indexes.size();
  t.commit();
  Builder b;
  b.append_int32("numIndexesBefore", static_cast<int32_t>(before));
  b.append_int32("numIndexesAfter", static_cast<int32_t>(after));
  b.append_bool("createdCollectionAutomatically", !existed);
  if (!created_any) b.append_string("note", "all indexes already exist");
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::list_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  auto c = _storage.catalog()->find(ns_of(db, coll));
  if (!c) throw CommandError(kNamespaceNotFound, "ns does not exist: " + ns_of(db, coll));
  auto cur = std::make_shared<Cursor>();
  cur->ns = ns_of(db, coll);
  // The specifications are copied into the cursor, so later batches show the indexes as they were
  // at this moment. This also lets cursor_reply work without a connection.
  for (const auto& i : c->indexes) cur->fixed.push_back(i->spec);
  int64_t batch = number_arg(cmd.get("cursor").doc(), "batchSize", 101);
  return cursor_reply(cur, nullptr, batch, true, false);
}

std::string Commands::drop_indexes(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  Element which = cmd.get("index");
  WriteTxn t(_storage);
  auto c = t.collection(db, coll, false);
  if (!c) throw CommandError(kNamespaceNotFound, "ns not found " + ns_of(db, coll));
  // Counted before anything is dropped, and the _id index is included.
  size_t was = c->indexes.size();
  std::vector<std::string> names;
  if (which.type == BsonType::String && which.str() == "*") {
    for (const auto& i : c->indexes) {
      // The wildcard keeps the _id index, so a collection with three indexes is left with one.
      if (i->name != "_id_") names.push_back(i->name);
    }
  } else if (which.type == BsonType::String) {
    names.emplace_back(which.str());
  } else if (which.type == BsonType::Array) {
    for (const Element& e : which.doc()) names.emplace_back(e.str());
  } else if (which.type == BsonType::Document) {
    std::string found;
    for (const auto& i : c->indexes) {
      // Keys are compared byte by byte, so field order and number type both matter: {a: 1} stored
      // as int32 is not found by {a: 1.0} sent as a double.
      if (Doc(i->key).bytes() == which.doc().bytes()) found = i->name;
    }
    if (found.empty()) throw CommandError(kIndexNotFound, "can't find index with key: " + to_display(which.doc()));
    names.push_back(found);
  } else {
    throw CommandError(kTypeMismatch, "dropIndexes needs an index name, key pattern or \"*\"");
  }
  // The names were gathered first, so no index list is being walked while indexes are removed. An
  // exception part way comes before the commit.
  for (const auto& name : names) t.drop_index(*t.collection(db, coll, false), name);
  t.commit();
  Builder b;
  b.append_int32("nIndexesWas", static_cast<int32_t>(was));
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::list_collections(Session&, Doc cmd, const std::string& db) {
  std::string filter = doc_arg(cmd, "filter");
  // The braces are needed: with parentheses C++ would read this line as the declaration of a
  // function.
  Matcher m{Doc(filter)};
  bool name_only = bool_arg(cmd, "nameOnly");
  auto cat = _storage.catalog();
  auto cur = std::make_shared<Cursor>();
  // Not a real collection but the name a client has to send back: get_more compares it, so the
  // collection there must be "$cmd.listCollections".
  cur->ns = db + ".$cmd.listCollections";
  for (const auto& [ns, c] : cat->collections) {
    if (c->db != db) continue;
    Builder b;
    b.append_string("name", c->name);
    b.append_string("type", "collection");
    if (!name_only) {
      b.open_doc("options").close();
      b.open_doc("info").append_bool("readOnly", false).close();
      // Relies on a collection having at least one index, with the _id index in first place.
      b.append_doc("idIndex", Doc(c->indexes.front()->spec));
    }
    std::string d = b.finish();
    // The filter is applied to the document as it will be returned. With nameOnly it therefore
    // sees just name and type, and a condition on info has no such field to test.
    if (m.matches(Doc(d))) cur->fixed.push_back(std::move(d));
  }
  int64_t batch = number_arg(cmd.get("cursor").doc(), "batchSize", 101);
  return cursor_reply(cur, nullptr, batch, true, false);
}

std::string Commands::list_databases(Session&, Doc cmd, const std::string&) {
  auto cat = _storage.catalog();
  std::vector<std::string> dbs;
  for (const auto& [ns, c] : cat->collections) {
    // Databases are known only through their collections, so one without any is not listed. Each
    // name appears once, in the order it is first met.
    if (std::find(dbs.begin(), dbs.end(), c->db) == dbs.end()) dbs.push_back(c->db);
  }
  bool name_only = bool_arg(cmd, "nameOnly");
  Builder b;
  b.open_array("databases");
  char tmp[24];
  for (size_t i = 0; i < dbs.size(); ++i) {
    b.open_doc(array_key(i, tmp)).append_string("name", dbs[i]);
    // Sizes are not measured; the fields are present with fixed values because clients expect them
    // in the full form.
    if (!name_only) b.append_int64("sizeOnDisk", 0).append_bool("empty", false);
    b.close();
  }
  b.close();
  if (!name_only) b.append_int64("totalSize", 0);
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::create(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  WriteTxn t(_storage);
  // The check and the creation share one write transaction. Unlike insert, which uses an existing
  // collection silently, this command treats one as an error.
  if (t.collection(db, coll, false)) {
    throw CommandError(kNamespaceExists, "Collection " + ns_of(db, coll) + " already exists.");
  }
  t.collection(db, coll, true);
  t.commit();
  return ok_reply();
}

std::string Commands::drop(Session&, Doc cmd, const std::string& db) {
  std::string coll = collection_arg(cmd);
  WriteTxn t(_storage);
  auto c = t.collection(db, coll, false);
  if (!c) throw CommandError(kNamespaceNotFound, "ns not found");
  // Read before the drop, while the collection is still there to be counted.
  size_t was = c->indexes.size();
  t.drop_collection(*c);
  t.commit();
  Builder b;
  b.append_int32("nIndexesWas", static_cast<int32_t>(was));
  b.append_string("ns", ns_of(db, coll));
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::drop_database(Session&, Doc, const std::string& db) {
  WriteTxn t(_storage);
  // All collections go in one commit. A database with no collections leaves the loop empty, and
  // the command still succeeds.
  for (const auto& name : t.collection_names(db)) t.drop_collection(*t.collection(db, name, false));
  t.commit();
  Builder b;
  b.append_string("dropped", db);
  b.append_double("ok", 1.0);
  return b.finish();
}

}  // namespace tarnwick::dbserver
