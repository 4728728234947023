// Handshake, authentication and the wire protocol of bin/mongod, through libmongoc and hand-made messages.
#include <gtest/gtest.h>

#include <cstring>

#include "server_runner.h"

namespace tarnwick::dbserver::testing {
namespace {

// Exercises the server at two levels: raw connections send hand-built messages and check the bytes
// and BSON types that come back, and driver clients check logins and command error codes. Two
// fixtures each start one server for their whole suite, AuthServer with a stored user and
// authentication on, PlainServer without either. Raw replies go through reply_doc, which returns
// an empty document for what it can't read, so a later field check fails. Data outlives a single
// test within a suite, so the tests write to collections of their own or remove what they add.
constexpr const char* kPassword = "Pa55-word:with,odd=chars";

// A data directory provisioned the way the application does it: started without --auth, the user
// created, stopped, then started with --auth.
class AuthServer : public ::testing::Test {
 protected:
  // Runs once for the suite. The same ServerRunner is stopped and started again, so the second run
  // finds the user that the first one stored.
  static void SetUpTestSuite() {
    server = new ServerRunner();
    ASSERT_TRUE(server->start(false)) << server->stderr_text();
    {
      Client c = connect(server->uri());
      // The password is pasted into JSON text as it stands, so it must not contain a quote or a
      // backslash.
      std::string cmd = std::string(R"({"createUser": "zsxq", "pwd": ")") + kPassword +
                        R"(", "roles": [{"role": "readWrite", "db": "zsxq"}]})";
      ASSERT_EQ(command_code(c.get(), "zsxq", cmd), 0);
    }
    ASSERT_EQ(server->stop(), 0);
    ASSERT_TRUE(server->start(true)) << server->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Static because the suite-level setup and teardown are static and the tests share the one
  // server.
  static ServerRunner* server;
};
ServerRunner* AuthServer::server = nullptr;

// Reads the one document of an OP_REPLY or OP_MSG reply.
Bson reply_doc(const std::string& msg, int32_t* response_to = nullptr, int32_t* opcode = nullptr) {
  Bson out;
  // An OP_MSG document starts at byte 21: 16 bytes of header, 4 of flags and 1 of section kind.
  // Anything shorter, such as an empty string, gives an empty document and leaves the two output
  // values untouched.
  if (msg.size() < 21) return out;
  int32_t op, to;
  // The header is four little-endian int32 values: length at 0, request id at 4, the id being
  // answered at 8, opcode at 12. They are copied out because the buffer need not be aligned.
  std::memcpy(&to, msg.data() + 8, 4);
  std::memcpy(&op, msg.data() + 12, 4);
  if (response_to) *response_to = to;
  if (opcode) *opcode = op;
  // OP_REPLY has 20 bytes after the header: flags (4), cursor id (8), starting position (4) and
  // document count (4). Its document therefore starts at 36 and the count sits at 32.
  size_t at = op == 1 ? 36 : 21;
  int32_t number_returned = 1;
  if (op == 1) std::memcpy(&number_returned, msg.data() + 32, 4);
  // The smallest BSON document takes 5 bytes, a length and a terminator. A reply with no document
  // or with several also comes back empty.
  if (number_returned != 1 || msg.size() < at + 5) return out;
  bson_t tmp;
  // Succeeds only when the document's own length equals the bytes left, so trailing data also
  // yields an empty result. tmp merely points into msg, hence the copy.
  if (bson_init_static(&tmp, reinterpret_cast<const uint8_t*>(msg.data() + at), msg.size() - at)) {
    bson_copy_to(&tmp, out.get());
  }
  return out;
}

bson_type_t type_of(const Bson& doc, const char* key) {
  bson_iter_t it;
  // The end-of-document type never belongs to a real element, so it can stand for a missing key.
  return bson_iter_init_find(&it, doc.get(), key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}

TEST_F(AuthServer, HelloOverOpQueryAnswersWithOpReplyAndInt32Limits) {
  RawConnection raw(server->port());
  Bson hello(R"({"isMaster": 1, "helloOk": true, "saslSupportedMechs": "zsxq.zsxq"})");
  // The database comes from the namespace in this older message form, so the command has no $db
  // field, unlike the OP_MSG one below.
  ASSERT_TRUE(raw.send(op_query(77, "admin.$cmd", hello.get())));
  int32_t to = 0, op = 0;
  Bson doc = reply_doc(raw.receive(), &to, &op);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(to, 77);
  // Only the types are checked here: the same number sent as an int64 or a double would fail.
  for (const char* key : {"maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "maxWireVersion",
                          "minWireVersion", "logicalSessionTimeoutMinutes", "connectionId"}) {
    EXPECT_EQ(type_of(doc, key), BSON_TYPE_INT32) << key;
  }
  EXPECT_EQ(type_of(doc, "ismaster"), BSON_TYPE_BOOL);
  EXPECT_EQ(type_of(doc, "localTime"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(type_of(doc, "ok"), BSON_TYPE_DOUBLE);
  // The end-of-document type means that the field must be absent.
  EXPECT_EQ(type_of(doc, "topologyVersion"), BSON_TYPE_EOD);
  EXPECT_EQ(type_of(doc, "compression"), BSON_TYPE_EOD);
  EXPECT_NE(doc.json().find(R"("saslSupportedMechs" : [ "SCRAM-SHA-1", "SCRAM-SHA-256" ])"), std::string::npos)
      << doc.json();

  // An unknown user gets no mechanisms: nothing tells whether a name exists.
  ASSERT_TRUE(
      raw.send(op_msg(78, 0, Bson(R"({"hello": 1, "saslSupportedMechs": "zsxq.nobody", "$db": "admin"})").get())));
  Bson reply = reply_doc(raw.receive(), &to, &op);
  // The answer takes the form of the request, even on a connection that began with OP_QUERY. to
  // and op still hold 77 and 1 from the first reply, so an unreadable second one fails these
  // checks.
  EXPECT_EQ(op, 2013);
  EXPECT_EQ(to, 78);
  EXPECT_EQ(type_of(reply, "isWritablePrimary"), BSON_TYPE_BOOL);
  EXPECT_EQ(type_of(reply, "saslSupportedMechs"), BSON_TYPE_EOD);
}

TEST_F(AuthServer, SpeculativeAuthenticationStartsInTheHello) {
  RawConnection raw(server->port());
  Bson hello(
      R"({"hello": 1, "speculativeAuthenticate": {"saslStart": 1, "mechanism": "SCRAM-SHA-256",
          "payload": {"$binary": {"base64": "biwsbj16c3hxLHI9YWJjZGVmZ2hpams=", "subType": "00"}}, "db": "zsxq",
          "options": {"skipEmptyExchange": true}}, "$db": "admin"})");
  // The saslStart travels inside the hello, so its answer must come back in the same reply.
  ASSERT_TRUE(raw.send(op_msg(5, 0, hello.get())));
  Bson reply = reply_doc(raw.receive());
  bson_iter_t it, sub;
  ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "speculativeAuthenticate")) << reply.json();
  ASSERT_TRUE(bson_iter_recurse(&it, &sub));
  ASSERT_TRUE(bson_iter_find(&sub, "conversationId"));
  EXPECT_EQ(bson_iter_type(&sub), BSON_TYPE_INT32);
  EXPECT_NE(bson_iter_int32(&sub), 0);
  // Enters the subdocument afresh, because the previous search moved the iterator forward and
  // would miss a payload placed before conversationId.
  ASSERT_TRUE(bson_iter_recurse(&it, &sub) && bson_iter_find(&sub, "payload"));
  uint32_t len;
  const uint8_t* data;
  bson_subtype_t subtype;
  bson_iter_binary(&sub, &subtype, &len, &data);
  // data points into the reply and has no terminator, so it is copied with its length.
  std::string first(reinterpret_cast<const char*>(data), len);
  // Exactly r, s and i; the nonce extends the client's, the salt is 28 bytes, i at least 4096.
  EXPECT_EQ(first.rfind("r=abcdefghijk", 0), 0u) << first;
  size_t s = first.find(",s="), i = first.find(",i=");
  ASSERT_NE(s, std::string::npos);
  ASSERT_NE(i, std::string::npos);
  // The salt lies between the three characters of ",s=" and the comma of ",i=". With s at 50 it
  // starts at 53, and 40 characters put i at 93: 93 - 50 - 3 = 40. Base64 turns 28 bytes into ten
  // groups of four.
  EXPECT_EQ(i - s - 3, 40u);  // base64 of 28 bytes
  EXPECT_GE(std::stoi(first.substr(i + 3)), 4096);
  // i is itself the position of a comma, so the search starts one further on. Another comma would
  // mean an extra attribute.
  EXPECT_EQ(first.find(',', i + 1), std::string::npos);
}

