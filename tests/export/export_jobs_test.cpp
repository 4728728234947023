/*
 * Checks how a time range is cut into chunks, how column names become folder names, and how export
 * jobs turn stored topics into folders of documents. A job test saves topics to the database, runs
 * an ExportJob on its own thread of execution, and compares the messages left in the queue with
 * the folders and texts on disk. The database server is shared by the suite, while its contents
 * are cleared and the output folder is made anew before each test. The count in a request is the
 * total shown in the progress messages, so it has to agree with the topics the test saves.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include <fstream>
#include <map>
#include <set>

#include "db/bson_codec.h"
#include "db/repository.h"
#include "export/export_jobs.h"
#include "export_fixtures.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Times are built in the zone of CST(), so the expected values do not depend on the time zone of
// the machine.
QDateTime cst(int y, int mo, int d, int h, int mi, int s) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), CST());
}

// Converts to the same zone before formatting, so a chunk bound held in another zone still
// compares equal. Milliseconds are not shown.
std::string text_of(const QDateTime& t) {
  return t.toTimeZone(CST()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// One row of the chunk table: by_month picks the function under test, and chunks holds its
// expected result as text.
struct ChunkCase {
  const char* name;
  bool by_month;
  QDateTime start, end;
  // label, start, end
  std::vector<std::array<std::string, 3>> chunks;
};

// Month chunks follow the calendar, while day chunks are 24-hour windows counted from the start
// time: from 10:00 on the 1st the first one ends at 09:59:59 on the 2nd. Neighbouring chunks leave
// no gap because an end takes in its whole second, which the filter test below pins down. A start
// equal to the end still gives one chunk.
TEST(ExportChunks, MonthAndDayChunksStartAtTheStartAndEndAtTheEnd) {
  const std::vector<ChunkCase> cases = {
      {"month over three months",
       true,
       cst(2024, 1, 15, 10, 0, 0),
       cst(2024, 3, 10, 8, 0, 0),
       {{"2024-01", "2024-01-15 10:00:00", "2024-01-31 23:59:59"},
        {"2024-02", "2024-02-01 00:00:00", "2024-02-29 23:59:59"},
        {"2024-03", "2024-03-01 00:00:00", "2024-03-10 08:00:00"}}},
      {"month from 31 January at 20:00",
       true,
       cst(2024, 1, 31, 20, 0, 0),
       cst(2024, 2, 2, 0, 0, 0),
       {{"2024-01", "2024-01-31 20:00:00", "2024-01-31 23:59:59"},
        {"2024-02", "2024-02-01 00:00:00", "2024-02-02 00:00:00"}}},
      {"month across a year",
       true,
       cst(2023, 12, 31, 23, 59, 59),
       cst(2024, 1, 1, 0, 0, 0),
       {{"2023-12", "2023-12-31 23:59:59", "2023-12-31 23:59:59"},
        {"2024-01", "2024-01-01 00:00:00", "2024-01-01 00:00:00"}}},
      {"month, start equal to end",
       true,
       cst(2024, 5, 1, 9, 0, 0),
       cst(2024, 5, 1, 9, 0, 0),
       {{"2024-05", "2024-05-01 09:00:00", "2024-05-01 09:00:00"}}},
      {"day over three days",
       false,
       cst(2024, 1, 1, 10, 0, 0),
       cst(2024, 1, 3, 12, 0, 0),
       {{"2024-01-01", "2024-01-01 10:00:00", "2024-01-02 09:59:59"},
        {"2024-01-02", "2024-01-02 10:00:00", "2024-01-03 09:59:59"},
        {"2024-01-03", "2024-01-03 10:00:00", "2024-01-03 12:00:00"}}},
      {"day, shorter than a day",
       false,
       cst(2024, 1, 1, 10, 0, 0),
       cst(2024, 1, 2, 9, 0, 0),
       {{"2024-01-01", "2024-01-01 10:00:00", "2024-01-02 09:00:00"}}},
      {"day, start equal to end",
       false,
       cst(2024, 1, 1, 10, 0, 0),
       cst(2024, 1, 1, 10, 0, 0),
       {{"2024-01-01", "2024-01-01 10:00:00", "2024-01-01 10:00:00"}}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = c.by_month ? month_chunks(c.start, c.end) : day_chunks(c.start, c.end);
    std::vector<std::array<std::string, 3>> got;
    // Comparing text instead of QDateTime values makes a failed case readable in the test output.
    for (const TimeChunk& chunk : chunks) got.push_back({chunk.label, text_of(chunk.start), text_of(chunk.end)});
    EXPECT_EQ(got, c.chunks);
  }
}

// The zone is 8 hours ahead of UTC, so midnight on 1 January becomes 16:00 on 31 December. The
// upper bound gains 999 ms; without them a topic from 23:59:59.500 would fall between this chunk
// and the next, which begins at 00:00:00.
TEST(ExportChunks, TheFilterTakesInTheWholeLastSecondInUtc) {
  Json filter = create_time_filter(cst(2024, 1, 1, 0, 0, 0), cst(2024, 1, 31, 23, 59, 59));
  EXPECT_EQ(date_of(filter["create_time"]["$gte"]), QDateTime(QDate(2023, 12, 31), QTime(16, 0, 0), QTimeZone::utc()));
  EXPECT_EQ(date_of(filter["create_time"]["$lte"]),
            QDateTime(QDate(2024, 1, 31), QTime(15, 59, 59, 999), QTimeZone::utc()));
}

// Covers characters that a folder name cannot hold, names ending in a dot or space, and Windows
// device names. A device name counts also in lower case and before an extension, as in "con.txt",
// but not as the start of a longer word such as "CONSOLE". When several columns reduce to one
// name, the later ones get a running number in brackets.
TEST(ColumnFolderNames, EachColumnGetsOneSafeFolderOfItsOwn) {
  const std::string long_name(300, 'x');
  // The limit is 150 bytes: 60 letters leave 90 bytes, which hold 30 whole characters of 3 bytes.
  const std::string long_chinese = std::string(60, 'a') + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "专";  // 3 bytes each: the cut falls on a character boundary
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"周报", "周报"},
      {"a/b", "a_b"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there", "tab_here"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"notes.", "notes_"},
      {"trailing  ", "trailing__"},
      {".hidden", ".hidden"},
      {"CON", "CON_"},
      {"con.txt", "con.txt_"},
      {"LPT1", "LPT1_"},
      {"CONSOLE", "CONSOLE"},
      {long_name, std::string(150, 'x')},
      {long_chinese, std::string(60, 'a') + long_chinese.substr(60, 90)},
  };
  for (const auto& [column, folder] : cases) EXPECT_EQ(column_folder_name(column), folder) << column;

  // Names that fall on one folder, also one differing only in case, never share it.
  EXPECT_EQ(column_folder_names({"a/b", "a_b", "A_B", "a:b", "c"}),
            (std::vector<std::string>{"a_b", "a_b (2)", "A_B (3)", "a_b (4)", "c"}));
}

// Jobs against our database server with the real writers.
class ExportJobsTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so a test that stops it must start it again before it ends.
  static void SetUpTestSuite() { db_ = new TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override {
    db_->clear();
    out_ = make_temp_dir("bulk");
  }

  // Builds a talk document. The defaults, owner 1 and group 9, match what request() asks for, so a
  // test passes other values to make a talk that has to be left out. The number in the text is
  // what topics_in() looks for.
  static Json talk(std::int64_t id, const std::string& time, std::int64_t owner = 1,
                   std::vector<std::string> columns = {}, std::int64_t group = 9) {
    Json doc = {{"topic_id", id},
                {"group", {{"group_id", group}}},
                {"type", "talk"},
                {"talk", {{"owner", {{"user_id", owner}, {"name", "作者"}}}, {"text", "正文" + std::to_string(id)}}},
                {"create_time", time}};
    // Without columns the key is left out altogether instead of holding an empty array.
    if (!columns.empty()) {
      doc["columns"] = Json::array();
      for (const auto& name : columns) doc["columns"].push_back({{"name", name}});
    }
    return doc;
  }
  // The id appears in the question alone; topics_in() searches for that text as well as for the
  // text of a talk.
  static Json qa(std::int64_t id, const std::string& time) {
    return Json{{"topic_id", id},
                {"group", {{"group_id", 9}}},
                {"type", "q&a"},
                {"question", {{"owner", {{"name", "小明"}}}, {"text", "问题" + std::to_string(id)}}},
                {"answer", {{"owner", {{"name", "老师"}}}, {"text", "回答"}}},
                {"create_time", time}};
  }
  static void save(Topics topics) { bulk_save_topics(topics); }

  // The job is told the count and the test supplies it by hand, so a wrong number here shows up in
  // the expected fractions and labels.
  ExportRequest request(const QDateTime& start, const QDateTime& end, std::int64_t count, bool only_owner = false) {
    return ExportRequest{start, end, 9, only_owner, count, {}};
  }

  // Runs the job on this thread and returns every message it put; the flag must be clear afterwards.
  template <typename Run>
  std::vector<std::pair<double, std::string>> run(const ExportRequest& r, Run&& body) {
    // The queue and the flag are shared with the job, which lets the test read both after the work
    // is done. The flag starts as true so that the check below proves that the job cleared it.
    auto queue = std::make_shared<ProgressQueue>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    ExportJob job(r, queue, running);
    body(job);
    EXPECT_FALSE(running->load());
    std::vector<std::pair<double, std::string>> messages;
    while (auto m = queue->get_nowait()) messages.emplace_back(m->fraction, m->label);
    return messages;
  }

  // Plain files directly in the output folder are listed too, so a stray file would also break a
  // comparison.
  std::set<std::string> folders() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.insert(entry.path().filename().string());
    return names;
  }
  // Topic numbers in the order their texts appear in the folder's Markdown.
  std::vector<int> topics_in(const std::string& folder) const {
    std::string md = read_text(out_ / folder / (folder + ".md"));
    // The search text ends in a bare line feed and would not match a line ended with CR LF.
    std::erase(md, '\r');  // lines end the system's way
    std::vector<std::pair<std::size_t, int>> found;
    for (int id = 1; id < 100; ++id) {
      // The line feed keeps number 1 from matching the text of number 12. Ids from 1 to 99 are
      // searched, so test topics must stay in that range.
      std::string needle = "正文" + std::to_string(id) + "\n";
      if (auto at = md.find(needle); at != std::string::npos) found.emplace_back(at, id);
      needle = "问题" + std::to_string(id) + "\n";
      if (auto at = md.find(needle); at != std::string::npos) found.emplace_back(at, id);
    }
    // Sorting by position in the text turns the hits, found in id order, into document order.
    std::sort(found.begin(), found.end());
    std::vector<int> ids;
    for (auto [at, id] : found) ids.push_back(id);
    return ids;
  }

  static TestDatabase* db_;
  fs::path out_;
};
TestDatabase* ExportJobsTest::db_ = nullptr;

using Messages = std::vector<std::pair<double, std::string>>;

// Saves topics right at the edges of the range and expects four of them: 1, 2, 3 and 6. Topics 4
// and 5 lie a second outside it, and 7 belongs to group 10.
TEST_F(ExportJobsTest, MonthMergeWritesOneDocumentPerMonthOldestFirst) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  // The picture goes into storage before the job runs, under the id that the talk's image entry
  // names.
  Image picture = store_picture(501, test_picture(64, 48));
  Json with_picture = talk(6, "2024-03-01T00:00:00.000+0800");
  with_picture["talk"]["images"] = Json::array({{{"image_id", 501}, {"type", "png"}}});
  save({talk(2, "2024-01-31T23:59:59.500+0800"),  // the last millisecond of January still belongs to it
        talk(1, "2024-01-15T10:00:00.000+0800"),  // exactly the start
        talk(3, "2024-03-10T08:00:00.400+0800"),  // inside the end second
        talk(4, "2024-03-10T08:00:01.000+0800"),  // after the end
        talk(5, "2024-01-15T09:59:59.000+0800"),  // before the start
        talk(7, "2024-02-10T12:00:00.000+0800", 1, {}, 10), with_picture});
  ExportRequest r = request(cst(2024, 1, 15, 10, 0, 0), cst(2024, 3, 10, 8, 0, 0), 4);
  // The hand-written total is checked against the repository's own count for the same range, since
  // the fractions below are worked out from it. If they differ, there is no point in going on.
  ASSERT_EQ(count_talk("", 9, false, create_time_filter(r.start_date, r.end_date)), 4);

  Messages messages = run(r, [&](ExportJob& job) { job._export_by_month_merge(out_, TopicType::TALK); });

  // February holds only another planet's talk: no folder, but its progress message with an unchanged count.
  EXPECT_EQ(
      messages,
      (Messages{{0.5, "导出进度: 2/4"}, {0.5, "导出进度: 2/4"}, {1.0, "导出进度: 4/4"}, {1.0, "导出完成, 总贴数4个"}}));
  EXPECT_EQ(folders(), (std::set<std::string>{"2024-01", "2024-03"}));
  // Topic 2 was saved before topic 1, so this order comes from the creation time and not from the
  // order of saving.
  EXPECT_EQ(topics_in("2024-01"), (std::vector<int>{1, 2}));
  EXPECT_EQ(topics_in("2024-03"), (std::vector<int>{6, 3}));
  for (const char* ext : {".docx", ".pdf"})
    EXPECT_TRUE(fs::is_regular_file(out_ / "2024-03" / (std::string("2024-03") + ext)));
  // After the title page and the contents, oldest first.
  EXPECT_EQ(pdf_page_lines(out_ / "2024-01" / "2024-01.pdf", 3).front(), "2024-01-15_10-00-00");
  // March contains the talk with the picture; January has none and must not get an empty assets
  // folder.
  EXPECT_FALSE(files_in(out_ / "2024-03" / "assets").empty());
  EXPECT_FALSE(fs::exists(out_ / "2024-01" / "assets"));
}

// Three windows start at 10:00 on the 1st, 2nd and 3rd. The second holds nothing but a talk, which
// a Q&A export leaves out, so it gives a progress message but no folder. Only Markdown is read
// here, so the test needs no Linux checker.
TEST_F(ExportJobsTest, DayMergeOfQasUsesWindowsFromTheStartTime) {
  save({qa(1, "2024-01-01T11:00:00.000+0800"), qa(2, "2024-01-02T09:00:00.000+0800"),
        qa(3, "2024-01-03T11:00:00.000+0800"), talk(4, "2024-01-02T11:00:00.000+0800")});
  ExportRequest r = request(cst(2024, 1, 1, 10, 0, 0), cst(2024, 1, 3, 12, 0, 0), 3);

  Messages messages = run(r, [&](ExportJob& job) { job._export_by_day_merge(out_, TopicType::QA); });

  EXPECT_EQ(messages.back(), (std::pair<double, std::string>{1.0, "导出完成, 总贴数3个"}));
  EXPECT_EQ(messages.size(), 4u);  // three windows and the end
  // 09:00 on the 2nd lies in the window that began at 10:00 on the 1st.
  EXPECT_EQ(folders(), (std::set<std::string>{"2024-01-01", "2024-01-03"}));
  EXPECT_EQ(topics_in("2024-01-01"), (std::vector<int>{1, 2}));
  EXPECT_EQ(topics_in("2024-01-03"), (std::vector<int>{3}));
}

TEST_F(ExportJobsTest, NoMergeWritesOneFolderPerTopicOfTheOwner) {
  // Stores the account with user id 1, whose talks the request for the owner's topics must pick
  // out. Of the four talks, 3 has another author and 4 another group, which leaves the total of 2.
  save_account(Account(Json{{"user_id", 1}, {"name", "星主"}, {"avatar_url", ""}, {"location", ""}}, "", true));
  save({talk(1, "2024-05-01T08:00:00.000+0800"), talk(2, "2024-05-02T09:30:15.000+0800"),
        talk(3, "2024-05-03T10:00:00.000+0800", 2),  // not the owner's
        talk(4, "2024-05-04T10:00:00.000+0800", 1, {}, 10)});
  ExportRequest r = request(cst(2024, 5, 1, 0, 0, 0), cst(2024, 5, 31, 23, 59, 59), 2, true);

  Messages messages = run(r, [&](ExportJob& job) { job._export_by_no_merge(out_, TopicType::TALK); });

  EXPECT_EQ(messages, (Messages{{0.5, "导出进度: 1/2"}, {1.0, "导出进度: 2/2"}, {1.0, "导出完成, 总贴数2个"}}));
  // Without merging, a folder is named after the topic's creation time to the second, with dashes
  // in place of colons.
  EXPECT_EQ(folders(), (std::set<std::string>{"2024-05-01_08-00-00", "2024-05-02_09-30-15"}));
  EXPECT_NE(read_text(out_ / "2024-05-02_09-30-15" / "2024-05-02_09-30-15.md").find("正文2"), std::string::npos);
}

// The names are chosen to clash or to need changing: "a/b" turns into "a_b", which is also a
// column of its own, and the long name is cut to 150 characters. Talk 5 has no column and so
// appears in no folder.
TEST_F(ExportJobsTest, ColumnMergeKeepsEveryColumnInItsOwnFolder) {
  const std::string long_name(300, 'x');
  save({talk(1, "2024-05-01T08:00:00.000+0800", 1, {"a/b", "CON"}),  // in two columns: counted twice
        talk(2, "2024-05-02T08:00:00.000+0800", 1, {".."}), talk(3, "2024-05-03T08:00:00.000+0800", 1, {long_name}),
        talk(4, "2024-05-04T08:00:00.000+0800", 1, {"a_b"}), talk(5, "2024-05-05T08:00:00.000+0800"),
        talk(6, "2024-06-05T08:00:00.000+0800", 1, {"六月"})});  // a column with nothing in the range
  // The total counts talks, not their places in columns: 1 to 4 lie in May and have a column.
  ExportRequest r = request(cst(2024, 5, 1, 0, 0, 0), cst(2024, 5, 31, 23, 59, 59), 4);

  Messages messages = run(r, [&](ExportJob& job) { job._export_by_column_merge(out_); });

  ASSERT_EQ(messages.size(), 6u);  // five columns with talks, the end; the empty column reports nothing
  // Talk 1 is written in two columns, so five are processed against a total of four and the
  // fraction passes 1: 5 / 4 = 1.25.
  EXPECT_EQ(messages[4], (std::pair<double, std::string>{1.25, "导出进度: 5/4"}));
  EXPECT_EQ(messages[5].second, "导出完成, 总贴数4个");
  std::set<std::string> names = folders();
  EXPECT_EQ(names, (std::set<std::string>{"a_b", "a_b (2)", "CON_", "__", std::string(150, 'x')}));
  std::map<int, int> documents_per_talk;
  for (const std::string& name : names) {
    // The document must bear the folder's name, bracketed number included, which topics_in()
    // relies on to find the Markdown.
    ASSERT_TRUE(fs::is_regular_file(out_ / name / (name + ".pdf"))) << name;
    for (int id : topics_in(name)) ++documents_per_talk[id];
  }
  // Counting by talk proves that nothing was lost or overwritten where two columns share a name,
  // without fixing which of them got the number.
  EXPECT_EQ(documents_per_talk, (std::map<int, int>{{1, 2}, {2, 1}, {3, 1}, {4, 1}}));
}

// Two months fail for different reasons: a file takes the place of January's folder, and
// February's talk has an owner without a name. March must come out as usual.
TEST_F(ExportJobsTest, AFailedMonthIsCountedAndTheNextMonthIsStillExported) {
  Json nameless = talk(3, "2024-02-10T08:00:00.000+0800");
  nameless["talk"]["owner"].erase("name");
  save({talk(1, "2024-01-10T08:00:00.000+0800"), nameless, talk(4, "2024-03-10T08:00:00.000+0800")});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the job starts.
  std::ofstream(out_ / "2024-01") << "a file where January's folder would go";
  ExportRequest r = request(cst(2024, 1, 1, 0, 0, 0), cst(2024, 3, 31, 0, 0, 0), 3);

  // The job is set up here and not through run(), because its success and failure counts are read
  // afterwards.
  auto queue = std::make_shared<ProgressQueue>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  ExportJob job(r, queue, running);
  job._export_by_month_merge(out_, TopicType::TALK);

  EXPECT_EQ(job.success(), 1);
  EXPECT_EQ(job.failure(), 2);
  EXPECT_FALSE(running->load());
  Messages messages;
  while (auto m = queue->get_nowait()) messages.emplace_back(m->fraction, m->label);
  EXPECT_EQ(messages.back().second, "导出完成, 总贴数3个, 其中2个导出失败, 详见日志");
  EXPECT_EQ(topics_in("2024-03"), (std::vector<int>{4}));
  EXPECT_EQ(read_text(out_ / "2024-01"), "a file where January's folder would go");  // untouched
}

// One stored record cannot be read as a topic. Both with and without merging, the job must carry
// on with the other two, count the bad one as a failure and still reach a fraction of 1.0.
TEST_F(ExportJobsTest, AnUnreadableTopicIsSkippedCountedAndNamedInTheLog) {
  Json unreadable = talk(2, "2024-01-12T08:00:00.000+0800");
  unreadable["likes_count"] = "很多";  // not a number: the record does not validate
  save({talk(1, "2024-01-10T08:00:00.000+0800"), unreadable, talk(3, "2024-01-14T08:00:00.000+0800")});
  ExportRequest r = request(cst(2024, 1, 1, 0, 0, 0), cst(2024, 1, 31, 0, 0, 0), 3);
  setup_logging();
  struct Case {
    const char* name;
    // A plain function pointer takes the lambdas below because they capture nothing; that is why
    // the output folder is passed as an argument.
    void (*run)(ExportJob&, const fs::path&);
    // Left empty for the export without merging, which makes no "2024-01" folder to read; the
    // folder names are compared instead.
    std::vector<int> written;  // topics found in the output
  };
  const std::vector<Case> cases = {
      {"no merge", [](ExportJob& job, const fs::path& out) { job._export_by_no_merge(out, TopicType::TALK); }, {}},
      {"by month",
       [](ExportJob& job, const fs::path& out) { job._export_by_month_merge(out, TopicType::TALK); },
       {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same folder, so the first one's output must go before the second is
    // checked.
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto queue = std::make_shared<ProgressQueue>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    ExportJob job(r, queue, running);
    c.run(job, out_);
    EXPECT_FALSE(running->load());
    EXPECT_EQ(job.success(), 2);
    EXPECT_EQ(job.failure(), 1);
    Messages messages;
    while (auto m = queue->get_nowait()) messages.emplace_back(m->fraction, m->label);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (std::pair<double, std::string>{1.0, "导出完成, 总贴数3个, 其中1个导出失败, 详见日志"}));
    if (c.written.empty())
      EXPECT_EQ(folders(), (std::set<std::string>{"2024-01-10_08-00-00", "2024-01-14_08-00-00"}));
    else
      EXPECT_EQ(topics_in("2024-01"), c.written);
  }
  close_logging();
  // The log must give the id of the skipped topic, here 2, so that it can be found again.
  EXPECT_NE(read_text(config().log_file()).find("无法读取的帖子已跳过: 2"), std::string::npos);
}

// The server is stopped after the topic is saved and before the job asks for it. The job must turn
// the lost connection into one final message and clear the running flag, which run() checks.
TEST_F(ExportJobsTest, ADatabaseThatStopsAnsweringEndsTheJob) {
  save({talk(1, "2024-01-10T08:00:00.000+0800")});
  ExportRequest r = request(cst(2024, 1, 1, 0, 0, 0), cst(2024, 3, 31, 0, 0, 0), 1);
  db_->manager().stop();
  setup_logging();

  Messages messages = run(r, [&](ExportJob& job) { job._export_by_month_merge(out_, TopicType::TALK); });

  close_logging();
  // The server comes back before the first assertion, since a failed ASSERT leaves the test at
  // once and the suite's other tests use the same server.
  db_->manager().start();
  // The driver's English goes to the log; the message says in Chinese that the job failed and how far it got.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "导出失败: 程序内部错误，详细信息已写入日志 (已处理0/1)");
  // The log entry names the kind of export that broke off, then gives the exception's type on the
  // next line.
  EXPECT_NE(read_text(config().log_file()).find("按月合并 导出中断\ntarnwick::ConnectionFailure: "), std::string::npos);
  EXPECT_TRUE(folders().empty());
}

}  // namespace
}  // namespace tarnwick
