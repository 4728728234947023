// Speed and memory of the database server through libmongoc, on generated topics:
//   BM_InsertTopics   unordered insert of 10,000 topics (target: at least 20,000 topics/s)
//   BM_RegexCount     count with an unanchored case-insensitive keyword over 100,000 talks (at most 300 ms)
//   BM_FirstPage      first ten of a planet sorted by create_time descending over 100,000 talks (at most 10 ms)
//   BM_ServerMemory   resident memory of the server holding those talks (at most 300 MB of its own)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_runner.h"
#include "testsupport/process_guard.h"
#include "topic_data.h"

using namespace tarnwick::dbserver::testing;
using tarnwick::dbserver::bench::kGroups;
using tarnwick::dbserver::bench::kKeyword;
using tarnwick::dbserver::bench::TopicGenerator;

namespace {

constexpr int kTalks = 100000;
constexpr int kBatch = 10000;

// With TARNWICK_DBSERVER_BENCH_NO_NGRAM=1 the servers keep no n-gram index (--noNgramIndex), as a server before it
// did: the figures of everything else then compare with an older build's.
// CPU time (user + system) the server process has used so far, in milliseconds: the benchmarks report it
// next to wall time, which on a shared machine also holds time spent waiting for a core.
double server_cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void create_indexes(mongoc_client_t* c, const std::string& coll) {
  std::string cmd = R"({"createIndexes": ")" + coll + R"(", "indexes": [
      {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
      {"key": {"create_time": 1}, "name": "create_time_1"},
      {"key": {"talk.owner.user_id": 1}, "name": "talk.owner.user_id_1"},
      {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})";
  Bson reply;
  bson_error_t err;
  if (!command(c, "zsxq", cmd, &reply, &err)) throw std::runtime_error(err.message);
}

// A batch of generated topics and the pointer array insert_many takes.
struct TopicBatch {
  std::vector<std::unique_ptr<Bson>> docs;
  const bson_t** ptrs = nullptr;
  TopicBatch() = default;
  TopicBatch(TopicBatch&& o) noexcept : docs(std::move(o.docs)), ptrs(o.ptrs) { o.ptrs = nullptr; }
  ~TopicBatch() { delete[] ptrs; }
};

TopicBatch make_topics(int64_t first, int count, uint64_t seed) {
  TopicGenerator gen(seed);
  TopicBatch batch;
  batch.ptrs = new const bson_t*[static_cast<size_t>(count)];
  for (int64_t i = first; i < first + count; ++i) {
    auto b = std::make_unique<Bson>();
    gen.topic(b->get(), i);
    batch.ptrs[batch.docs.size()] = b->get();
    batch.docs.push_back(std::move(b));
  }
  return batch;
}

void insert_all(mongoc_collection_t* coll, const TopicBatch& batch) {
  Bson opts(R"({"ordered": false})");
  bson_error_t err;
  if (!mongoc_collection_insert_many(coll, batch.ptrs, batch.docs.size(), opts.get(), nullptr, &err)) {
    throw std::runtime_error(std::string("insert failed: ") + err.message);
  }
}

std::vector<std::string> server_options() {
  const char* off = std::getenv("TARNWICK_DBSERVER_BENCH_NO_NGRAM");
  if (off && std::string(off) == "1") return {"--noNgramIndex"};
  return {};
}

// One server with 100,000 talks shared by the read benchmarks.
struct World {
  ServerRunner server;
  Client client;
  World() {
    if (!server.start(false, server_options()))
      throw std::runtime_error("server did not start: " + server.stderr_text());
    client = connect(server.uri());
    create_indexes(client.get(), "talk");
    Collection talk(mongoc_client_get_collection(client.get(), "zsxq", "talk"));
    for (int64_t first = 0; first < kTalks; first += kBatch) {
      insert_all(talk.get(), make_topics(first, kBatch, static_cast<uint64_t>(first) + 1));
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_InsertTopics(benchmark::State& state) {
  ServerRunner server;
  if (!server.start(false, server_options())) {
    state.SkipWithError("server did not start");
    return;
  }
  Client client = connect(server.uri());
  auto docs = make_topics(0, kBatch, 42);
  int round = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "insert_" + std::to_string(round++);
    create_indexes(client.get(), name);
    Collection coll(mongoc_client_get_collection(client.get(), "zsxq", name.c_str()));
    double before = server_cpu_ms(server.pid());
    state.ResumeTiming();
    insert_all(coll.get(), docs);
    cpu += server_cpu_ms(server.pid()) - before;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["server_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InsertTopics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RegexCount(benchmark::State& state) {
  World& w = world();
  Collection talk(mongoc_client_get_collection(w.client.get(), "zsxq", "talk"));
  std::string filter = std::string(R"({"talk.text": {"$regex": ".*)") + kKeyword + R"(.*", "$options": "is"}})";
  Bson f(filter);
  int64_t n = 0;
  double before = server_cpu_ms(w.server.pid());
  for (auto _ : state) {
    bson_error_t err;
    n = mongoc_collection_count_documents(talk.get(), f.get(), nullptr, nullptr, nullptr, &err);
    if (n < 0) {
      state.SkipWithError(err.message);
      return;
    }
  }
  state.counters["matches"] = static_cast<double>(n);
  state.counters["server_cpu_ms"] = (server_cpu_ms(w.server.pid()) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RegexCount)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FirstPage(benchmark::State& state) {
  World& w = world();
  Collection talk(mongoc_client_get_collection(w.client.get(), "zsxq", "talk"));
  Bson opts(R"({"sort": {"create_time": -1}, "limit": 10})");
  int64_t group = 0;
  int64_t found = 0;
  double before = server_cpu_ms(w.server.pid());
  for (auto _ : state) {
    Bson filter;
    BSON_APPEND_INT64(filter.get(), "group.group_id", 88880000000LL + (group++ % kGroups));
    MongoCursor cur(mongoc_collection_find_with_opts(talk.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) ++found;
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) {
      state.SkipWithError(err.message);
      return;
    }
  }
  state.counters["docs_per_page"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["server_cpu_ms"] = (server_cpu_ms(w.server.pid()) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerMemory(benchmark::State& state) {
  World& w = world();
  // The resident size counts the pages of the database file that readers have mapped, which the kernel takes
  // back when memory is short; RssAnon is the server's own memory.
  double rss_mb = 0, anon_mb = 0;
  for (auto _ : state) {
    std::ifstream f("/proc/" + std::to_string(w.server.pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss_mb = std::stod(line.substr(6)) / 1024.0;
      if (line.rfind("RssAnon:", 0) == 0) anon_mb = std::stod(line.substr(8)) / 1024.0;
    }
  }
  state.counters["rss_mb"] = rss_mb;
  state.counters["rss_anon_mb"] = anon_mb;
}
BENCHMARK(BM_ServerMemory)->Iterations(1);

// The servers end with the program, also when it is interrupted or a benchmark aborts.
[[maybe_unused]] const bool guarded = (tarnwick::testing::install_process_guard(), true);

}  // namespace

BENCHMARK_MAIN();
