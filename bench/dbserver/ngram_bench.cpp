// Keyword search with and without the server's n-gram index, side by side on the same talks:
//   BM_Load/index, BM_Load/scan    load throughput (talks/s) of TARNWICK_NGRAM_BENCH_TALKS talks (default
//                                  20,000; the targets are for 1,000,000), index and text sizes, memory;
//                                  the load lasts until the server's n-gram index has caught up with the
//                                  writes (index_wait_s of load_s), and leaves out generating the text
//                                  (generate_s), which is done before it starts
//   BM_Search/<case>/index|scan/comments
//                                  count plus the first page of 20 by create_time in one planet, as the search
//                                  page asks (with comments: the $or of the talk's text and its comments'),
//                                  each of a keyword the server has not just searched for (first_ms: the
//                                  first such search, which reads from the disk what is not cached; best_ms:
//                                  the fastest of the timed ones)
//   BM_OpenCheck                   what a start spends checking the database file before its first write
//                                  (open_check_ms, as the server logs it) and its whole start (start_ms),
//                                  against SQLite's quick_check of the whole file (quick_check_s) and the same
//                                  page checks applied to every page (every_page_s); with the file in the
//                                  system's cache, having just been written, and (cold_...) read from the disk
// Load each side in a run of its own (--benchmark_filter=BM_Load/index:1, then BM_Load/index:0, with a pause
// between): at 1,000,000 talks the side loaded second in one run was measured half as slow again (the scan
// 13.3-13.7 s instead of 9.0-9.2 s alone), though the first side's server was idle meanwhile and a sync of the
// disk before the load did not help.
// Targets at 1,000,000 talks: rare and absent words <= 20 ms, the 10% words <= 100 ms, twice that with the
// comments; loading at most 30% slower with the index; the index at most 1.5 times the text's size.
// The talks are about 600 characters of generated Chinese (chinese_corpus.h) whose character pairs are as
// varied as real posts' (distinct_pairs_sample: those of the first 10,000 talks), in 20 planets (or as many
// as TARNWICK_NGRAM_BENCH_PLANETS says), each with
// none to eight comments of 5 to 80 characters (TARNWICK_NGRAM_BENCH_COMMENTS=0: none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "chinese_corpus.h"
#include "file_check.h"
#include "server_runner.h"

using namespace tarnwick::dbserver::testing;
using tarnwick::dbserver::bench::ChineseCorpus;

namespace {

int64_t talk_count() {
  const char* v = std::getenv("TARNWICK_NGRAM_BENCH_TALKS");
  return v ? std::max<int64_t>(1000, std::atoll(v)) : 20000;
}

bool with_comments() {
  const char* v = std::getenv("TARNWICK_NGRAM_BENCH_COMMENTS");
  return !v || std::string(v) != "0";
}

// The number of planets (TARNWICK_NGRAM_BENCH_PLANETS, default 20); the search page looks in the fourth (or
// the only one).
int64_t planets() {
  const char* v = std::getenv("TARNWICK_NGRAM_BENCH_PLANETS");
  return v ? std::max<int64_t>(1, std::atoll(v)) : 20;
}
int64_t searched_planet() {
  return 88880000000LL + std::min<int64_t>(3, planets() - 1);
}

// The planet of talk i: spread so that it has no bearing on where the keywords are planted.
int64_t planet_of(int64_t i) {
  return static_cast<int64_t>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL >> 40) %
                              static_cast<uint64_t>(planets()));
}

// Words planted in the generated text at known rates (none of their characters is in the generator's
// inventory, nor "nvidia" in its ASCII words), so each case has the intended number of hits.
struct Case {
  const char* name;
  const char* keyword;
};
const Case kCases[] = {
    {"rare_2_chars", "鲲鹏"},          // 1 talk in 1,000
    {"rare_4_chars", "饕餮盛宴"},      // 1 in 1,000
    {"common_10pct", "氪金"},          // 1 in 10
    {"common_4_chars", "瑞兽盛宴"},    // 1 in 10; its pairs apart in another 1 in 10
    {"absent", "麒麟瑞兽"},            // nowhere
    {"ascii_i", "nvidia"},             // "NVIDIA" or "Nvidia" in 1 in 1,000
    {"alternation", "鲲鹏|饕餮盛宴"},  // 2 in 1,000
};

