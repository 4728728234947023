/*
 * Handles the server's side of SCRAM password logins and the credentials they are checked against.
 * derive_credential() turns a password into a salt and two keys, make_user_doc() stores them as
 * base64 in the user's document and user_credentials() reads them back. A ScramConversation takes
 * the client's first message in its constructor, then step() checks the proof and answers with the
 * server's signature. The exact text of both first messages is kept between the calls, because the
 * signatures cover it. Malformed messages, unknown users and wrong proofs end in the same error.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "errors.h"

namespace tarnwick::dbserver {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const EVP_MD* digest_for(const std::string& mechanism) {
  return mechanism == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256();
}

// The result is raw bytes, 20 for SHA-1 and 32 for SHA-256, and may hold zeros, so the string is
// built with its length.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Lower case matters: derive_credential() feeds this text to the key derivation, so capital
// letters would give other keys. The byte 0x5A becomes 5a.
std::string hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return s;
}

[[noreturn]] void auth_failed() {
  throw CommandError(kAuthenticationFailed, "Authentication failed.");
}

// Splits "a=1,b=2" into its attributes; false on a malformed list.
bool attributes(std::string_view msg, std::vector<std::pair<char, std::string_view>>* out) {
  size_t start = 0;
  // With <= an empty message or a trailing comma still yields an empty part, which the next check
  // refuses.
  while (start <= msg.size()) {
    size_t comma = msg.find(',', start);
    std::string_view part = msg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.size() < 2 || part[1] != '=') return false;
    out->emplace_back(part[0], part.substr(2));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string_view attribute(const std::vector<std::pair<char, std::string_view>>& attrs, char name) {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

// SCRAM user names escape ',' as =2C and '=' as =3D.
bool unescape_name(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out->push_back(in[i]);
      continue;
    }
    if (in.substr(i, 3) == "=2C") {
      out->push_back(',');
    } else if (in.substr(i, 3) == "=3D") {
      out->push_back('=');
    } else {
      return false;
    }
    // Together with the loop's ++i this passes the three characters of the escape: a=2Cb becomes
    // a,b.
    i += 2;
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap on inputs shorter than two bytes. Man
  // gives the 24 bits 0x4D616E and so TWFu.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two leftover bytes are padded to four characters: M becomes TQ== and Ma becomes TWE=.
  // With none left neither branch runs.
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out += "=";
  }
  return out;
}

bool base64_decode(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding is accepted at the third or fourth place of the last group. It shifts in zero
        // bits, so v is filled to 24 bits either way: TQ== gives 0x4D0000, of which one byte is
        // kept, M.
        if (i + 4 != in.size() || j < 2) return false;
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return false;
      int d = val(c);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out->push_back(static_cast<char>(v & 255));
  }
  return true;
}

// Printable ASCII, space included; an empty password passes. SASLprep leaves such text unchanged,
// and derive_credential() takes the password bytes as they come.
bool password_is_plain(const std::string& password) {
  for (unsigned char c : password) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

ScramCredential derive_credential(const std::string& mechanism, const std::string& user, const std::string& password,
                                  int iterations) {
  const EVP_MD* md = digest_for(mechanism);
  std::string secret = password;
  // MongoDB's SCRAM-SHA-1 uses the hex MD5 of user:mongo:password as its secret, so the keys are
  // tied to the user name. For SCRAM-SHA-256 the name plays no part.
  if (mechanism == "SCRAM-SHA-1") secret = hex(hash(EVP_md5(), user + ":mongo:" + password));
  ScramCredential c;
  c.mechanism = mechanism;
  c.iterations = iterations;
  c.salt = random_bytes(mechanism == "SCRAM-SHA-1" ? 16 : 28);
  std::string salted(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()), iterations,
                    md, static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
  std::string client_key = hmac(md, salted, "Client Key");
  // The client key itself is not kept: step() recovers it from a proof and compares its hash with
  // this one.
  c.stored_key = hash(md, client_key);
  c.server_key = hmac(md, salted, "Server Key");
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return c;
}

std::string make_user_doc(const std::string& db, const std::string& user, Doc roles,
                          const std::vector<ScramCredential>& creds) {
  Builder b;
  b.append_string("_id", db + "." + user);
  // Random on each call, so building the document again for the same user changes it.
  b.append_binary("userId", 4, random_bytes(16));
  b.append_string("user", user);
  b.append_string("db", db);
  b.open_doc("credentials");
  for (const auto& c : creds) {
    b.open_doc(c.mechanism);
    b.append_int32("iterationCount", c.iterations);
    b.append_string("salt", base64_encode(c.salt));
    b.append_string("storedKey", base64_encode(c.stored_key));
    b.append_string("serverKey", base64_encode(c.server_key));
    b.close();
  }
  b.close();
  b.append_array("roles", roles);
  return b.finish();
}

std::vector<ScramCredential> user_credentials(Doc user_doc) {
  std::vector<ScramCredential> out;
  for (const Element& m : user_doc.get("credentials").doc()) {
    ScramCredential c;
    c.mechanism = std::string(m.key);
    Doc d = m.doc();
    c.iterations = static_cast<int>(d.get("iterationCount").as_int64());
    if (!base64_decode(d.get("salt").str(), &c.salt) || !base64_decode(d.get("storedKey").str(), &c.stored_key) ||
        !base64_decode(d.get("serverKey").str(), &c.server_key)) {
      // One undecodable entry costs its own mechanism and leaves the others usable.
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

ScramConversation::ScramConversation(std::string mechanism, std::string db, std::string_view client_first,
                                     const std::function<std::string(const std::string&)>& find_user,
                                     bool skip_empty_exchange)
    : _mechanism(std::move(mechanism)), _db(std::move(db)), _skip_empty(skip_empty_exchange) {
  if (_mechanism != "SCRAM-SHA-1" && _mechanism != "SCRAM-SHA-256") {
    throw CommandError(kBadValue,
                       "Received authentication for mechanism " + _mechanism + " which is unknown or not enabled");
  }
  // gs2 header: channel binding flag ("n" or "y"; "p" is not supported), optional authzid, then the bare message.
  size_t c1 = client_first.find(',');
  size_t c2 = c1 == std::string_view::npos ? c1 : client_first.find(',', c1 + 1);
  if (c2 == std::string_view::npos) auth_failed();
  std::string_view flag = client_first.substr(0, c1);
  if (flag != "n" && flag != "y") auth_failed();
  // Both commas belong to the header: n,,n=bob,r=abc splits into n,, and n=bob,r=abc. step()
  // expects the header back in base64, here biws.
  _gs2 = std::string(client_first.substr(0, c2 + 1));
  _client_first_bare = std::string(client_first.substr(c2 + 1));
  std::vector<std::pair<char, std::string_view>> attrs;
  if (!attributes(_client_first_bare, &attrs) || attrs.size() < 2 || attrs[0].first != 'n' || attrs[1].first != 'r') {
    auth_failed();
  }
  if (!unescape_name(attrs[0].second, &_user) || _user.empty()) auth_failed();
  std::string_view cnonce = attrs[1].second;
  if (cnonce.empty()) auth_failed();
  std::string user_doc = find_user(_user);
  if (user_doc.empty()) auth_failed();
  bool found = false;
  for (auto& c : user_credentials(Doc(user_doc))) {
    if (c.mechanism == _mechanism) {
      _cred = std::move(c);
      found = true;
    }
  }
  if (!found) auth_failed();
  // The client's nonce comes first, then 32 base64 characters from 24 random bytes, which hold no
  // comma that could split the attribute.
  _nonce = std::string(cnonce) + base64_encode(random_bytes(24));
  _server_first = "r=" + _nonce + ",s=" + base64_encode(_cred.salt) + ",i=" + std::to_string(_cred.iterations);
  uint32_t r;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  _id = static_cast<int32_t>(r % 1000000) + 1;
}

// _stage is 1 while the proof is awaited, 2 while the client's empty message is, and 3 once the
// conversation is over, after which further calls are refused. done is set when no further message
// is expected.
std::string ScramConversation::step(std::string_view payload, bool* done) {
  *done = false;
  if (_stage == 2) {
    // The client's empty message after the server's proof ends a conversation without skipEmptyExchange.
    if (!payload.empty()) auth_failed();
    _stage = 3;
    *done = true;
    return {};
  }
  if (_stage != 1) auth_failed();
  std::vector<std::pair<char, std::string_view>> attrs;
  if (!attributes(payload, &attrs) || attrs.size() < 3) auth_failed();
  std::string_view c = attribute(attrs, 'c');
  std::string_view r = attribute(attrs, 'r');
  std::string_view p = attribute(attrs, 'p');
  // The proof has to be last, as it covers all that precedes it. r must equal the whole joined
  // nonce, which ties the message to this conversation, and c must repeat the gs2 header of the
  // first message.
  if (attrs.back().first != 'p' || r != _nonce || c != base64_encode(_gs2)) auth_failed();
  std::string proof;
  if (!base64_decode(p, &proof)) auth_failed();
  // Cut from the payload rather than rebuilt, since the signature needs the very bytes the client
  // signed, extra attributes included.
  std::string without_proof(payload.substr(0, payload.rfind(",p=")));
  std::string auth_message = _client_first_bare + "," + _server_first + "," + without_proof;
  const EVP_MD* md = digest_for(_mechanism);
  std::string signature = hmac(md, _cred.stored_key, auth_message);
  if (proof.size() != signature.size()) auth_failed();
  std::string client_key(proof.size(), '\0');
  // The proof is the client key XOR the signature, so a second XOR gives the key back: 0x5A ^ 0x3C
  // = 0x66, and 0x66 ^ 0x3C = 0x5A.
  for (size_t i = 0; i < proof.size(); ++i) client_key[i] = static_cast<char>(proof[i] ^ signature[i]);
  std::string stored = hash(md, client_key);
  // CRYPTO_memcmp() takes the same time wherever the bytes differ. Lengths are compared first
  // because it reads stored.size() bytes from both.
  if (stored.size() != _cred.stored_key.size() ||
      CRYPTO_memcmp(stored.data(), _cred.stored_key.data(), stored.size()) != 0) {
    auth_failed();
  }
  // Set as soon as the proof holds, even if the client's empty message is still to come.
  _authenticated = true;
  // Made with the server key, so the client can check in turn that the server holds its
  // credential.
  std::string server_signature = hmac(md, _cred.server_key, auth_message);
  _stage = 2;
  if (_skip_empty) {
    _stage = 3;
    *done = true;
  }
  return "v=" + base64_encode(server_signature);
}

}  // namespace tarnwick::dbserver
