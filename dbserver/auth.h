// SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802 / 7677) against stored salted keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bson.h"

namespace tarnwick::dbserver {

std::string base64_encode(std::string_view in);
// False when in is not valid base64.
bool base64_decode(std::string_view in, std::string* out);

struct ScramCredential {
  std::string mechanism;  // "SCRAM-SHA-1" or "SCRAM-SHA-256"
  int iterations = 0;
  std::string salt, stored_key, server_key;  // raw bytes
};

// Derives the stored keys for a password with a fresh random salt. SCRAM-SHA-1 hashes the password as
// hex(MD5(user ":mongo:" password)) first, as the clients do. SCRAM-SHA-256 takes the password as given
// and therefore accepts only printable ASCII, which SASLprep leaves unchanged (see password_is_plain).
ScramCredential derive_credential(const std::string& mechanism, const std::string& user, const std::string& password,
                                  int iterations);
bool password_is_plain(const std::string& password);

// The user document stored for createUser, and reading credentials back from it.
std::string make_user_doc(const std::string& db, const std::string& user, Doc roles,
                          const std::vector<ScramCredential>& creds);
std::vector<ScramCredential> user_credentials(Doc user_doc);

// One authentication conversation of a connection.
class ScramConversation {
 public:
  // Starts from the client-first message; throws CommandError 18 when it is malformed or the user has
  // no credential for the mechanism. find_user returns the stored user document of a name, or "".
  ScramConversation(std::string mechanism, std::string db, std::string_view client_first,
                    const std::function<std::string(const std::string&)>& find_user, bool skip_empty_exchange);

  const std::string& server_first() const { return _server_first; }
  // Handles a saslContinue payload; returns the server's payload. Sets *done when the conversation ends
  // successfully. Throws CommandError 18 on a wrong proof or an out-of-order message.
  std::string step(std::string_view payload, bool* done);
  bool authenticated() const { return _authenticated; }
  const std::string& user() const { return _user; }
  const std::string& db() const { return _db; }
  int32_t id() const { return _id; }

 private:
  std::string _mechanism, _db, _user;
  ScramCredential _cred;
  std::string _client_first_bare, _server_first, _nonce, _gs2;
  bool _skip_empty = false;
  int _stage = 1;
  bool _authenticated = false;
  int32_t _id = 1;
};

}  // namespace tarnwick::dbserver