std::string talk_text(ChineseCorpus& corpus, int64_t i, size_t* text_bytes) {
  std::string t = corpus.text(300);
  if (i % 1000 == 7) t += "鲲鹏";
  if (i % 1000 == 500) t += "饕餮盛宴";
  if (i % 10 == 3) t += "氪金";
  if (i % 10 == 4) t += "瑞兽盛宴";
  if (i % 10 == 5) t += "瑞兽" + corpus.text(20) + "兽盛" + corpus.text(20) + "盛宴";
  if (i % 1000 == 250) t += i % 2 ? "NVIDIA" : "Nvidia";
  t += corpus.text(300);
  *text_bytes += t.size();
  return t;
}

// None to eight comments of 5 to 80 characters; the keywords are in some of them too (in talks that do
// not hold them).
std::vector<std::string> comment_texts(ChineseCorpus& corpus, std::mt19937_64& rng, int64_t i, size_t* text_bytes) {
  std::vector<std::string> out;
  if (!with_comments()) return out;
  for (size_t k = 0, n = rng() % 9; k < n; ++k) {
    std::string t = corpus.text(5 + rng() % 76);
    if (k == 0 && i % 1000 == 17) t += "鲲鹏";
    if (k == 0 && i % 1000 == 510) t += "饕餮盛宴";
    if (k == 0 && i % 20 == 11) t += "瑞兽盛宴";
    *text_bytes += t.size();
    out.push_back(std::move(t));
  }
  return out;
}

// Distinct pairs of consecutive characters (code points) within the texts added.
class PairCount {
 public:
  void add(const std::string& text) {
    char32_t prev = 0;
    for (size_t i = 0; i < text.size();) {
      auto b = static_cast<unsigned char>(text[i]);
      size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = len == 1 ? b : b & (0x7F >> len);
      for (size_t k = 1; k < len && i + k < text.size(); ++k) c = c << 6 | (text[i + k] & 0x3F);
      if (i > 0) _pairs.insert(static_cast<uint64_t>(prev) << 32 | c);
      prev = c;
      i += len;
    }
  }
  size_t count() const { return _pairs.size(); }

 private:
  std::unordered_set<uint64_t> _pairs;
};

// Records written but not yet in the server's n-gram index, as the plan of a count reports it
// (queryPlanner.ngramPending); -1 when the plan does not say (a server without the index).
int64_t ngram_pending(mongoc_client_t* c) {
  Bson reply;
  bson_error_t err;
  if (!command(c, "zsxq",
               R"({"explain": {"count": "talk", "query": {"talk.text": {"$regex": ".*x.*", "$options": "is"}}},
                   "verbosity": "queryPlanner"})",
               &reply, &err)) {
    throw std::runtime_error(std::string("explain: ") + err.message);
  }
  bson_iter_t it, pending;
  if (!bson_iter_init(&it, reply.get()) || !bson_iter_find_descendant(&it, "queryPlanner.ngramPending", &pending)) {
    return -1;
  }
  if (BSON_ITER_HOLDS_INT64(&pending)) return bson_iter_int64(&pending);
  if (BSON_ITER_HOLDS_INT32(&pending)) return bson_iter_int32(&pending);
  return -1;
}

