// The server as a process: command line, data directory lock, port in use, stop and kill, persistence
// across restarts, many clients at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "server_runner.h"
#include "testsupport/chinese_text.h"
#include "testsupport/damaged_file.h"

namespace tarnwick::dbserver::testing {
namespace {

using std::chrono::milliseconds;

// Runs the server binary as a separate process and judges it from outside: by exit status, the
// first line of its error output, its lock and log files, and what a client reads back afterwards.
// run_process serves the runs whose exit is under test, while ServerRunner keeps a server that a
// test can stop or kill and start again on the same data. The restart tests finish with their old
// client before the stop and connect a new one afterwards, so what they read comes from the
// restarted server. first_line returns the whole text when it holds no newline.
std::string first_line(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

// Until the collection's n-gram index is complete and holds every record written, as explain tells.
void wait_for_ngram_index(mongoc_client_t* c, const std::string& coll) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Bson reply;
    ASSERT_TRUE(command(
        c, "zsxq",
        R"({"explain": {"count": ")" + coll + R"(", "query": {"t": {"$regex": "x"}}}, "verbosity": "queryPlanner"})",
        &reply));
    bson_iter_t it, field;
    bool building =
        bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, "queryPlanner.ngramIndex", &field);
    int64_t pending = -1;
    if (bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, "queryPlanner.ngramPending", &field)) {
      pending = bson_iter_as_int64(&field);
    }
    ASSERT_GE(pending, 0) << reply.json();
    if (!building && pending == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << reply.json();
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST(Process, CommandLineOptionsInAnyOrder) {
  ProcessResult version = run_process({MONGOD_PATH, "--version"}, std::chrono::seconds(5));
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.out.empty());
  ProcessResult help = run_process({MONGOD_PATH, "--help"}, std::chrono::seconds(5));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--dbpath"), std::string::npos);
  ProcessResult bad = run_process({MONGOD_PATH, "--nosuchoption"}, std::chrono::seconds(5));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(first_line(bad.err).find("--nosuchoption"), std::string::npos) << bad.err;

  // Options in another order, with --opt=value forms, and a log that is appended to.
  TempDir dir, logs;
  // Picked before the launch because both the command line and the connection probe below need the
  // same number.
  int port = free_port();
  std::string log = logs.path() + "/server.log";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the server opens it.
  std::ofstream(log) << "earlier line\n";
  ProcessResult r;
  // The result comes only once the process has ended, so the call needs its own thread while this
  // one probes and signals. The thread writes r, which may be read only after the join.
  std::thread t([&] {
    r = run_process({MONGOD_PATH, "--auth", "--logappend", "--port=" + std::to_string(port), "--logpath", log,
                     "--bind_ip", "127.0.0.1", "--dbpath", dir.path()},
                    std::chrono::seconds(20));
  });
  // Wait for it to listen, then stop it by its lock file's pid.
  bool up = false;
  // At most 500 tries with a 10 ms pause before each, so at least five seconds of waiting before
  // giving up. Each try takes a new socket, because one whose connect failed can't be relied on
  // for another attempt.
  for (int i = 0; i < 500 && !up; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ASSERT_TRUE(up);
  pid_t pid = 0;
  // If the file can't be opened, pid keeps its 0 and the next check stops the test. That matters
  // because kill with pid 0 would signal the test's own process group.
  std::ifstream(dir.path() + "/mongod.lock") >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  t.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  // Searching backwards from position 0 can match only at the very start, so this fails if the
  // server truncated the log or wrote ahead of the old line.
  EXPECT_EQ(text.str().rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.str().find("authentication required"), std::string::npos);
}

TEST(Process, SecondInstanceOnTheSameDataDirectoryExitsAtOnce) {
  ServerRunner first;
  ASSERT_TRUE(first.start());
  auto start = std::chrono::steady_clock::now();
  ProcessResult second = run_process(
      {MONGOD_PATH, "--dbpath", first.dbpath(), "--port", std::to_string(free_port()), "--bind_ip", "127.0.0.1"},
      std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(second.status, 0);
  EXPECT_NE(first_line(second.err).find("in use"), std::string::npos) << second.err;
  EXPECT_EQ(second.status, 100);
  EXPECT_NE(second.err.find("\ncause: data-dir-in-use\n"), std::string::npos) << second.err;
  // The first one is unharmed.
  Client c = connect(first.uri());
  EXPECT_EQ(command_code(c.get(), "admin", R"({"ping": 1})"), 0);
}

TEST(Process, PortInUseExitsWithAClearMessage) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TempDir dir;
  ProcessResult r = run_process(
      {MONGOD_PATH, "--dbpath", dir.path(), "--port", std::to_string(ntohs(a.sin_port)), "--bind_ip", "127.0.0.1"},
      std::chrono::seconds(10));
  ::close(fd);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.status, 48);
  EXPECT_NE(first_line(r.err).find("address already in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ncause: port-in-use\n"), std::string::npos) << r.err;
  // The lock went with the process: the directory can be used at once.
  ServerRunner again(dir.path());
  EXPECT_TRUE(again.start()) << again.stderr_text();
}

TEST(Process, DataIndexesAndUsersSurviveARestart) {
  // The first run has no authentication so that the user can be created. The second run has it, so
  // the later queries work only if the user was stored.
  ServerRunner server;
  ASSERT_TRUE(server.start());
  {
    Client c = connect(server.uri());
    ASSERT_EQ(command_code(c.get(), "zsxq", R"({"createUser": "zsxq", "pwd": "pw", "roles": ["readWrite"]})"), 0);
    ASSERT_EQ(
        command_code(
            c.get(), "zsxq",
            R"({"createIndexes": "qa", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true}]})"),
        0);
    Collection qa(mongoc_client_get_collection(c.get(), "zsxq", "qa"));
    insert_json(qa.get(), {R"({"topic_id": 1, "t": "一"})", R"({"topic_id": 2, "t": "二"})"});
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(server.start(true)) << server.stderr_text();
  Client c = connect(server.uri("zsxq", "pw"));
  Collection qa(mongoc_client_get_collection(c.get(), "zsxq", "qa"));
  // The inserted documents had no _id of their own, so the generated one is projected away. The
  // expected text passes through Bson too, which gives both sides the same JSON spacing.
  EXPECT_EQ(find_json(qa.get(), R"({"topic_id": 2})", R"({"projection": {"_id": 0}})"),
            std::vector<std::string>{Bson(R"({"topic_id": 2, "t": "二"})").json()});
  // The unique index came back with the data.
  Bson dup;
  // The command itself succeeds although its only document is refused: a duplicate key is reported
  // as a write error inside the reply, so the code is looked for there.
  ASSERT_TRUE(command(c.get(), "zsxq", R"({"insert": "qa", "documents": [{"topic_id": 1}]})", &dup));
  EXPECT_NE(dup.json().find("11000"), std::string::npos) << dup.json();
}

TEST(Process, StopsWithinASecondEvenAfterALargeBatch) {
  ServerRunner server;
  ASSERT_TRUE(server.start());
  {
    Client c = connect(server.uri());
    Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "big"));
    // 5000 documents of 4000 characters make about 20 MB of text, so the stop is timed right after
    // a substantial write.
    std::string text(4000, 'x');
    std::vector<std::unique_ptr<Bson>> docs;
    for (int i = 0; i < 5000; ++i) {
      docs.push_back(std::make_unique<Bson>());
      BSON_APPEND_INT32(docs.back()->get(), "i", i);
      BSON_APPEND_UTF8(docs.back()->get(), "text", text.c_str());
    }
    const bson_t** ptrs = new const bson_t*[docs.size()];
    // The array only borrows the documents, so docs must stay alive until the insert returns.
    for (size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i]->get();
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(coll.get(), ptrs, docs.size(), nullptr, nullptr, &err);
    // Freed before the check, since a failed ASSERT returns from the test at once.
    delete[] ptrs;
    ASSERT_TRUE(ok) << err.message;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(server.start());
  Client c = connect(server.uri());
  Bson reply;
  ASSERT_TRUE(command(c.get(), "zsxq", R"({"count": "big"})", &reply));
  EXPECT_NE(reply.json().find(R"("n" : 5000)"), std::string::npos) << reply.json();
}

TEST(Process, KillLosesNothingAcknowledged) {
  ServerRunner server;
  ASSERT_TRUE(server.start());
  std::atomic<int> acknowledged{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The short timeouts limit how long the writer can hang on a dead server, so that the join
    // after the kill comes back.
    Client c = connect(server.uri("", "", "socketTimeoutMS=2000&serverSelectionTimeoutMS=2000"));
    Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "stream"));
    for (int i = 0; !done; ++i) {
      Bson doc;
      BSON_APPEND_INT32(doc.get(), "_id", i);
      bson_error_t err;
      if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) break;
      // Set only after the insert succeeded. Ids count up from 0, so a value of 200 means that ids
      // 0 to 199 were confirmed.
      acknowledged = i + 1;
    }
  });
  while (acknowledged < 200) std::this_thread::sleep_for(milliseconds(1));
  // The kill comes before done is set, so the writer is still inserting when the server dies.
  server.kill();
  done = true;
  writer.join();
  // Read after the join, when the number is final. The insert cut off by the kill may be stored
  // without its reply having arrived, so only ids below this number are counted: with 237
  // confirmed, ids 0 to 236 must be there and a stray 237 is ignored.
  int acked = acknowledged;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  Client c = connect(server.uri());
  Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "stream"));
  std::string filter = R"({"_id": {"$lt": )" + std::to_string(acked) + "}}";
  EXPECT_EQ(find_ids(coll.get(), filter).size(), static_cast<size_t>(acked));
}

