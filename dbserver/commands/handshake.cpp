/*
 * Answers the opening messages of a connection and runs its SCRAM login. The hello reply states
 * the server's limits and may carry the first login step; otherwise sasl_start opens the
 * conversation, and sasl_continue steps it until it is done. The conversation in s.sasl is the
 * state they share: a session has at most one, a new start replaces it, and a failed step, a wrong
 * id or the end drops it. Only a conversation that ends authenticated adds a name to s.users.
 */
#include "commands/commands.h"

#include <algorithm>

#include "commands/args.h"
#include "errors.h"
#include "log.h"
#include "wire.h"

namespace tarnwick::dbserver {

std::string Commands::hello(Session& s, Doc cmd, const std::string& db) {
  Builder b;
  // One handler serves both command names; the first field of the reply follows the name the
  // client used.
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
    // Splits at the first dot, as a user name may hold dots itself: "admin.app.reader" is user
    // app.reader on admin. Without a dot, or for an unknown user, the field is left out and hello
    // still succeeds.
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
  if (spec.type == BsonType::Document) speculative_auth(s, spec.doc(), db, b);
  b.append_double("ok", 1.0);
  return b.finish();
}

// Runs sasl_start within hello and copies its reply into a sub-document. That is opened only after
// sasl_start has returned, so a refused login leaves no half-written field behind.
void Commands::speculative_auth(Session& s, Doc spec, const std::string& db, Builder& reply) {
  // A failed speculative attempt is simply left out; the client then authenticates normally.
  try {
    Element sdb = spec.get("db");
    // The user's database can differ from the one hello was sent to, so the spec may name it.
    std::string auth_db = sdb.type == BsonType::String ? std::string(sdb.str()) : db;
    std::string r = sasl_start(s, spec, auth_db);
    Doc d(r);
    reply.open_doc("speculativeAuthenticate");
    for (const Element& e : d) {
      // hello writes its own ok at the end of the outer reply.
      if (e.key != "ok") reply.append_element(e);
    }
    reply.close();
  } catch (const std::exception& e) {
    // Also drops an older conversation, which sasl_start leaves in place when it throws over a
    // missing mechanism.
    s.sasl.reset();
  }
}

// Call this before s.sasl is reset, because the conversation id is read from it.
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
  // The raw value of a BSON binary starts with a four-byte length and a subtype byte, so the
  // payload begins at offset 5.
  if (p.type == BsonType::Binary) return std::string(p.raw_value().substr(5));
  if (p.type == BsonType::String) return std::string(p.str());
  throw CommandError(kAuthenticationFailed, "Authentication failed.");
}
}  // namespace

std::string Commands::sasl_start(Session& s, Doc cmd, const std::string& db) {
  Element mech = cmd.get("mechanism");
  if (mech.type != BsonType::String) throw CommandError(kBadValue, "saslStart needs a mechanism");
  bool skip = cmd.get("options").doc().get("skipEmptyExchange").truthy();
  std::string payload = payload_arg(cmd);
  // The old conversation goes first, so a start that fails below leaves none to continue.
  s.sasl.reset();
  try {
    // The user name is inside the payload, so the conversation gets a lookup callback instead of a
    // user. The callback holds db by reference and is good only during this call.
    s.sasl = std::make_unique<ScramConversation>(
        std::string(mech.str()), db, payload, [&](const std::string& user) { return _storage.find_user(db, user); },
        skip);
  } catch (const CommandError& e) {
    server_log().warn("authentication failed for a client on " + db + " (" + s.peer + "): " + e.what());
    throw;
  }
  return sasl_reply(s, s.sasl->server_first(), false);
}

std::string Commands::sasl_continue(Session& s, Doc cmd, const std::string&) {
  if (!s.sasl) throw CommandError(kProtocolError, "No SASL session state found");
  Element id = cmd.get("conversationId");
  // The id may be left out. A wrong one ends the conversation, and the client has to start again.
  if (id && id.as_int64() != s.sasl->id()) {
    s.sasl.reset();
    throw CommandError(kProtocolError, "Mismatched conversation id");
  }
  bool done = false;
  std::string out;
  try {
    out = s.sasl->step(payload_arg(cmd), &done);
  } catch (const CommandError& e) {
    // The message reads the conversation, so it is logged before the reset.
    server_log().warn("authentication failed for user " + s.sasl->user() + " on " + s.sasl->db() + " (" + s.peer + ")");
    s.sasl.reset();
    throw;
  }
  // Built while the conversation still exists, since the reply carries its id.
  std::string reply = sasl_reply(s, out, done);
  if (done) {
    if (s.sasl->authenticated()) {
      std::string who = s.sasl->user() + "@" + s.sasl->db();
      // Logging in twice on one connection keeps a single entry.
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

std::string Commands::end_sessions(Session&, Doc, const std::string&) {
  return ok_reply();
}

}  // namespace tarnwick::dbserver