// Until the server's n-gram index has every record written (at once without the index); fails when it
// stops catching up.
void wait_for_ngram_index(mongoc_client_t* c) {
  int64_t least = -1;
  auto progress = std::chrono::steady_clock::now();
  for (int64_t pending; (pending = ngram_pending(c)) > 0;) {
    if (least < 0 || pending < least) {
      least = pending;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > std::chrono::minutes(2)) {
      throw std::runtime_error("the n-gram index is stuck with " + std::to_string(pending) + " records to go");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A figure of the server's /proc status in MB: VmHWM (peak resident, with the pages of the database file
// its readers map) or RssAnon (its own memory now).
double rss_mb(pid_t pid, const std::string& field = "VmHWM:") {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Bytes of the SQLite tables whose names start with prefix (the server stopped).
double table_mb(const std::string& dbpath, const std::string& like) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dbpath + "/tarnwick-data.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string sql = "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE '" + like + "'";
  double bytes = 0;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    bytes = sqlite3_column_double(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return bytes / 1e6;
}

struct Side {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<ServerRunner> server;
  Client client;
  double load_seconds = 0, index_wait_seconds = 0, generate_seconds = 0;
  double text_mb = 0, index_mb = 0, records_mb = 0, load_rss_mb = 0;
  size_t distinct_pairs_sample = 0;

  explicit Side(bool index) {
    start(index);
    Bson reply;
    bson_error_t err;
    command(client.get(), "zsxq",
            R"({"createIndexes": "talk", "indexes": [{"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
                {"key": {"create_time": 1}, "name": "create_time_1"},
                {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})",
            &reply, &err);
    Collection talk(mongoc_client_get_collection(client.get(), "zsxq", "talk"));
    ChineseCorpus corpus(7);
    std::mt19937_64 rng(11);
    PairCount pairs;
    constexpr int64_t kPairSample = 10000;
    size_t text_bytes = 0;
    const int64_t n = talk_count();
    constexpr int64_t kBatch = 1000;
    // Every batch is made before the clock starts, so that the load goes on without a pause in which the
    // server could catch up unseen.
    std::vector<std::vector<std::unique_ptr<Bson>>> batches;
    for (int64_t first = 0; first < n; first += kBatch) {
      auto& batch = batches.emplace_back();
      for (int64_t i = first; i < std::min(n, first + kBatch); ++i) {
        auto generate = std::chrono::steady_clock::now();
        std::string text = talk_text(corpus, i, &text_bytes);
        std::vector<std::string> comments = comment_texts(corpus, rng, i, &text_bytes);
        generate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - generate).count();
        if (i < kPairSample) pairs.add(text);
        auto b = std::make_unique<Bson>();
        bson_t child;
        BSON_APPEND_INT64(b->get(), "topic_id", 410000000000000LL + i);
        BSON_APPEND_DOCUMENT_BEGIN(b->get(), "group", &child);
        BSON_APPEND_INT64(&child, "group_id", 88880000000LL + planet_of(i));
        bson_append_document_end(b->get(), &child);
        BSON_APPEND_DATE_TIME(b->get(), "create_time", 1577836800000LL + i * 60000LL);
        BSON_APPEND_DOCUMENT_BEGIN(b->get(), "talk", &child);
        BSON_APPEND_UTF8(&child, "text", text.c_str());
        bson_append_document_end(b->get(), &child);
        if (!comments.empty()) {
          bson_t arr, comment;
          BSON_APPEND_ARRAY_BEGIN(b->get(), "show_comments", &arr);
          for (size_t k = 0; k < comments.size(); ++k) {
            std::string key = std::to_string(k);
            BSON_APPEND_DOCUMENT_BEGIN(&arr, key.c_str(), &comment);
            BSON_APPEND_INT64(&comment, "comment_id", (410000000000000LL + i) * 10 + static_cast<int64_t>(k));
            BSON_APPEND_UTF8(&comment, "text", comments[k].c_str());
            bson_append_document_end(&arr, &comment);
          }
          bson_append_array_end(b->get(), &arr);
        }
        batch.push_back(std::move(b));
      }
    }
    auto began = std::chrono::steady_clock::now();
    Bson opts(R"({"ordered": false})");
    for (const auto& batch : batches) {
      auto ptrs = std::make_unique<const bson_t*[]>(batch.size());
      for (size_t k = 0; k < batch.size(); ++k) ptrs[k] = batch[k]->get();
      if (!mongoc_collection_insert_many(talk.get(), ptrs.get(), batch.size(), opts.get(), nullptr, &err)) {
        throw std::runtime_error(err.message);
      }
    }
    // The load is over when the records can be found through the index too.
    auto wait = std::chrono::steady_clock::now();
    wait_for_ngram_index(client.get());
    auto end = std::chrono::steady_clock::now();
    index_wait_seconds = std::chrono::duration<double>(end - wait).count();
    load_seconds = std::chrono::duration<double>(end - began).count();
    batches.clear();
    distinct_pairs_sample = pairs.count();
    text_mb = static_cast<double>(text_bytes) / 1e6;
    load_rss_mb = rss_mb(server->pid());
    client.reset();
    server->stop();
    index_mb = table_mb(dir->path(), "p%") + table_mb(dir->path(), "d%");
    records_mb = table_mb(dir->path(), "c%");
    start(index);
  }

  void start(bool index) {
    server = std::make_unique<ServerRunner>(dir->path());
    std::vector<std::string> extra;
    if (!index) extra.push_back("--noNgramIndex");
    if (!server->start(false, extra)) throw std::runtime_error("server did not start: " + server->stderr_text());
    client = connect(server->uri());
  }
};

Side& side(bool index) {
  static std::map<bool, std::unique_ptr<Side>> sides;
  auto& s = sides[index];
  if (!s) s = std::make_unique<Side>(index);
  return *s;
}

void BM_Load(benchmark::State& state) {
  bool index = state.range(0) != 0;
  for (auto _ : state) side(index);
  Side& s = side(index);
  state.counters["talks"] = static_cast<double>(talk_count());
  state.counters["talks_per_s"] = static_cast<double>(talk_count()) / s.load_seconds;
  state.counters["load_s"] = s.load_seconds;
  state.counters["index_wait_s"] = s.index_wait_seconds;
  state.counters["generate_s"] = s.generate_seconds;
  state.counters["distinct_pairs_sample"] = static_cast<double>(s.distinct_pairs_sample);
  state.counters["text_MB"] = s.text_mb;
  state.counters["records_MB"] = s.records_mb;
  state.counters["ngram_index_MB"] = s.index_mb;
  state.counters["load_peak_rss_MB"] = s.load_rss_mb;
}
BENCHMARK(BM_Load)->Arg(1)->Arg(0)->ArgNames({"index"})->Iterations(1)->Unit(benchmark::kSecond);

// The search page's filter: the keyword in the talk's text (or in its comments too), in one planet.
std::string search_filter(const std::string& keyword, bool comments) {
  std::string condition = R"({"$regex": ".*)" + keyword + R"(.*", "$options": "is"})";
  std::string planet = R"("group.group_id": {"$numberLong": ")" + std::to_string(searched_planet()) + R"("})";
  if (!comments) return R"({"talk.text": )" + condition + ", " + planet + "}";
  return R"({"$or": [{"talk.text": )" + condition + R"(}, {"show_comments.text": )" + condition + "}], " + planet + "}";
}

void BM_Search(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  bool index = state.range(1) != 0;
  bool comments = state.range(2) != 0;
  Side& s = side(index);
  std::string filter = search_filter(c.keyword, comments);
  Collection talk(mongoc_client_get_collection(s.client.get(), "zsxq", "talk"));
  int64_t count = 0, page = 0;
  auto search = [&] {
    Bson f(filter);
    bson_error_t err;
    count = mongoc_collection_count_documents(talk.get(), f.get(), nullptr, nullptr, nullptr, &err);
    if (count < 0) {
      state.SkipWithError(err.message);
      return false;
    }
    Bson opts(R"({"sort": {"create_time": -1}, "limit": 20})");
    MongoCursor cur(mongoc_collection_find_with_opts(talk.get(), f.get(), opts.get(), nullptr));
    const bson_t* d;
    page = 0;
    while (mongoc_cursor_next(cur.get(), &d)) ++page;
    return true;
  };
  // The server keeps the candidates of its last few keywords (the count and the page of one search
  // share them): before each search, untimed ones of other keywords push this one out, so that each is
  // timed as a keyword typed anew.
  auto push_out = [&] {
    for (const char* other : {"ζ", "ψ", "ω", "θ", "λ"}) {
      Bson f(search_filter(other, comments));
      bson_error_t err;
      mongoc_collection_count_documents(talk.get(), f.get(), nullptr, nullptr, nullptr, &err);
    }
  };
  push_out();
  // The first search reads what it needs from the disk when the file is not (or no longer) in the
  // system's cache: reported apart, the timed ones follow it.
  auto first = std::chrono::steady_clock::now();
  if (!search()) return;
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  double best_ms = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    push_out();
    state.ResumeTiming();
    auto began = std::chrono::steady_clock::now();
    if (!search()) return;
    best_ms =
        std::min(best_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["best_ms"] = best_ms;
  state.SetLabel(std::string(c.name) + (index ? "/index" : "/scan") + (comments ? "/comments" : ""));
  state.counters["hits"] = static_cast<double>(count);
  state.counters["page"] = static_cast<double>(page);
  state.counters["server_rss_MB"] = rss_mb(s.server->pid());
  state.counters["server_anon_MB"] = rss_mb(s.server->pid(), "RssAnon:");
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 0}, {0, 1}})
    ->ArgNames({"case", "index", "comments"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Drops the file's pages from the system's cache (this file's only), so that the next read comes from the disk.
void evict_from_cache(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// SQLite's quick_check of the whole file, and what it said.
double quick_check_seconds(const std::string& file, std::string* verdict) {
  auto began = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    *verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return seconds_since(began);
}

// The duration of the last check the server logged, in ms.
double logged_check_ms(const std::string& log) {
  const std::string line = "checked the data file before writing: ";
  auto at = log.rfind(line);
  if (at == std::string::npos) return -1;
  return std::stod(log.substr(log.rfind(" in ", log.find('\n', at)) + 4));
}

void BM_OpenCheck(benchmark::State& state) {
  Side& s = side(true);
  std::string file = s.dir->path() + "/tarnwick-data.sqlite";
  double start_seconds = 0;
  for (auto _ : state) {
    s.client.reset();
    s.server->stop();
    auto began = std::chrono::steady_clock::now();
    s.start(true);
    start_seconds += seconds_since(began);
  }
  state.counters["open_check_ms"] = logged_check_ms(s.server->log_text());
  state.counters["start_ms"] = start_seconds * 1000 / static_cast<double>(state.iterations());
  s.client.reset();
  s.server->stop();
  state.counters["file_MB"] = static_cast<double>(std::ifstream(file, std::ios::ate | std::ios::binary).tellg()) / 1e6;
  std::string verdict;
  state.counters["quick_check_s"] = quick_check_seconds(file, &verdict);
  auto began = std::chrono::steady_clock::now();
  auto every = tarnwick::dbserver::check_database_file(file, int64_t{1} << 40);
  state.counters["every_page_s"] = seconds_since(began);
  state.counters["pages"] = static_cast<double>(every.pages);

  // The same from the disk, as the first start after the computer starts reads it.
  for (const char* suffix : {"", "-wal"}) evict_from_cache(file + suffix);
  began = std::chrono::steady_clock::now();
  s.start(true);
  state.counters["cold_start_ms"] = seconds_since(began) * 1000;
  state.counters["cold_open_check_ms"] = logged_check_ms(s.server->log_text());
  s.client.reset();
  s.server->stop();
  for (const char* suffix : {"", "-wal"}) evict_from_cache(file + suffix);
  state.counters["cold_quick_check_s"] = quick_check_seconds(file, &verdict);
  s.start(true);
  if (verdict != "ok") state.SkipWithError(("quick_check: " + verdict).c_str());
}
BENCHMARK(BM_OpenCheck)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