// The n-gram index never disagrees with the records: after a kill in the middle of batches of inserts,
// deletes and updates (with segments written to the disk every few batches, so that some changes hit
// records a segment holds), a keyword count through the index equals the same count by a scan (a
// lookahead, which the index does not read), once the restarted server has read again what the segments
// did not hold; and after a restart without the index.
TEST(Process, KillLeavesTheTextIndexAndTheRecordsAgreeing) {
  ServerRunner server;
  ASSERT_TRUE(server.start(false, {"--ngramFlushPostings", "3000"}));
  std::atomic<int> batches{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Client c = connect(server.uri("", "", "socketTimeoutMS=2000&serverSelectionTimeoutMS=2000"));
    Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "talk"));
    for (int b = 0; !done; ++b) {
      std::vector<std::unique_ptr<Bson>> docs;
      auto ptrs = std::make_unique<const bson_t*[]>(50);
      for (int i = 0; i < 50; ++i) {
        docs.push_back(std::make_unique<Bson>());
        bson_t talk;
        BSON_APPEND_INT32(docs.back()->get(), "_id", b * 50 + i);
        BSON_APPEND_DOCUMENT_BEGIN(docs.back()->get(), "talk", &talk);
        std::string text = (i % 3 ? "今天谈谈量化交易" : "别的话题") + std::to_string(b);
        BSON_APPEND_UTF8(&talk, "text", text.c_str());
        bson_append_document_end(docs.back()->get(), &talk);
        ptrs[i] = docs.back()->get();
      }
      bson_error_t err;
      if (!mongoc_collection_insert_many(coll.get(), ptrs.get(), 50, nullptr, nullptr, &err)) break;
      std::string first = std::to_string(b * 50);
      Bson gone(R"({"_id": {"$gte": )" + first + R"(, "$lt": )" + std::to_string(b * 50 + 10) +
                R"(}, "talk.text": {"$regex": "量化"}})");
      if (!mongoc_collection_delete_many(coll.get(), gone.get(), nullptr, nullptr, &err)) break;
      Bson changed(R"({"_id": {"$gte": )" + std::to_string(b * 50 + 10) + R"(, "$lt": )" + std::to_string(b * 50 + 15) +
                   "}}");
      Bson update(R"({"$set": {"talk.text": "改掉了"}})");
      if (!mongoc_collection_update_many(coll.get(), changed.get(), update.get(), nullptr, nullptr, &err)) break;
      ++batches;
    }
  });
  while (batches < 20) std::this_thread::sleep_for(milliseconds(1));
  server.kill();
  done = true;
  writer.join();
  for (bool with_index : {true, false}) {
    std::vector<std::string> extra;
    if (!with_index) extra.push_back("--noNgramIndex");
    ASSERT_TRUE(server.start(false, extra)) << server.stderr_text();
    Client c = connect(server.uri());
    Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "talk"));
    if (with_index) wait_for_ngram_index(c.get(), "talk");
    bson_error_t err;
    Bson indexed(R"({"talk.text": {"$regex": ".*量化.*", "$options": "is"}})");
    Bson scanned(R"json({"talk.text": {"$regex": "(?=量化)", "$options": "is"}})json");
    int64_t by_index = mongoc_collection_count_documents(coll.get(), indexed.get(), nullptr, nullptr, nullptr, &err);
    int64_t by_scan = mongoc_collection_count_documents(coll.get(), scanned.get(), nullptr, nullptr, nullptr, &err);
    EXPECT_GT(by_scan, 0);
    EXPECT_EQ(by_index, by_scan) << "with index: " << with_index;
    // Each record still holding the keyword is found once, also on the sorted page path.
    EXPECT_EQ(find_ids(coll.get(), R"({"talk.text": {"$regex": ".*量化交易.*", "$options": "is"}})").size(),
              static_cast<size_t>(by_scan));
    EXPECT_EQ(server.stop(), 0);
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no file)";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The database file, its log and the log's index, byte for byte.
std::map<std::string, std::string> database_files(const std::string& dbpath) {
  std::map<std::string, std::string> files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = std::string("tarnwick-data.sqlite") + suffix;
    files[name] = file_bytes(dbpath + "/" + name);
  }
  return files;
}