TEST_F(AuthServer, ScramMechanismsAcceptTheRightPasswordOnly) {
  struct Case {
    const char* mechanism;
    const char* password;
    bool ok;
  };
  // Both mechanisms must work for the one stored user. The last case differs from the right
  // password only in the case of its final letter.
  const Case cases[] = {{"SCRAM-SHA-256", kPassword, true},
                        {"SCRAM-SHA-1", kPassword, true},
                        {"SCRAM-SHA-256", "wrong", false},
                        {"SCRAM-SHA-1", "wrong", false},
                        {"SCRAM-SHA-256", "Pa55-word:with,odd=charS", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mechanism) + " / " + c.password);
    Client client = connect(server->uri("zsxq", "x", std::string("authMechanism=") + c.mechanism));
    // The client owns its URI, so a copy is changed. Setting the password there takes it as plain
    // text, which spares escaping the characters that have a meaning in a URI.
    mongoc_uri_t* uri = mongoc_uri_copy(mongoc_client_get_uri(client.get()));
    mongoc_uri_set_password(uri, c.password);
    Client with_password(mongoc_client_new_from_uri(uri));
    mongoc_uri_destroy(uri);
    mongoc_client_set_error_api(with_password.get(), MONGOC_ERROR_API_VERSION_2);
    std::string message;
    // The driver logs in when it first needs a connection, so a wrong password shows up as the
    // failure of this command and not when the client is created.
    int code = command_code(with_password.get(), "zsxq", R"({"count": "t"})", &message);
    if (c.ok) {
      EXPECT_EQ(code, 0) << message;
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
    }
  }
}

