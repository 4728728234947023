// The n-gram index of the searched text, in process: on random texts and keywords its answers equal a
// scan's; explain says when it served a query; it follows inserts, updates, deletes and rolled-back
// writes; it is rebuilt at start when it is missing or was built by another version.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bson.h"
#include "commands/commands.h"
#include "errors.h"
#include "matcher.h"
#include "ngram.h"
#include "platform/files.h"
#include "query.h"
#include "storage.h"
#include "testsupport/chinese_text.h"

namespace tarnwick::dbserver {
namespace {

class DataDir {
 public:
  DataDir() : path(make_temp_folder("ngram-test").string()) {}
  ~DataDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A topic's planet and its comments, as the application stores them beside the text: a comment without
// text is written as an empty document.
struct Extras {
  int64_t group = 0;  // none when 0
  std::vector<std::string> comments;
};

void append_extras(Builder& b, const Extras& extras) {
  if (extras.group) b.open_doc("group").append_int64("group_id", extras.group).close();
  if (extras.comments.empty()) return;
  b.open_array("show_comments");
  for (size_t i = 0; i < extras.comments.size(); ++i) {
    b.open_doc(std::to_string(i));
    if (!extras.comments[i].empty()) b.append_string("text", extras.comments[i]);
    b.close();
  }
  b.close();
}

std::string talk_doc(int64_t n, const std::string& text, const Extras& extras = {}) {
  Builder b;
  b.append_int64("_id", n);
  b.append_int64("create_time", n % 7 * 1000 + n);  // not the insertion order
  b.open_doc("talk").append_string("text", text).close();
  append_extras(b, extras);
  return b.finish();
}

// A question and its answer, as the Q&A collection holds them.
std::string qa_doc(int64_t n, const std::string& question, const std::string& answer, const Extras& extras = {}) {
  Builder b;
  b.append_int64("_id", n);
  b.append_int64("create_time", n % 7 * 1000 + n);
  b.open_doc("question").append_string("text", question).close();
  b.open_doc("answer").append_string("text", answer).close();
  append_extras(b, extras);
  return b.finish();
}

// A keyword search as the application sends it: on one field, or a $or over several (the Q&A search, and
// either with the comments); empty options leave $options out; a planet other than 0 is asked for too.
std::string regex_filter(const std::string& keyword, const std::vector<std::string>& fields = {"talk.text"},
                         const std::string& options = "is", int64_t group = 0) {
  auto condition = [&](Builder& b, const std::string& field) {
    b.open_doc(field).append_string("$regex", ".*" + keyword + ".*");
    if (!options.empty()) b.append_string("$options", options);
    b.close();
  };
  Builder b;
  if (fields.size() == 1) {
    condition(b, fields.front());
  } else {
    b.open_array("$or");
    for (size_t i = 0; i < fields.size(); ++i) {
      condition(b.open_doc(std::to_string(i)), fields[i]);
      b.close();
    }
    b.close();
  }
  if (group) b.append_int64("group.group_id", group);
  return b.finish();
}

struct Answer {
  std::vector<int64_t> page;  // ids of the first page, newest first
  int64_t count = 0;
  int64_t candidates = -1;
};

// The first 20 matches by create_time descending, and the count, as the search page asks for them.
Answer ask_in(ReadTxn& t, const std::string& filter) {
  auto coll = t.catalog()->find("t.talk");
  Builder sort;
  sort.append_int32("create_time", -1);
  QueryExec q(coll, filter, sort.finish(), 0, 20);
  Answer a;
  Doc d;
  while (q.next(t.conn(), &d)) a.page.push_back(d.get("_id").as_int64());
  a.candidates = q.stats().ngram_candidates;
  a.count = count_matching(t.conn(), coll, Doc(filter), 0, 0);
  return a;
}

Answer ask(Storage& s, const std::string& filter) {
  ReadTxn t(s);
  return ask_in(t, filter);
}

// The same question answered by checking every record with the filter.
Answer scan(const std::vector<std::string>& docs, const std::string& filter) {
  Matcher m{Doc(filter)};
  std::vector<std::pair<int64_t, int64_t>> hits;  // (create_time, id)
  for (const auto& d : docs) {
    if (m.matches(Doc(d))) hits.emplace_back(Doc(d).get("create_time").as_int64(), Doc(d).get("_id").as_int64());
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Answer a;
  a.count = static_cast<int64_t>(hits.size());
  for (size_t i = 0; i < hits.size() && i < 20; ++i) a.page.push_back(hits[i].second);
  return a;
}

// Where the index holds the records when a test asks: queued or in blocks in memory, or written to the disk.
enum class Held { Memory, Disk };

std::shared_ptr<const CollectionInfo> make_talks(Storage& s, const std::vector<std::string>& docs,
                                                 Held held = Held::Disk) {
  std::shared_ptr<const CollectionInfo> c;
  {
    WriteTxn t(s);
    c = t.collection("t", "talk", true);
    // The indexes the application makes: the search page's order and its planet.
    for (const char* path : {"create_time", "group.group_id"}) {
      Builder spec;
      spec.append_int32("v", 2);
      spec.open_doc("key").append_int32(path, 1).close();
      spec.append_string("name", std::string(path) + "_1");
      t.create_index(*c, Doc(spec.finish()));
    }
    c = t.collection("t", "talk", false);
    for (const auto& d : docs) t.insert(*c, Doc(d));
    t.commit();
  }
  if (held == Held::Disk) s.flush_ngram_index();
  return c;
}

// Characters that test the folding and the reading of expressions: both cases, the letters other
// scripts or signs fold to (KELVIN SIGN, long s, final sigma), Chinese, and regular-expression syntax.
const std::vector<std::string> kPieces = {
    "a",      "b",      "c",  "A",  "B",  "C",  "k",  "K",      "\u212a", "s",      "S",     "\u017f", "\u03c3",
    "\u03c2", "\u03a3", "量", "化", "交", "易", "中", "文",     ".",      "*",      "(",     ")",      "|",
    "[",      "]",      "\\", "+",  "?",  "\n", " ",  "\u00e9", "\u00c9", "\u00df", "\u1e9e"};

// Words whose pairs are everywhere but seldom one after another: 知识 and 星球 apart, 识星 and 识星球 elsewhere,
// 知识星球 itself now and then, and 哈哈哈 whose one pair repeats.
const std::vector<std::string> kNearWords = {"知识", "星球", "识星", "识星球", "知识星", "哈哈", "哈"};
const std::vector<std::string> kNearKeywords = {"知识星球", "识星球",   "知识星",    "识星",
                                                "哈哈哈",   "哈哈哈哈", "知识.*星球"};

std::string random_text(std::mt19937_64& rng) {
  std::string t;
  for (size_t i = 0, n = rng() % 30; i < n; ++i) {
    switch (rng() % 10) {
      case 0:
      case 1:
        t += testing::chinese_text(rng, 1 + rng() % 20);
        break;
      case 2:
      case 3:
        t += rng() % 40 == 0 ? std::string("知识星球") : kNearWords[rng() % kNearWords.size()];
        break;
      default:
        t += kPieces[rng() % kPieces.size()];
    }
  }
  return t;
}

// A topic's comments: none to eight, now and then one without text.
std::vector<std::string> random_comments(std::mt19937_64& rng) {
  std::vector<std::string> out;
  for (size_t i = 0, n = rng() % 9; i < n; ++i) out.push_back(rng() % 10 == 0 ? std::string() : random_text(rng));
  return out;
}

// A keyword as a user types it: a piece of a stored text (so that there are hits), in either case, or
// random pieces; sometimes with an expression's syntax in it.
std::string random_keyword(std::mt19937_64& rng, const std::vector<std::string>& texts) {
  static const std::vector<std::string> syntax = {".",  "a|b", "量|交易", "(k|s)", "[ab]", "\\.", "x*",     "c+",
                                                  "b?", "^",   "$",       "\\s",   "(?i)", "{2}", ".{1,3}", "\\("};
  std::string k;
  switch (rng() % 5) {
    case 4:
      k = kNearKeywords[rng() % kNearKeywords.size()];
      break;
    case 0: {
      const std::string& t = texts[rng() % texts.size()];
      size_t from = rng() % (t.size() + 1), len = 1 + rng() % 9;
      k = t.substr(from, len);
      break;
    }
    case 1:
      k = kPieces[rng() % kPieces.size()];
      break;
    default:
      for (size_t i = 0, n = 1 + rng() % 4; i < n; ++i) k += kPieces[rng() % kPieces.size()];
  }
  if (rng() % 3 == 0) k.insert(rng() % 2 ? 0 : k.size(), syntax[rng() % syntax.size()]);
  return k;
}

// The records as written (their words queued or in memory blocks), written to the disk in one segment,
// and written in many small segments with the last ones still in memory.
struct Layout {
  const char* name;
  Held held;
  size_t flush_postings;
};
const Layout kLayouts[] = {
    {"memory", Held::Memory, 24u << 20}, {"disk", Held::Disk, 24u << 20}, {"segments", Held::Memory, 300}};

TEST(NgramIndex, AnswersEqualTheScanOnRandomTextsAndKeywords) {
  for (const Layout& setup : kLayouts) {
    SCOPED_TRACE(setup.name);
    DataDir dir;
    Storage s(dir.path, true, true, setup.flush_postings);
    std::mt19937_64 rng(20251215);
    // Talks and questions with their answers, side by side in one collection, written in batches; each of
    // three planets (or none), with comments.
    std::vector<std::string> texts, docs;
    auto extras = [&](int64_t i) {
      Extras e{i % 4, random_comments(rng)};
      texts.insert(texts.end(), e.comments.begin(), e.comments.end());
      return e;
    };
    for (int i = 0; i < 600; ++i) {
      texts.push_back(random_text(rng));
      if (i % 2 == 0) {
        docs.push_back(talk_doc(i, texts.back(), extras(i)));
      } else {
        std::string question = texts.back();
        texts.push_back(random_text(rng));
        std::string answer = texts.back();
        docs.push_back(qa_doc(i, question, answer, extras(i)));
      }
    }
    for (size_t from = 0; from < docs.size(); from += 100) {
      std::vector<std::string> batch(docs.begin() + static_cast<std::ptrdiff_t>(from),
                                     docs.begin() + static_cast<std::ptrdiff_t>(from + 100));
      if (from == 0) {
        make_talks(s, batch, Held::Memory);
        continue;
      }
      {
        WriteTxn t(s);
        auto c = t.collection("t", "talk", false);
        for (const auto& d : batch) t.insert(*c, Doc(d));
        t.commit();
      }
      if (setup.flush_postings < 1000) s.wait_ngram_indexed();  // the small segments are written as it goes
    }
    // Some records change and some go: those the disk's segments hold are then checked by every query.
    {
      WriteTxn t(s);
      auto c = t.collection("t", "talk", false);
      for (size_t i = 0; i < docs.size(); i += 7) {
        int64_t id = Doc(docs[i]).get("_id").as_int64();
        std::string changed = talk_doc(id, random_text(rng), Extras{id % 4, random_comments(rng)});
        t.update(*c, id + 1, Doc(docs[i]), Doc(changed));  // record ids count from 1 in insertion order
        docs[i] = changed;
      }
      for (size_t i = 3; i < docs.size(); i += 11) {
        t.remove(*c, Doc(docs[i]).get("_id").as_int64() + 1, Doc(docs[i]));
        docs[i] = talk_doc(-1, "");  // no longer there: matches nothing
      }
      t.commit();
    }
    std::erase_if(docs, [](const std::string& d) { return Doc(d).get("_id").as_int64() < 0; });
    if (setup.held == Held::Disk) s.flush_ngram_index();
    // Every searched field, the Q&A search over both of its fields, and the talks' and Q&A's searches
    // with the comments; caseless or not; in one planet or in all.
    const std::vector<std::vector<std::string>> fields = {{"talk.text"},
                                                          {"question.text"},
                                                          {"answer.text"},
                                                          {"show_comments.text"},
                                                          {"question.text", "answer.text"},
                                                          {"talk.text", "show_comments.text"},
                                                          {"question.text", "answer.text", "show_comments.text"}};
    const std::vector<std::string> options = {"is", "i", "s", ""};
    int served = 0, asked = 0;
    for (int round = 0; round < 3000; ++round) {
      std::string keyword = random_keyword(rng, texts);
      const auto& on = fields[rng() % fields.size()];
      const std::string& opts = options[rng() % options.size()];
      int64_t group = static_cast<int64_t>(rng() % 4);
      std::string filter;
      try {
        filter = regex_filter(keyword, on, opts, group);
        Matcher check{Doc(filter)};  // invalid expressions (text cut inside a character, "(") are skipped
      } catch (const CommandError&) {
        continue;
      }
      if (group == 0) ++asked;  // in one planet a query may rather take that index
      std::string what = "keyword " + keyword + " on " + on.front() + (on.size() > 1 ? " and more" : "") +
                         " with options '" + opts + "' in planet " + std::to_string(group);
      Answer got = ask(s, filter), want = scan(docs, filter);
      ASSERT_EQ(got.count, want.count) << what;
      ASSERT_EQ(got.page, want.page) << what;
      if (got.candidates >= 0) {
        if (group == 0) ++served;
        EXPECT_GE(got.candidates, got.count) << what;
      }
    }
    // Most keywords have a literal the index can use.
    EXPECT_GT(served, asked / 2);
  }
}

TEST(NgramIndex, ServesPlainKeywordsAndFallsBackWithoutALiteral) {
  DataDir dir;
  Storage s(dir.path);
  make_talks(s, {talk_doc(1, "学习量化交易"), talk_doc(2, "Kelvin \u212a"), talk_doc(3, "abc"), talk_doc(4, "")});
  struct Case {
    std::string keyword;
    int64_t count;
    bool served;
  } cases[] = {
      {"量化", 1, true}, {"量化交易", 1, true}, {"k", 1, true},          {"KELVIN", 1, true}, {"不存在", 0, true},
      {"a.c", 1, true},  {"abc|量化", 2, true}, {"量", 1, true},         {"", 4, false},      {".", 3, false},
      {"a|", 4, false},  {"(?=a)", 1, false},   {"\\x{61}bc", 1, false}, {"a*", 4, false},
  };
  for (const auto& c : cases) {
    Answer a = ask(s, regex_filter(c.keyword));
    EXPECT_EQ(a.count, c.count) << c.keyword;
    EXPECT_EQ(a.candidates >= 0, c.served) << c.keyword;
  }
  // Q&A: either text field may hold the keyword.
  std::string filter = regex_filter("量化", {"question.text", "answer.text"}, "");
  EXPECT_TRUE(ngram_query({{ngram_field("question.text"), ".*量化.*", ""}}).has_value());
  Answer a = ask(s, filter);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.candidates, 0);
}

TEST(NgramIndex, CountsWordsPastTheLastPositionItKeepsLikeTheScan) {
  // Positions are kept up to 65,535 characters into a field: further on, "知识" at one place and "识星",
  // "星球" at the next ones all look the same.
  std::string pad;
  for (int i = 0; i < 70000; ++i) pad += "天";
  std::vector<std::string> docs = {talk_doc(1, pad + "知识 识星 星球"), talk_doc(2, pad + "知识星球"),
                                   talk_doc(3, "知识星球"), talk_doc(4, pad + "别的")};
  for (Held held : {Held::Memory, Held::Disk}) {
    DataDir dir;
    Storage s(dir.path);
    make_talks(s, docs, held);
    for (const char* keyword : {"知识星球", "识星球", "知识", "天知识"}) {
      std::string filter = regex_filter(keyword);
      Answer got = ask(s, filter), want = scan(docs, filter);
      EXPECT_EQ(got.count, want.count) << keyword;
      EXPECT_EQ(got.page, want.page) << keyword;
    }
  }
}

TEST(NgramIndex, CountsWithinAPlanetLikeTheScan) {
  // Most talks in planet 1, a few in 2, some with no planet; the planet's index is read for those in it or
  // for those not in it, whichever are fewer, once more are counted than are checked one by one.
  std::vector<std::string> docs;
  for (int64_t i = 1; i <= 1200; ++i) {
    int64_t planet = i % 20 == 0 ? 2 : i % 20 == 1 ? 0 : 1;
    docs.push_back(talk_doc(i, i % 3 ? "谈知识星球" : "知识 星球", Extras{planet, {}}));
  }
  DataDir dir;
  Storage s(dir.path);
  make_talks(s, docs);
  for (int64_t planet : {1, 2, 3}) {
    for (const char* keyword : {"知识星球", "知识"}) {
      std::string filter = regex_filter(keyword, {"talk.text"}, "is", planet);
      Answer got = ask(s, filter), want = scan(docs, filter);
      EXPECT_EQ(got.count, want.count) << keyword << " in planet " << planet;
      EXPECT_EQ(got.page, want.page) << keyword << " in planet " << planet;
    }
  }
}

// What explain at executionStats tells of the n-gram index.
struct Explained {
  std::vector<std::string> stages;  // from the top; "FETCH within NGRAM" for a sort walk within the candidates
  int64_t candidates = -1, checked = -1;
  int64_t count_from_index = -1;  // ngramCount.count of a count the index answers alone
  std::string ngram_index;        // queryPlanner.ngramIndex
};

// explain of a count, or of a find sorted by create_time descending with a limit, as the search page sends.
Explained explain(Storage& s, const std::string& command, const std::string& filter, int64_t limit) {
  CursorTable cursors;
  Commands commands(s, cursors, false);
  Session session;
  Builder b;
  b.open_doc("explain");
  if (command == "find") {
    b.append_string("find", "talk").append_doc("filter", Doc(filter)).append_int64("limit", limit);
    b.open_doc("sort").append_int32("create_time", -1).close();
  } else {
    b.append_string("count", "talk").append_doc("query", Doc(filter));
  }
  b.close().append_string("verbosity", "executionStats");
  std::string reply = commands.run(session, Doc(b.finish()), "t");
  Doc r(reply);
  EXPECT_EQ(r.get("ok").as_double(), 1.0) << r.get("errmsg").str();
  Explained e;
  auto read_ngram = [&](Doc stage) {
    e.candidates = stage.get("candidates").as_int64();
    e.checked = stage.get("candidatesChecked").as_int64();
  };
  for (Element st = r.get("executionStats").doc().get("executionStages"); st.type == BsonType::Document;
       st = st.doc().get("inputStage")) {
    std::string name(st.doc().get("stage").str());
    if (name == "NGRAM") read_ngram(st.doc());
    if (Element within = st.doc().get("within")) {
      name += " within " + std::string(within.doc().get("stage").str());
      read_ngram(within.doc());
    }
    e.stages.push_back(name);
  }
  if (Element n = r.get("ngramCount")) {
    EXPECT_TRUE(n.doc().get("fromIndexAlone").boolean());
    EXPECT_EQ(n.doc().get("candidatesChecked").as_int64(), 0);  // no stored expressions here
    e.count_from_index = n.doc().get("count").as_int64();
  }
  e.ngram_index = r.get("queryPlanner").doc().get("ngramIndex").str();
  return e;
}

TEST(NgramIndex, ExplainShowsWhenItServedAQuery) {
  // Records 1, 2 and 5 hold every pair of 量化交易, record 2 not one after another; newest first by
  // create_time: 6, 5, 4, ...
  std::vector<std::string> docs = {talk_doc(1, "学习量化交易"), talk_doc(2, "量化 化交易"), talk_doc(3, "谈量化"),
                                   talk_doc(4, "别的"),         talk_doc(5, "量化交易"),    talk_doc(6, "ABC")};
  DataDir built_dir, building_dir, none_dir;
  Storage built(built_dir.path);
  make_talks(built, docs);
  {
    Storage first(building_dir.path, false);
    make_talks(first, docs);
  }
  Storage building(building_dir.path, true, false);  // the index is missing and not built meanwhile
  Storage none(none_dir.path, false);                // as with --noNgramIndex
  make_talks(none, docs);
  std::map<std::string, Storage*> index = {{"built", &built}, {"building", &building}, {"none", &none}};
  using Stages = std::vector<std::string>;
  // The sort order walked within the candidates, or over every record.
  const Stages walk_within = {"LIMIT", "FETCH within NGRAM", "IXSCAN"}, walk = {"LIMIT", "FETCH", "IXSCAN"};
  struct Case {
    std::string index;
    std::string command, keyword;
    int64_t limit;
    Stages stages;
    int64_t candidates, checked, count_from_index;
  } cases[] = {
      // A small page walks the sort order within the candidates and stops when it is full: the first page
      // of one takes record 5; of two, 5 and 1 (the pairs of record 2 are not one after another).
      {"built", "find", "量化交易", 1, walk_within, 2, 1, -1},
      {"built", "find", "量化交易", 2, walk_within, 2, 2, -1},
      // One candidate is fetched and sorted rather than walking the order.
      {"built", "find", "学习", 20, {"LIMIT", "SORT", "FETCH", "NGRAM"}, 1, 1, -1},
      // A count checks every candidate, unless the words alone tell (characters without case), and
      // a literal with case or a pattern that is not plain is checked.
      {"built", "count", "量化交易", 0, {"COUNT", "FETCH", "NGRAM"}, 2, 2, 2},
      {"built", "count", "量化", 0, {"COUNT", "FETCH", "NGRAM"}, 4, 4, 4},
      {"built", "count", "ABC", 0, {"COUNT", "FETCH", "NGRAM"}, 1, 1, -1},
      {"built", "count", "量化.交易", 0, {"COUNT", "FETCH", "NGRAM"}, 3, 3, -1},
      // No literal a match must contain.
      {"built", "count", "", 0, {"COUNT", "COLLSCAN"}, -1, -1, -1},
      {"built", "find", "", 1, walk, -1, -1, -1},
      // Until the index is built, and without one (--noNgramIndex), keyword searches scan.
      {"building", "find", "量化交易", 1, walk, -1, -1, -1},
      {"building", "count", "量化", 0, {"COUNT", "COLLSCAN"}, -1, -1, -1},
      {"none", "find", "量化交易", 1, walk, -1, -1, -1},
      {"none", "count", "量化", 0, {"COUNT", "COLLSCAN"}, -1, -1, -1},
  };
  for (const auto& c : cases) {
    Explained e = explain(*index.at(c.index), c.command, regex_filter(c.keyword), c.limit);
    std::string what = c.command + " " + c.keyword + " limit " + std::to_string(c.limit) + " index " + c.index;
    EXPECT_EQ(e.stages, c.stages) << what;
    EXPECT_EQ(e.candidates, c.candidates) << what;
    EXPECT_EQ(e.checked, c.checked) << what;
    EXPECT_EQ(e.count_from_index, c.count_from_index) << what;
    EXPECT_EQ(e.ngram_index, c.index == "building" ? "building" : "") << what;
  }
}

// A talk whose text is a stored regular expression: it matches a query expression spelt the same.
std::string regex_value_doc(int64_t n, const std::string& pattern, const std::string& options) {
  std::string talk(4, '\0');
  talk += '\x0B';
  talk += std::string("text") + '\0' + pattern + '\0' + options + '\0';
  talk += '\0';
  uint32_t len = static_cast<uint32_t>(talk.size());
  for (int k = 0; k < 4; ++k) talk[k] = static_cast<char>(len >> (8 * k));
  Builder b;
  b.append_int64("_id", n);
  b.append_int64("create_time", n);
  b.append_doc("talk", Doc(talk));
  return b.finish();
}

TEST(NgramIndex, CountsStoredExpressionsLikeTheScan) {
  DataDir dir;
  Storage s(dir.path);
  std::vector<std::string> docs = {talk_doc(1, "谈量化"), regex_value_doc(2, ".*量化.*", "is"),
                                   regex_value_doc(3, ".*别的.*", "is"), regex_value_doc(4, ".*量化.*", "i"),
                                   talk_doc(5, "无关")};
  make_talks(s, docs);
  // "量化" is counted from the index alone; "谈量化" is checked record by record.
  for (const std::string keyword : {"量化", "谈量化"}) {
    std::string filter = regex_filter(keyword);
    Answer got = ask(s, filter), want = scan(docs, filter);
    EXPECT_EQ(got.count, want.count) << keyword;
    EXPECT_EQ(got.page, want.page) << keyword;
  }
  EXPECT_EQ(ask(s, regex_filter("量化")).count, 2);
}

// Changes to records whose words are in memory and to records whose words are on the disk; a write rolled
// back adds no words, not even in memory.
TEST(NgramIndex, FollowsUpdatesDeletesAndRolledBackWrites) {
  for (Held held : {Held::Memory, Held::Disk}) {
    SCOPED_TRACE(held == Held::Disk ? "disk" : "memory");
    DataDir dir;
    Storage s(dir.path);
    auto c = make_talks(s, {talk_doc(1, "量化交易"), talk_doc(2, "别的"), talk_doc(3, "也是量化")}, held);
    std::string quant = regex_filter("量化");
    {
      WriteTxn t(s);
      t.update(*c, 2, Doc(talk_doc(2, "别的")), Doc(talk_doc(2, "也谈量化")));
      t.update(*c, 3, Doc(talk_doc(3, "也是量化")), Doc(talk_doc(3, "不再是")));
      t.remove(*c, 1, Doc(talk_doc(1, "量化交易")));
      t.commit();
    }
    if (held == Held::Disk) s.flush_ngram_index();
    Answer a = ask(s, quant);
    EXPECT_EQ(a.page, std::vector<int64_t>{2});
    EXPECT_EQ(a.count, 1);
    // The three changed records are checked: the removed one and the one without the word drop out.
    EXPECT_EQ(a.candidates, 3);
    {
      WriteTxn t(s);
      t.insert(*c, Doc(talk_doc(4, "量化再来")));
      // not committed: the record and its words go together
    }
    {
      WriteTxn t(s);
      EXPECT_THROW(t.insert(*c, Doc(talk_doc(2, "重复的量化"))), DuplicateKey);
      t.commit();
    }
    s.wait_ngram_indexed();
    a = ask(s, quant);
    EXPECT_EQ(a.candidates, 3);
    EXPECT_EQ(a.count, 1);
    // A record written after a search is found by the same search again (its postings, not kept
    // candidates of the earlier one).
    {
      WriteTxn t(s);
      t.insert(*c, Doc(talk_doc(5, "新的量化")));
      t.commit();
    }
    s.wait_ngram_indexed();
    a = ask(s, quant);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.page, (std::vector<int64_t>{5, 2}));
    EXPECT_EQ(a.candidates, 4);
  }
}

// A read that began before the index wrote its memory to the disk reads neither the new segments (not in its
// snapshot) nor the blocks (gone from memory): it scans, and finds what it would have found before.
TEST(NgramIndex, AReadOlderThanAFlushStillFindsEverything) {
  DataDir dir;
  Storage s(dir.path);
  std::vector<std::string> docs = {talk_doc(1, "量化交易"), talk_doc(2, "别的"), talk_doc(3, "也谈量化")};
  make_talks(s, docs, Held::Memory);
  s.wait_ngram_indexed();
  ReadTxn before(s);
  Answer first = ask_in(before, regex_filter("量化"));
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(first.candidates, 2);
  s.flush_ngram_index();
  Answer later = ask_in(before, regex_filter("量化"));
  EXPECT_EQ(later.count, 2);
  EXPECT_EQ(later.page, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(later.candidates, -1);  // scanned
  // A read that begins now finds the records in the segment.
  EXPECT_EQ(ask(s, regex_filter("量化")).candidates, 2);
}

TEST(NgramIndex, IsRebuiltAtStartWhenMissingOrOlder) {
  DataDir dir;
  std::vector<std::string> docs = {talk_doc(1, "量化交易"), talk_doc(2, "ABC"), talk_doc(3, "量化")};
  {
    Storage s(dir.path);
    make_talks(s, docs);
  }
  auto tamper = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/tarnwick-data.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"missing", "DROP TABLE p1"},
      // An older build's postings (here: none at all) under an older version number.
      {"older", "DELETE FROM p1; UPDATE meta SET value='1' WHERE key='ngram'"},
      // More suspects than are worth checking on every search.
      {"suspects",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT OR IGNORE INTO d1 SELECT i FROM n"},
  };
  for (const auto& c : cases) {
    tamper(c.sql);
    Storage s(dir.path);
    s.wait_ngram_index();
    s.wait_ngram_indexed();
    Answer a = ask(s, regex_filter("量化"));
    EXPECT_EQ(a.count, 2) << c.name;
    EXPECT_EQ(a.candidates, 2) << c.name;
    EXPECT_EQ(ask(s, regex_filter("abc")).count, 1) << c.name;
  }
}

// The records are indexed after start, in steps between other writes: until the index is complete,
// queries scan; writes to records already read, not yet read and new ones all end up in it.
TEST(NgramIndex, IsBuiltInTheBackgroundWhileRecordsChange) {
  DataDir dir;
  std::mt19937_64 rng(11);
  std::vector<std::string> docs;
  for (int64_t i = 1; i <= 3000; ++i) {
    docs.push_back(
        talk_doc(i, testing::chinese_text(rng, 5) + (i % 3 == 0 ? "量化" : "") + testing::chinese_text(rng, 5)));
  }
  {
    Storage s(dir.path, false);
    make_talks(s, docs);
  }
  Storage s(dir.path, true, false);
  std::shared_ptr<const CollectionInfo> c = ReadTxn(s).catalog()->find("t.talk");
  // From the first record to the last at twice the builder's pace, so that records are changed both
  // before the builder reads them and after.
  for (int64_t i = 1; i <= 3000; i += 37) {
    s.build_ngram_step(20);
    WriteTxn t(s);
    std::string& d = docs[i - 1];
    std::string changed = talk_doc(i, i % 2 ? "改成量化" : "不再有");
    t.update(*c, i, Doc(d), Doc(changed));
    d = changed;
    if (i % 5 == 0) {
      t.remove(*c, i, Doc(d));
      d = talk_doc(i, "");  // no longer there: matches nothing
    }
    docs.push_back(talk_doc(10000 + i, "新的量化"));
    t.insert(*c, Doc(docs.back()));
    t.commit();
    Answer got = ask(s, regex_filter("量化")), want = scan(docs, regex_filter("量化"));
    EXPECT_EQ(got.count, want.count) << i;
    EXPECT_EQ(got.page, want.page) << i;
  }
  EXPECT_EQ(ask(s, regex_filter("量化")).candidates, -1);  // not complete yet: a scan
  while (s.build_ngram_step(500)) {
  }
  for (bool on_disk : {false, true}) {
    if (on_disk) s.flush_ngram_index();
    s.wait_ngram_indexed();
    for (const char* keyword : {"量化", "改成", "新的", "不再"}) {
      Answer got = ask(s, regex_filter(keyword)), want = scan(docs, regex_filter(keyword));
      EXPECT_EQ(got.count, want.count) << keyword;
      EXPECT_EQ(got.page, want.page) << keyword;
      // Served by the index: its candidates are the matches and the records changed after it read them.
      EXPECT_GE(got.candidates, want.count) << keyword;
      EXPECT_LE(got.candidates, want.count + 82) << keyword;
    }
  }
}

// Not the index itself, but what its reads depend on: the log is copied into the database file shortly
// after a commit, so that it does not grow for the server's whole life and records are read from the
// file rather than looked up in the log.
TEST(Storage, CopiesTheLogIntoTheDatabaseAfterCommits) {
  DataDir dir;
  Storage s(dir.path);
  std::mt19937_64 rng(3);
  std::vector<std::string> docs;
  for (int64_t i = 1; i <= 500; ++i) docs.push_back(talk_doc(i, testing::chinese_text(rng, 400)));
  make_talks(s, docs);  // about 2 MB
  auto file = std::filesystem::path(dir.path) / "tarnwick-data.sqlite";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(file) < (1 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::filesystem::file_size(file), 1u << 20);
}

TEST(NgramIndex, FoldsCaseAsCaselessExpressionsDo) {
  // Each pair is one caseless class of the expression engine.
  std::pair<uint32_t, uint32_t> same[] = {{'a', 'A'},     {'k', 0x212A},  {'s', 0x17F},     {0x3C2, 0x3A3},
                                          {0xDF, 0x1E9E}, {0xE5, 0x212B}, {0xFF41, 0xFF21}, {0x430, 0x410}};
  for (auto [x, y] : same) EXPECT_EQ(fold_case(x), fold_case(y)) << std::hex << x << " " << y;
  EXPECT_NE(fold_case('a'), fold_case('b'));
  EXPECT_EQ(fold_case(0x91CF), 0x91CFu);  // 量
}

}  // namespace
}  // namespace tarnwick::dbserver