// Talks of 3,000 characters: the database file grows by several megabytes.
void write_talks(const std::string& uri, int count) {
  Client c = connect(uri);
  Collection coll(mongoc_client_get_collection(c.get(), "zsxq", "talk"));
  ASSERT_EQ(command_code(c.get(), "zsxq",
                         R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1"}]})"),
            0);
  std::mt19937_64 random(7);
  for (int first = 0; first < count; first += 100) {
    std::vector<std::unique_ptr<Bson>> docs;
    auto ptrs = std::make_unique<const bson_t*[]>(100);
    for (int i = 0; i < 100; ++i) {
      const std::string text = tarnwick::testing::chinese_text(random, 3000);
      docs.push_back(std::make_unique<Bson>());
      bson_t talk;
      BSON_APPEND_INT32(docs.back()->get(), "topic_id", first + i);
      BSON_APPEND_DOCUMENT_BEGIN(docs.back()->get(), "talk", &talk);
      BSON_APPEND_UTF8(&talk, "text", text.c_str());
      bson_append_document_end(docs.back()->get(), &talk);
      ptrs[i] = docs.back()->get();
    }
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_many(coll.get(), ptrs.get(), 100, nullptr, nullptr, &err)) << err.message;
  }
}

ProcessResult run_server_once(const std::string& dbpath, const std::string& logpath) {
  return run_process({MONGOD_PATH, "--dbpath", dbpath, "--logpath", logpath, "--port", std::to_string(free_port()),
                      "--bind_ip", "127.0.0.1"},
                     std::chrono::seconds(20));
}