TEST_F(AuthServer, CommandsNeedAuthenticationExceptTheHandshake) {
  Client anonymous = connect(server->uri());
  EXPECT_EQ(command_code(anonymous.get(), "admin", R"({"ping": 1})"), 0);
  EXPECT_EQ(command_code(anonymous.get(), "admin", R"({"buildInfo": 1})"), 0);
  std::string message;
  EXPECT_EQ(command_code(anonymous.get(), "zsxq", R"({"find": "t"})", &message), 13);
  EXPECT_EQ(message, "command find requires authentication");
  // Creating a user is refused as well: once authentication is on, a client without a login can't
  // add an account for itself.
  EXPECT_EQ(command_code(anonymous.get(), "zsxq", R"({"createUser": "x", "pwd": "y", "roles": []})"), 13);

  Client user = connect(server->uri("zsxq", kPassword));
  // The same find that was refused above passes after login, so the refusal was about the missing
  // login and not about the query.
  EXPECT_EQ(command_code(user.get(), "zsxq", R"({"find": "t"})"), 0);
}

TEST_F(AuthServer, UsersKeepOnlySaltedKeys) {
  Client user = connect(server->uri("zsxq", kPassword));
  Bson reply;
  // Asks for the stored credentials explicitly; without them the search for the password text
  // would prove little.
  ASSERT_TRUE(command(user.get(), "zsxq", R"({"usersInfo": "zsxq", "showCredentials": true})", &reply));
  std::string json = reply.json();
  EXPECT_EQ(json.find(kPassword), std::string::npos);
  for (const char* key : {"storedKey", "serverKey", "salt", "iterationCount", "SCRAM-SHA-1", "SCRAM-SHA-256"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
  EXPECT_NE(json.find(R"("roles" : [ { "role" : "readWrite", "db" : "zsxq" } ])"), std::string::npos) << json;

  // A name already taken is refused. The temporary user is then created and dropped, which leaves
  // the shared server as it was, and a second drop finds nobody.
  EXPECT_EQ(command_code(user.get(), "zsxq", R"({"createUser": "zsxq", "pwd": "x", "roles": []})"), 51003);
  EXPECT_EQ(command_code(user.get(), "zsxq", R"({"createUser": "temp", "pwd": "x", "roles": ["readWrite"]})"), 0);
  EXPECT_EQ(command_code(user.get(), "zsxq", R"({"dropUser": "temp"})"), 0);
  EXPECT_EQ(command_code(user.get(), "zsxq", R"({"dropUser": "temp"})"), 11);
}

class PlainServer : public ::testing::Test {
 protected:
  // One server without authentication for the whole suite, so the raw messages below need no
  // login.
  static void SetUpTestSuite() {
    server = new ServerRunner();
    ASSERT_TRUE(server->start(false)) << server->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static ServerRunner* server;
};
ServerRunner* PlainServer::server = nullptr;

// Builds a bare 16-byte header with both ids zero. The length is written as given and not checked
// against the real size, so a test can announce any length.
std::string header(int32_t len, int32_t opcode) {
  std::string m(16, '\0');
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 12, &opcode, 4);
  return m;
}

TEST_F(PlainServer, MalformedMessagesCloseOnlyTheirConnection) {
  Bson ping(R"({"ping": 1, "$db": "admin"})");
  // The valid message from which most bad ones are made by changing one spot. Flags are at 16 to
  // 19, the section kind at 20 and the body from 21.
  std::string good = op_msg(1, 0, ping.get());
  std::string bad_bson = good;
  // The first four bytes of the body are its length, so this is the type byte of the first
  // element.
  bad_bson[21 + 4] = 0x42;  // an unknown element type
  std::string short_body = good;
  int32_t huge_body = 1000;
  std::memcpy(short_body.data() + 21, &huge_body, 4);  // body claims more than the message holds
  std::string bad_checksum = with_checksum(good);
  // XOR with a nonzero value always changes the byte, so the checksum can't match by chance.
  bad_checksum.back() ^= 0x5A;
  std::string bad_kind = good;
  // Kinds 0 (a body) and 1 (a document sequence) are the ones these messages otherwise use.
  bad_kind[20] = 7;
  std::string bad_flags = good;
  // The flags are little-endian, so byte 17 holds bits 8 to 15. An unknown bit in the lower 16
  // must be refused, while one in the upper 16 may be ignored.
  bad_flags[17] = 0x01;  // bit 8: unknown and required
  Bson doc(R"({"a": 1})");
  std::string bad_sequence = op_msg(1, 0, Bson(R"({"insert": "t", "$db": "zsxq"})").get(), "documents", {&doc});
  int32_t wrong_size = 3;
  // The message ends with the sequence: a 4-byte size, the name "documents" with its terminator
  // (10 bytes), then the document. Going back 14 bytes plus the document's length lands on the
  // size; here 12 + 14 = 26 from the end. A size of 3 is less than the size field itself.
  std::memcpy(bad_sequence.data() + bad_sequence.size() - doc.get()->len - 14, &wrong_size, 4);

  // The two length cases send 16 bytes only, so the server has to refuse the announced length
  // without waiting for more data.
  const std::pair<const char*, std::string> cases[] = {
      {"length below 16", header(8, 2013)},    {"length over 48 MB", header(60 * 1000 * 1000, 2013)},
      {"unknown opcode", header(16, 9999)},    {"invalid BSON", bad_bson},
      {"truncated body", short_body},          {"checksum mismatch", bad_checksum},
      {"unknown section kind", bad_kind},      {"unknown required flag", bad_flags},
      {"bad document sequence", bad_sequence},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Opened before the bad message goes out, so it is a live connection at the moment the other
    // one is closed.
    RawConnection bystander(server->port());
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.send(bytes));
    EXPECT_TRUE(raw.closed_by_server());
    // The server and its other connections go on.
    ASSERT_TRUE(bystander.send(good));
    EXPECT_FALSE(reply_doc(bystander.receive()).json().empty());
  }
  // New connections must still be accepted after all the bad messages.
  Client c = connect(server->uri());
  EXPECT_EQ(command_code(c.get(), "admin", R"({"ping": 1})"), 0);
}

TEST_F(PlainServer, ChecksummedMessagesAndMoreToCome) {
  RawConnection raw(server->port());
  Bson ping(R"({"ping": 1, "$db": "admin"})");
  ASSERT_TRUE(raw.send(with_checksum(op_msg(9, 0, ping.get()))));
  int32_t to = 0;
  Bson reply = reply_doc(raw.receive(), &to);
  EXPECT_EQ(to, 9);
  EXPECT_NE(reply.json().find(R"("ok" : 1.0)"), std::string::npos) << reply.json();

  // moreToCome: the insert gets no reply, and the next request sees its effect.
  Bson insert(R"({"insert": "unacknowledged", "$db": "zsxq", "writeConcern": {"w": 0}})");
  Bson doc(R"({"_id": 1, "v": "x"})");
  // Flag value 2 is bit 1, moreToCome, which tells the server not to answer.
  ASSERT_TRUE(raw.send(op_msg(10, 2, insert.get(), "documents", {&doc})));
  Bson count(R"({"count": "unacknowledged", "$db": "zsxq"})");
  ASSERT_TRUE(raw.send(op_msg(11, 0, count.get())));
  reply = reply_doc(raw.receive(), &to);
  // The first message to arrive must answer request 11. A reply to the insert would have come
  // first and carried 10.
  EXPECT_EQ(to, 11);
  EXPECT_NE(reply.json().find(R"("n" : 1)"), std::string::npos) << reply.json();
}

TEST_F(PlainServer, DocumentSequencesMergeWithTheBodyArray) {
  RawConnection raw(server->port());
  Bson insert(R"({"insert": "merged", "$db": "zsxq", "documents": [{"_id": 1}]})");
  Bson d2(R"({"_id": 2})"), d3(R"({"_id": 3})");
  ASSERT_TRUE(raw.send(op_msg(3, 0, insert.get(), "documents", {&d2, &d3})));
  Bson reply = reply_doc(raw.receive());
  // One document from the body array and two from the sequence; taking only one source would give
  // 1 or 2.
  EXPECT_NE(reply.json().find(R"("n" : 3)"), std::string::npos) << reply.json();
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "n"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
}

TEST_F(PlainServer, MalformedCommandsGetErrorReplies) {
  Client c = connect(server->uri());
  struct Case {
    const char* cmd;
    int code;
  };
  // Code 0 stands for an ok reply. The update and delete cases expect it because a bad statement
  // is reported inside the reply and doesn't fail the command. Each aggregate case has a single
  // fault: the unknown stage comes with a cursor, and the missing cursor comes with an empty
  // pipeline.
  const Case cases[] = {
      {R"({"noSuchCommand": 1})", 59},
      {R"({"find": "t", "filter": {"a": {"$regex": "("}}})", 51091},
      {R"({"find": "t", "filter": {"$where": "1"}})", 2},
      {R"({"find": "t", "filter": {"a": {"$bogus": 1}}})", 2},
      {R"({"find": "t", "filter": {"$or": []}})", 2},
      {R"({"find": "t", "sort": {"a": 2}})", 2},
      {R"({"find": "t", "skip": -1})", 2},
      {R"({"getMore": {"$numberLong": "123456789"}, "collection": "t"})", 43},
      {R"({"aggregate": "t", "pipeline": [{"$bogus": {}}], "cursor": {}})", 40324},
      {R"({"aggregate": "t", "pipeline": []})", 9},
      {R"({"insert": "t", "documents": 5})", 14},
      {R"({"update": "t", "updates": [{"q": {}, "u": {"$set": {"_id": 5}}, "upsert": true}]})", 0},
      {R"({"delete": "t", "deletes": [{"q": {}, "limit": 5}]})", 0},
      {R"({"createIndexes": "t", "indexes": [{"key": {"a": "text"}, "name": "a_text"}]})", 67},
      {R"({"dropIndexes": "nothere", "index": "*"})", 26},
      {R"({"drop": "nothere"})", 26},
      {R"({"listIndexes": "nothere"})", 26},
      {R"({"killCursors": "t", "cursors": 1})", 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.cmd);
    EXPECT_EQ(command_code(c.get(), "zsxq", cs.cmd), cs.code);
  }
  // An unknown regex option (built by hand: the JSON reader would turn the pair into a regex value).
  Bson find, filter, cond;
  BSON_APPEND_UTF8(find.get(), "find", "t");
  BSON_APPEND_UTF8(cond.get(), "$regex", "a");
  BSON_APPEND_UTF8(cond.get(), "$options", "z");
  // Appending copies the document, so the nesting is built from the inside out: cond must be
  // complete before it goes into filter, and filter before it goes into find.
  BSON_APPEND_DOCUMENT(filter.get(), "a", cond.get());
  BSON_APPEND_DOCUMENT(find.get(), "filter", filter.get());
  bson_error_t err;
  Bson out;
  EXPECT_FALSE(mongoc_client_command_simple(c.get(), "zsxq", find.get(), nullptr, out.get(), &err));
  EXPECT_EQ(err.code, 51108u);

  // A bad statement of a write is a write error inside an ok reply.
  Bson reply;
  ASSERT_TRUE(command(c.get(), "zsxq", R"({"delete": "t", "deletes": [{"q": {}, "limit": 5}]})", &reply));
  // The same delete gave code 0 in the table above; here its error is looked for in the body of
  // the reply.
  EXPECT_NE(reply.json().find(R"("code" : 9)"), std::string::npos) << reply.json();
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
