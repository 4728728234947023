/*
 * Runs the repository functions against a real server and checks what they store, find and refuse.
 * One TestDatabase serves the whole suite and is cleared before each test, so a test sees only the
 * topics it saved itself. The functions take no connection argument, so the fixture has to be
 * alive whenever they are called. The tests build topics with talk(), qa() and day(), save them in
 * bulk and compare the ids that the searches return, where a later day means an earlier place in
 * the default order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/bson_codec.h"
#include "db/dbms.h"
#include "db/errors.h"
#include "db/repository.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

Json talk(std::int64_t id, std::int64_t group, const std::string& text, const std::string& time,
          std::int64_t owner = 1) {
  return Json{{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "talk"},
              {"talk", {{"owner", {{"user_id", owner}, {"name", "作者"}}}, {"text", text}}},
              {"create_time", time}};
}

Json qa(std::int64_t id, std::int64_t group, const std::string& question, const std::string& answer,
        const std::string& time) {
  return Json{{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "q&a"},
              {"question", {{"text", question}}},
              {"answer", {{"text", answer}}},
              {"create_time", time}};
}

// The day is padded to two digits to keep the time text well-formed. 10:00 at +0800 is 02:00 UTC
// of the same day, which the range test below depends on.
std::string day(int d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-03-%02dT10:00:00.000+0800", d);
  return buf;
}

class RepositoryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why the pointer is static: each test
  // gets a fresh fixture object, but the server outlives them.
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override { db_->clear(); }

  static testing::TestDatabase* db_;
};
testing::TestDatabase* RepositoryTest::db_ = nullptr;

// Takes the cursor by value and reads it to the end. Records are built while reading, so a broken
// stored document throws out of this function.
template <typename T>
std::vector<std::int64_t> ids(Cursor<T> cursor) {
  std::vector<std::int64_t> out;
  while (auto item = cursor.next()) out.push_back(item->topic_id);
  return out;
}

TEST_F(RepositoryTest, DuplicateCountingTakesTheWholeBatch) {
  Topics first;
  for (int i = 0; i < 3; ++i) first.push_back(talk(1000 + i, 7, "t", day(1)));
  // The pair holds the number of topics handled and the number reported as duplicates.
  EXPECT_EQ(bulk_save_topics(first), std::make_pair(3, 0));

  Topics batch;
  for (int i = 0; i < 20; ++i) batch.push_back(talk(1000 + i, 7, "t", day(1)));
  // Only 3 of the 20 exist already, yet all 20 are reported: one known topic marks its whole part
  // as duplicate, although the new ones are stored.
  EXPECT_EQ(bulk_save_topics(batch), std::make_pair(20, 20));
  EXPECT_EQ(count_talk(""), 20);  // the 17 new ones were stored

  Topics mixed;
  for (int i = 0; i < 5; ++i) mixed.push_back(qa(2000 + i, 7, "q", "a", day(2)));
  for (int i = 0; i < 5; ++i) mixed.push_back(talk(3000 + i, 7, "t", day(2)));
  // Q&As and talks are counted as separate parts. Storing 2000 beforehand marks all five q&as as
  // duplicates but none of the five talks, which gives 10 handled and 5 duplicates.
  Topics one{qa(2000, 7, "q", "a", day(2))};
  bulk_save_topics(one);
  EXPECT_EQ(bulk_save_topics(mixed), std::make_pair(10, 5));
  EXPECT_EQ(count_qa(""), 5);
  EXPECT_EQ(count_talk(""), 25);

  // A topic of another type, or without a type, is passed over and not counted, and it raises no
  // error.
  Topics other{Json{{"topic_id", 1}, {"type", "article"}}, Json{{"topic_id", 2}}};
  EXPECT_EQ(bulk_save_topics(other), std::make_pair(0, 0));
}

TEST_F(RepositoryTest, TimeFieldsAreStoredAsInstants) {
  Topics topics{talk(1, 7, "x", "2024-03-05T14:22:10.123+0800")};
  // Three spellings of a time are accepted: with an offset and milliseconds, with Z, and without
  // any zone.
  topics[0]["modify_time"] = "2024-03-05T06:22:10Z";
  topics[0]["stick_time"] = "2024-03-05T06:22:10";
  bulk_save_topics(topics);
  auto stored = find_talk(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->create_time, QDateTime(QDate(2024, 3, 5), QTime(6, 22, 10, 123), QTimeZone::utc()));
  EXPECT_EQ(stored->ctime_cst(), "2024-03-05 14:22");

  // The valid talk stands before the broken one and is still not stored, so the times of a whole
  // part are converted before any of it is inserted.
  Topics bad{talk(2, 7, "x", day(1)), talk(3, 7, "x", "yesterday")};
  try {
    bulk_save_topics(bad);
    FAIL() << "saved a topic with a broken time";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.field(), "create_time");
    EXPECT_NE(std::string(e.what()).find("yesterday"), std::string::npos);
  }
  EXPECT_FALSE(find_talk(2).has_value());  // nothing of that part was inserted

  // The q&a part is handled before the talks even where the batch mixes them, so its failure keeps
  // talk 11 from being stored.
  Topics bad_qa{qa(10, 7, "q", "a", "not a time"), talk(11, 7, "x", day(1))};
  EXPECT_THROW(bulk_save_topics(bad_qa), ValidationError);
  EXPECT_FALSE(find_talk(11).has_value());  // the talks are not attempted after the q&a part failed
}

TEST_F(RepositoryTest, KeywordMatchesCaseAndLineBreaksAndKeepsRegexMeaning) {
  Topics topics{talk(1, 7, "xx ABC yy", day(1)), talk(2, 7, "a\nc", day(2)), talk(3, 7, "nothing", day(3)),
                talk(4, 8, "abc elsewhere", day(4))};
  bulk_save_topics(topics);
  // Group 0 stands for every group, and a keyword of blanks counts as none. "a.c" finds three
  // topics because the dot also matches the line break in "a\nc"; "^x" finds only the text that
  // begins with x.
  struct Case {
    std::string keyword;
    std::int64_t group;
    std::int64_t expected;
  } cases[] = {
      {"", 0, 4}, {"   ", 0, 4}, {"abc", 0, 2}, {"a.c", 0, 3}, {"abc", 7, 1}, {"", 8, 1}, {"", 9, 0}, {"^x", 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_talk(c.keyword, c.group), c.expected) << c.keyword << " " << c.group;
  EXPECT_EQ(ids(search_talk("a.c")), (std::vector<std::int64_t>{4, 2, 1}));  // newest first
}

TEST_F(RepositoryTest, CommentsAreSearchedOnlyWhenAsked) {
  // The topic is taken by value, so the helper changes and returns its own copy.
  auto with_comments = [](Json topic, std::vector<std::string> texts) {
    topic["show_comments"] = Json::array();
    for (const auto& text : texts) topic["show_comments"].push_back(Json{{"owner", {{"name", "读者"}}}, {"text", text}});
    return topic;
  };
  Topics topics{with_comments(talk(1, 7, "正文", day(1)), {"无关", "说到苹果"}), talk(2, 7, "苹果正文", day(2)),
                with_comments(talk(3, 8, "正文", day(3)), {"APPLE pie"}),
                with_comments(qa(4, 7, "问", "答", day(4)), {"苹果"}), qa(5, 7, "苹果?", "", day(5))};
  bulk_save_topics(topics);
  // Topic 1 has the word only in a comment and topic 2 in its text, so asking for comments turns
  // {2} into {2, 1}. Likewise q&a 4 joins q&a 5. In group 8 the only comment is the English one,
  // so the Chinese word finds nothing there.
  struct Case {
    SearchKeyword keyword;
    std::int64_t group;
    std::vector<std::int64_t> talks, qas;
  } cases[] = {
      {SearchKeyword("苹果"), 0, {2}, {5}},
      {SearchKeyword("苹果", true), 0, {2, 1}, {5, 4}},
      {SearchKeyword("apple", true), 0, {3}, {}},  // caseless in comments as in texts
      {SearchKeyword("苹果", true), 8, {}, {}},
      {SearchKeyword("", true), 7, {2, 1}, {5, 4}},  // no keyword: every topic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(search_talk(c.keyword, 0, 0, c.group)), c.talks) << c.keyword.text << c.keyword.in_comments;
    EXPECT_EQ(count_talk(c.keyword, c.group), static_cast<std::int64_t>(c.talks.size())) << c.keyword.text;
    EXPECT_EQ(ids(search_qa(c.keyword, 0, 0, c.group)), c.qas) << c.keyword.text << c.keyword.in_comments;
  }
  // The same condition on both sides, so any server answers it the same way.
  EXPECT_EQ(build_talk_filter(SearchKeyword("k", true), 0, false, std::nullopt).dump(),
            R"({"$or":[{"talk.text":{"$regex":".*k.*","$options":"is"}},)"
            R"({"show_comments.text":{"$regex":".*k.*","$options":"is"}}]})");
}

TEST_F(RepositoryTest, InvalidKeywordReachesTheCallerWithTheServersMessage) {
  Topics topics{talk(1, 7, "x", day(1))};
  bulk_save_topics(topics);
  try {
    count_talk("(");
    FAIL() << "an invalid expression was accepted";
  } catch (const OperationFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Regular expression is invalid"), std::string::npos) << e.what();
  }
  // Creating the search and reading it both stand inside the macro, so the test holds whichever of
  // the two steps raises the error.
  EXPECT_THROW(search_talk("[").to_vector(), DatabaseError);
}

TEST_F(RepositoryTest, QaSearchesQuestionAndAnswerAndExtraFilterOverrides) {
  Topics topics{qa(1, 7, "Hello question", "", day(1)), qa(2, 7, "q", "hello answer", day(2)),
                qa(3, 7, "other", "other", day(3))};
  bulk_save_topics(topics);
  EXPECT_EQ(count_qa("HELLO"), 2);
  // The extra filter is merged key by key. Its $or takes the place of the keyword's $or, while the
  // group condition, which has another key, stays.
  Json extra = {{"$or", Json::array({Json{{"topic_id", 3}}})}};
  EXPECT_EQ(count_qa("hello", 0, extra), 1);  // the extra $or replaces the keyword condition
  EXPECT_EQ(build_qa_filter("k", 7, extra).dump(), R"({"$or":[{"topic_id":3}],"group.group_id":7})");
  // The topics lie at 02:00 UTC on March 1, 2 and 3. The range from March 2 00:00 to March 3 23:00
  // leaves out the first, and the final argument 1 sorts oldest first.
  Json range = {{"create_time",
                 {{"$gte", make_date(QDateTime(QDate(2024, 3, 2), QTime(0, 0), QTimeZone::utc()))},
                  {"$lte", make_date(QDateTime(QDate(2024, 3, 3), QTime(23, 0), QTimeZone::utc()))}}}};
  EXPECT_EQ(ids(search_qa("", 0, 0, 0, range, 1)), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(RepositoryTest, PagingWithSkipAndLimit) {
  Topics topics;
  for (int i = 1; i <= 25; ++i) topics.push_back(talk(i, 7, "t", day(i)));
  bulk_save_topics(topics);
  EXPECT_EQ(ids(search_talk("", 0, 10)).size(), 10u);
  // Newest first, the ids run from 25 down to 1; skipping 20 leaves five, fewer than the limit.
  EXPECT_EQ(ids(search_talk("", 20, 10)), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(ids(search_talk("", 30, 10)).empty());
  // A limit of 0 means no limit, and a skip beyond the end, as above, gives an empty result and
  // not an error.
  EXPECT_EQ(ids(search_talk("", 0, 0)).size(), 25u);
  EXPECT_EQ(ids(search_talk("", 0, 3, 0, false, std::nullopt, 1)), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(RepositoryTest, OnlyOwnerReadsOwnersAfresh) {
  Topics topics{talk(1, 7, "t", day(1), 100), talk(2, 7, "t", day(2), 200)};
  bulk_save_topics(topics);
  // With no owner stored the condition matches nothing; it is not dropped, which would have
  // returned both talks.
  EXPECT_EQ(count_talk("", 0, true), 0);  // no owner known yet
  Json user = {{"user_id", 200}, {"name", "主"}, {"avatar_url", "http://a"}, {"location", "x"}};
  save_account(Account(user, "img", true));
  EXPECT_TRUE(account_exist(200));
  EXPECT_FALSE(account_exist(100));
  // The account saved a moment ago already counts, so the owners are looked up for each search and
  // must not be cached across calls.
  EXPECT_EQ(ids(search_talk("", 0, 0, 0, true)), (std::vector<std::int64_t>{2}));
  save_account(Account(user, "img2", false));  // replaced, not added
  // Saving the same user again without the owner flag takes the ownership away, so the count
  // returns to 0.
  EXPECT_EQ(count_talk("", 0, true), 0);
}

TEST_F(RepositoryTest, BrokenStoredDocumentFailsWhereItIsRead) {
  Topics topics{talk(1, 7, "t", day(1)), talk(2, 7, "t", day(2))};
  // Saving does not check for the post, so this talk is stored. Newest first, the intact talk 2 is
  // delivered and only the second next() throws: a caller may have handled good records before it
  // meets the error.
  topics[0].erase("talk");
  bulk_save_topics(topics);
  auto cursor = search_talk("");
  EXPECT_EQ(cursor.next()->topic_id, 2);
  try {
    cursor.next();
    FAIL() << "a talk without its post was accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.field(), "talk");
  }
}

TEST_F(RepositoryTest, Columns) {
  Topics topics{talk(1, 7, "t", day(1)), talk(2, 7, "t", day(2)), talk(3, 8, "t", day(3))};
  topics[0]["columns"] = Json::array({Json{{"name", "A"}}, Json{{"name", "B"}}});
  topics[1]["columns"] = Json::array({Json{{"name", "A"}}});
  topics[2]["columns"] = Json::array({Json{{"name", "C"}}});
  bulk_save_topics(topics);
  auto names = list_columns(7);
  // The names come back without a promised order, so they are sorted before the comparison. A is
  // used by two topics and listed once.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  // Unlike in the counts and searches, group 0 does not stand for every group here.
  EXPECT_TRUE(list_columns(0).empty());
  EXPECT_TRUE(list_columns(99).empty());
  EXPECT_EQ(count_talk("", 7, false, Json{{"columns.name", "A"}}), 2);
  EXPECT_EQ(count_talk("", 0, false, Json{{"columns.name", {{"$exists", 1}}}}), 3);
}

TEST_F(RepositoryTest, PlanetLinks) {
  auto at = [](int minute) { return QDateTime(QDate(2024, 1, 1), QTime(0, minute), QTimeZone::utc()); };
  add_planet_link(PlanetLink("甲", "https://wx.zsxq.com/group/1", at(1)));
  add_planet_link(PlanetLink("乙", "https://wx.zsxq.com/group/2", at(2)));
  add_planet_link(PlanetLink("丙", "https://wx.zsxq.com/group/3", at(3)));
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& l : list_planet_links()) out.push_back(l.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"丙", "乙", "甲"}));
  // The new time has to be later than the fixed minutes of 2024-01-01 used above, which moves the
  // oldest link to the front. An unknown name changes nothing.
  update_planet_link_time("甲");
  EXPECT_EQ(names().front(), "甲");
  update_planet_link_time("nobody");
  // The first link clashes only by name, the second only by address; either is enough. The message
  // carries the name that was submitted, so the second one speaks of 丁 although the stored link
  // belongs to 乙.
  for (auto dup : {PlanetLink("甲", "https://wx.zsxq.com/group/9"), PlanetLink("丁", "https://wx.zsxq.com/group/2")}) {
    try {
      add_planet_link(dup);
      FAIL() << "duplicate stored";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "星球 " + dup.name + " 的名称或链接已经存在");
    }
  }
  delete_planet_link("乙");
  delete_planet_link("nobody");
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(RepositoryTest, KeyValueEntries) {
  EXPECT_FALSE(find_setting("k").has_value());
  save_setting("k", Json{{"a", 1}});
  // Saving an existing key replaces its value, and the new value may be of another JSON type.
  save_setting("k", Json("second"));
  EXPECT_EQ(find_setting("k")->value, "second");
}

TEST_F(RepositoryTest, ConcurrentSavesAndSearches) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // An exception that leaves a thread function ends the whole program, so it is caught here and
    // counted.
    threads.emplace_back([t, &failures] {
      try {
        for (int round = 0; round < 10; ++round) {
          Topics batch;
          // The ids never meet: rounds lie 100 apart with 20 topics each, and threads 100000
          // apart. Thread 2 in round 3 writes 200300 to 200319. Altogether 4 × 10 × 20 gives the
          // 800 expected below.
          for (int i = 0; i < 20; ++i) batch.push_back(talk(t * 100000 + round * 100 + i, t, "并发", day(1 + i)));
          bulk_save_topics(batch);
          // For thread 0 the group is 0, which sets no group condition, so it also reads what the
          // other threads are writing.
          search_talk("并发", 0, 10, t).to_vector();
          count_talk("", t);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_talk(""), 800);
}

}  // namespace
}  // namespace tarnwick