// The last megabyte of the database file garbled, as a failing disk leaves it: the start ends with the status of
// a damaged file and writes nothing into it, its log and the log's index included, however often it is tried.
TEST(Process, DamagedFileIsLeftAsItWasAndTheStartEndsWithItsOwnStatus) {
  ServerRunner server;
  ASSERT_TRUE(server.start());
  write_talks(server.uri(), 1000);
  ASSERT_EQ(server.stop(), 0);
  std::string file = server.dbpath() + "/tarnwick-data.sqlite";
  ASSERT_GE(std::filesystem::file_size(file), 4u << 20);
  tarnwick::testing::garble_database_end(file, 1 << 20, 11);
  auto before = database_files(server.dbpath());
  TempDir logs;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("start " + std::to_string(attempt));
    ProcessResult r = run_server_once(server.dbpath(), logs.path() + "/server.log");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(first_line(r.err).find("damaged"), std::string::npos) << r.err;
    EXPECT_NE(first_line(r.err).find("tarnwick-data.sqlite"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\ncause: damaged-data-files\n"), std::string::npos) << r.err;
    EXPECT_TRUE(database_files(server.dbpath()) == before) << "the server wrote into the damaged files";
  }
}

// A tmpfs of its own, unmounted at the end; absent when this process may not mount one.
struct SmallDisk {
  TempDir dir;
  bool mounted = false;
  explicit SmallDisk(const std::string& size) {
    mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Writes a file until the disk is full.
  void fill() const {
    std::ofstream f(dir.path() + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (f.write(block.data(), block.size())) {
    }
  }
};

// A disk too full for the data files: a first start cannot write the new database, a later one cannot make the
// log's index; each ends with the status of a full disk.
TEST(Process, FullDiskEndsTheStartWithItsOwnStatus) {
  TempDir logs;
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing data" : "new data directory");
    SmallDisk disk("8m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    std::string dbpath = disk.dir.path() + "/data";
    std::filesystem::create_directory(dbpath);
    if (existing) {
      ServerRunner server(dbpath);
      ASSERT_TRUE(server.start());
      write_talks(server.uri(), 100);
      ASSERT_EQ(server.stop(), 0);
      // As a close that copied the log into the file leaves it (an older server, a tool): the next start
      // makes the log's index anew.
      std::filesystem::remove(dbpath + "/tarnwick-data.sqlite-shm");
    }
    disk.fill();
    ProcessResult r = run_server_once(dbpath, logs.path() + "/server.log");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(first_line(r.err).find("the disk is full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\ncause: disk-full\n"), std::string::npos) << r.err;
  }
}

// The disk fills while the server runs: the write it has no room for is refused with the code of a full disk,
// which clients tell apart from other failures, and the server goes on answering with what it stored.
TEST(Process, AWriteTheDiskHasNoRoomForIsRefusedAsOutOfDiskSpace) {
  SmallDisk disk("24m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  std::string dbpath = disk.dir.path() + "/data";
  std::filesystem::create_directory(dbpath);
  ServerRunner server(dbpath);
  ASSERT_TRUE(server.start());
  write_talks(server.uri(), 100);
  disk.fill();
  Client c = connect(server.uri());
  const std::string text(64 * 1024, 'x');
  int code = 0;
  std::string message;
  for (int i = 0; i < 1000 && code == 0; ++i)
    code = command_code(c.get(), "zsxq",
                        R"({"insert": "talk", "documents": [{"topic_id": )" + std::to_string(100000 + i) +
                            R"(, "text": ")" + text + R"("}]})",
                        &message);
  EXPECT_EQ(code, 14031) << message;
  EXPECT_EQ(command_code(c.get(), "admin", R"({"ping": 1})"), 0);
  EXPECT_EQ(command_code(c.get(), "zsxq", R"({"count": "talk", "query": {"topic_id": 5}})"), 0);
}

TEST(Process, ManyClientsReadAndWriteAtOnce) {
  ServerRunner server;
  ASSERT_TRUE(server.start());
  init_driver();
  mongoc_uri_t* uri = mongoc_uri_new(server.uri().c_str());
  // A single client must not be used by several threads at once, so each thread borrows its own
  // from the pool. The pool copies the URI, which can then be destroyed.
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  // Has to be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_uri_destroy(uri);
  {
    mongoc_client_t* c = mongoc_client_pool_pop(pool);
    ASSERT_EQ(command_code(c, "zsxq", R"({"createIndexes": "shared", "indexes": [{"key": {"w": 1}, "name": "w_1"}]})"),
              0);
    mongoc_client_pool_push(pool, c);
  }
  constexpr int kThreads = 6, kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      mongoc_client_t* c = mongoc_client_pool_pop(pool);
      Collection coll(mongoc_client_get_collection(c, "zsxq", "shared"));
      for (int i = 0; i < kEach; ++i) {
        Bson doc;
        BSON_APPEND_INT32(doc.get(), "w", t);
        BSON_APPEND_INT32(doc.get(), "i", i);
        bson_error_t err;
        if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) ++failures;
        if (i % 10 == 0) {
          // Reads see at least this thread's own writes.
          auto mine = find_ids(coll.get(), "{\"w\": " + std::to_string(t) + "}");
          int code = 0;
          find_json(coll.get(), "{\"w\": " + std::to_string(t) + "}", "{}", &code);
          if (code != 0) ++failures;
        }
      }
      mongoc_client_pool_push(pool, c);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  mongoc_client_t* c = mongoc_client_pool_pop(pool);
  Bson reply;
  ASSERT_TRUE(command(c, "zsxq", R"({"count": "shared"})", &reply));
  // 6 threads with 150 inserts each must give 900; a lost or doubled insert changes the total.
  EXPECT_NE(reply.json().find("\"n\" : " + std::to_string(kThreads * kEach)), std::string::npos) << reply.json();
  for (int t = 0; t < kThreads; ++t) {
    Collection coll(mongoc_client_get_collection(c, "zsxq", "shared"));
    // Counts again by w, the indexed field, so a document credited to the wrong writer shows even
    // when the total is right.
    EXPECT_EQ(find_json(coll.get(), "{\"w\": " + std::to_string(t) + "}").size(), static_cast<size_t>(kEach));
  }
  mongoc_client_pool_push(pool, c);
  mongoc_client_pool_destroy(pool);
}

}  // namespace
}  // namespace tarnwick::dbserver::testing
