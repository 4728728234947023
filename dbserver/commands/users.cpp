/*
 * Creates, lists and drops users, which storage finds by database and user name. Creating one
 * checks all arguments and derives the SCRAM credentials before the write transaction opens, so
 * that this work does not hold it up. The stored document is built from the credentials and not
 * from the password. Creating and dropping commit only after storage has accepted the change; a
 * refusal throws and skips the commit.
 */
#include "commands/commands.h"

#include "commands/args.h"
#include "errors.h"
#include "log.h"

namespace tarnwick::dbserver {

std::string Commands::create_user(Session&, Doc cmd, const std::string& db) {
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
  // Roles are stored in one form, {role, db}. A bare string means the current database: "read"
  // sent to shop becomes {role: "read", db: "shop"}. A bad entry throws, and the half-built array
  // is simply dropped.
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
  // Both kinds of credential are made by default; a mechanisms array replaces that choice with the
  // ones it names.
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
  if (want256 && !password_is_plain(password)) {
    // Without SASLprep only printable ASCII passwords are the same before and after preparation.
    if (!want1) throw CommandError(kBadValue, "SCRAM-SHA-256 passwords must be printable ASCII on this server");
    want256 = false;
  }
  // The two mechanisms use different hashes, so each needs keys of its own from the same password.
  if (want1) creds.push_back(derive_credential("SCRAM-SHA-1", user, password, 10000));
  if (want256) creds.push_back(derive_credential("SCRAM-SHA-256", user, password, 15000));
  std::string doc = make_user_doc(db, user, Doc(role_doc), creds);
  WriteTxn t(_storage);
  // Storage reports a name already in use by returning false, and the existing user stays as it
  // is.
  if (!t.put_user(db, user, Doc(doc), true)) {
    throw CommandError(kUserExists, "User \"" + user + "@" + db + "\" already exists");
  }
  t.commit();
  server_log().info("created user " + user + "@" + db);
  return ok_reply();
}

std::string Commands::users_info(Session&, Doc cmd, const std::string& db) {
  Element arg = cmd.first();
  bool show_credentials = bool_arg(cmd, "showCredentials");
  std::vector<std::pair<std::string, std::string>> wanted;  // empty: all of db
  auto add = [&](const Element& e) {
    if (e.type == BsonType::String) {
      wanted.emplace_back(db, std::string(e.str()));
    } else if (e.type == BsonType::Document) {
      // A document names its own database, so this form can ask for users outside db.
      wanted.emplace_back(std::string(e.doc().get("db").str()), std::string(e.doc().get("user").str()));
    } else {
      throw CommandError(kBadValue, "User name must be a string or a document");
    }
  };
  // Only a number asks for all users of the database. An empty array asks for nobody and gives an
  // empty list.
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
      // Unknown users are not an error; the reply just has fewer entries.
      if (!doc.empty()) docs.push_back(std::move(doc));
    }
  }
  Builder b;
  b.open_array("users");
  char tmp[24];
  for (size_t i = 0; i < docs.size(); ++i) {
    Doc u(docs[i]);
    b.open_doc(array_key(i, tmp));
    // Fields are copied by name, so the credentials do not slip into the reply unless they were
    // asked for. Fields a user lacks are skipped.
    for (const char* k : {"_id", "userId", "user", "db", "roles"}) {
      if (Element e = u.get(k)) b.append_element(e);
    }
    if (show_credentials) b.append_element(u.get("credentials"));
    b.open_array("mechanisms");
    size_t n = 0;
    char t2[24];
    // The credentials document is keyed by mechanism, so its keys alone give this list and no key
    // material is copied.
    for (const Element& m : u.get("credentials").doc()) b.append_string(array_key(n++, t2), m.key);
    b.close();
    b.close();
  }
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::drop_user(Session&, Doc cmd, const std::string& db) {
  Element name = cmd.first();
  if (name.type != BsonType::String) throw CommandError(kBadValue, "User name must be a string");
  WriteTxn t(_storage);
  // False means there is no such user. The throw comes before the commit, so nothing changes.
  if (!t.drop_user(db, std::string(name.str()))) {
    throw CommandError(kUserNotFound, "User '" + std::string(name.str()) + "@" + db + "' not found");
  }
  t.commit();
  return ok_reply();
}

}  // namespace tarnwick::dbserver
