/*
 * Drives the bulk export page the way a user does: it fills in fields, clicks, and checks the
 * boxes shown, the progress window and the folders on disk. An answer is queued before the action
 * that raises a box, and settle() comes between the action and the checks because the page gets
 * its data from tasks. Once a job runs, the tests wait on the progress window's lock instead. The
 * tests share one database and the global config(), so a test that changes the link pattern, the
 * settings or the database's running state also puts it back.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "db/repository.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/export_windows.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
namespace fs = std::filesystem;

// Upper limit for the qWaitFor calls, in milliseconds. qWaitFor returns as soon as its condition
// holds, so the two minutes are spent only when a test is about to fail.
constexpr int kGenerousMs = 120000;

// Reaches the job state the page shares with its worker.
struct Page : ExportFrame {
  // Waits for the page's opening tasks, so a test can read the widgets right after construction.
  // It uses EXPECT because an ASSERT contains a return and cannot be used in a constructor.
  Page() : ExportFrame(nullptr) { EXPECT_TRUE(settle()); }
  using ExportFrame::_bulk;
};

// Builds a talk topic whose text carries its id. The group must match the number at the end of a
// planet's link for the topic to count as that planet's.
Json talk(std::int64_t id, std::int64_t group, const std::string& time, std::vector<std::string> columns = {}) {
  Json doc = {{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "talk"},
              {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", "正文" + std::to_string(id)}}},
              {"create_time", time}};
  // The first push creates the array, so a talk without column names has no "columns" key at all
  // rather than an empty list.
  for (const auto& name : columns) doc["columns"].push_back({{"name", name}});
  return doc;
}

// Builds a question and answer topic, which never carries columns. Saved beside talks, it shows
// that the counts for a talk export leave it out.
Json qa(std::int64_t id, std::int64_t group, const std::string& time) {
  return Json{{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "q&a"},
              {"question", {{"owner", {{"name", "小明"}}}, {"text", "问题"}}},
              {"answer", {{"owner", {{"name", "老师"}}}, {"text", "回答"}}},
              {"create_time", time}};
}

// One database serves the whole suite and is emptied before each test, so a test sees only the
// topics and links it saved itself.
class ExportFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override {
    use_application_fonts();
    db_->clear();
    alerts_testing::reset();
    // With the export directory gone, whatever bulk_folders() finds was written by the current
    // test.
    fs::remove_all(config().export_dir());
  }
  // Runs even when an ASSERT has ended the test early, so window waits and queued answers left
  // behind do not reach the next test.
  void TearDown() override {
    cancel_window_waits();
    alerts_testing::reset();
  }

  static void save(Topics topics) { bulk_save_topics(topics); }
  // Adds a link without a date of its own. The group number goes into the address, which is where
  // the page takes it from to find the planet's topics.
  static void add_planet(const std::string& name, std::int64_t group) {
    add_planet_link(PlanetLink(name, "https://wx.zsxq.com/group/" + std::to_string(group)));
  }
  // Lists the entries directly under the export directory, one for each bulk export. Their order
  // is unspecified, so tests use an index only after checking that there is exactly one.
  static std::vector<fs::path> bulk_folders() {
    std::vector<fs::path> found;
    // directory_iterator throws on a missing directory, and the directory is missing whenever
    // nothing has been exported yet.
    if (fs::exists(config().export_dir()))
      for (const auto& entry : fs::directory_iterator(config().export_dir())) found.push_back(entry.path());
    return found;
  }

  static TestDatabase* db_;
};
TestDatabase* ExportFrameTest::db_ = nullptr;

TEST_F(ExportFrameTest, EveryControlIsNamedAndStartsAsTheUserExpects) {
  Page page;
  // findChildren searches the whole tree, so controls nested in inner containers are checked too.
  for (QWidget* w : page.findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
  EXPECT_EQ(page.days_entry->text(), "1");
  EXPECT_TRUE(page.start_entry->text().isEmpty());
  EXPECT_EQ(page.start_entry->placeholderText(), "起始时间 (YYYY-MM-DD HH:MM:SS)");
  EXPECT_TRUE(page.no_merge_radio->isChecked());
  EXPECT_TRUE(page.talk_radio->isChecked());
  EXPECT_FALSE(page.only_owner_box->isChecked());
  EXPECT_FALSE(page.export_running());
}

// Covers two kinds of bad link. One that no longer matches the address pattern still gets a menu
// entry with a warning tool tip; one whose number is too long is refused only when an export is
// asked for.
TEST_F(ExportFrameTest, AStaleLinkDoesNotStopThePageAndAnOverlongIdIsRefused) {
  add_planet("旧地址", 9);
  // The number has more digits than the 19 a 64-bit integer can hold. The date one day ahead puts
  // this link before the other in the menu, so the second page opens with it selected.
  add_planet_link(PlanetLink("长编号", "https://wx.zsxq.com/group/99999999999999999999999",
                             QDateTime::currentDateTimeUtc().addDays(1)));
  // config() outlives the test, so the pattern is kept here and put back before the second page is
  // built. That page needs the stored links to match again.
  const std::string pattern = config().planet_link_pattern;
  config().planet_link_pattern = "^https://new\\.example/group/\\d+$";
  {
    Page stale;  // built while every stored link names the old address
    ASSERT_EQ(stale.planet_menu->count(), 2);
    EXPECT_EQ(stale.planet_menu->itemData(1, Qt::ToolTipRole).toString().left(4), "链接无效");
  }
  config().planet_link_pattern = pattern;

  // A talk lies inside the range entered below, so an empty search cannot be the reason nothing is
  // exported.
  save({talk(1, 9, "2024-05-01T08:00:00.000+0800")});
  Page page;
  EXPECT_EQ(page.selected_planet(), "长编号");
  page.start_entry->setText("2024-01-01 00:00:00");
  page.end_entry->setText("2024-12-31 00:00:00");
  alerts_testing::queue_answer(alerts::OK);
  page._on_export();
  ASSERT_TRUE(settle());
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "星球 长编号 的链接中的星球编号无效, 请删除后重新添加");
  EXPECT_TRUE(bulk_folders().empty());
}

// The choice is kept by name, not by position: 乙 moves from index 1 to index 2 when the newer 丙 is
// put at the top, and must still be selected. The dates of one and two days ago fix the order as
// newest first.
TEST_F(ExportFrameTest, ShowingThePageReadsThePlanetsAgainAndKeepsTheChoice) {
  add_planet_link(PlanetLink("甲", "https://wx.zsxq.com/group/9", QDateTime::currentDateTimeUtc().addDays(-1)));
  add_planet_link(PlanetLink("乙", "https://wx.zsxq.com/group/10", QDateTime::currentDateTimeUtc().addDays(-2)));
  Page page;
  page.show();
  page.planet_menu->setCurrentIndex(1);
  EXPECT_EQ(page.selected_planet(), "乙");
  page.hide();
  add_planet("丙", 11);  // added on the download page meanwhile
  page.show();
  ASSERT_TRUE(settle());
  QStringList names;
  for (int i = 0; i < page.planet_menu->count(); ++i) names << page.planet_menu->itemText(i);
  EXPECT_EQ(names, QStringList({"丙", "甲", "乙"}));
  EXPECT_EQ(page.planet_menu->currentText(), "乙");
  EXPECT_EQ(page.selected_planet(), "乙");
}

// With no links, selected_planet() returns the placeholder text instead of an empty string, and
// the column list is empty. After the refresh, the columns follow the selected planet: group 9
// gives 周报 and group 10 gives 别的.
TEST_F(ExportFrameTest, PlanetMenuShowsTheLinksAfterARefresh) {
  Page page;
  EXPECT_EQ(page.planet_menu->count(), 0);
  EXPECT_EQ(page.planet_menu->placeholderText(), "请先新增星球链接");
  EXPECT_EQ(page.selected_planet(), "请先新增星球链接");
  EXPECT_TRUE(page._list_current_columns().empty());

  save({talk(1, 9, "2024-05-01T08:00:00.000+0800", {"周报"}), talk(2, 10, "2024-05-01T08:00:00.000+0800", {"别的"})});
  add_planet("甲", 9);
  add_planet("乙", 10);
  EXPECT_EQ(page.planet_menu->count(), 0);  // links added elsewhere appear on refresh
  click(page.refresh_button);
  ASSERT_TRUE(settle());
  ASSERT_EQ(page.planet_menu->count(), 2);
  // The two links are added one right after the other, so the check accepts whichever comes first
  // and then selects each by name.
  EXPECT_EQ(page.selected_planet(), page.planet_menu->itemText(0).toStdString());
  page.planet_menu->setCurrentText("甲");
  EXPECT_EQ(page.selected_planet(), "甲");
  EXPECT_EQ(page._list_current_columns(), (std::vector<std::string>{"周报"}));
  page.planet_menu->setCurrentText("乙");
  EXPECT_EQ(page._list_current_columns(), (std::vector<std::string>{"别的"}));
}

TEST_F(ExportFrameTest, TimeTextCheck) {
  // Month, day and time parts may have one digit, but the year needs four and the separators must
  // match exactly. The date must also exist: 29 February passes for the leap year 2024 and fails
  // for 2023. The last case has full-width digits, which are refused although they are digits in
  // Unicode.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2024-05-01 08:05:09", true},      {"2024-5-1 8:0:0", true},
      {"2024-02-29 23:59:59", true},      {"2024-05-01 08:00", false},
      {"2024/05/01 08:00:00", false},     {"2024-02-30 00:00:00", false},
      {"2023-02-29 00:00:00", false},     {"2024-13-01 00:00:00", false},
      {"2024-05-01 24:00:00", false},     {"2024-05-01 08:60:00", false},
      {"24-05-01 08:00:00", false},       {"2024-05-01T08:00:00", false},
      {"2024-05-01  08:00:00", false},    {"2024-05-01 08:00:00 x", false},
      {"2024-005-01 08:00:00", false},    {"", false},
      {"２０２４-05-01 08:00:00", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(ExportFrame::_validate_date_format(text), ok) << text;
}

TEST_F(ExportFrameTest, QuickRange) {
  Page page;
  // This marker text is no valid time, so any write to the fields by a refused request would show.
  page.start_entry->setText("keep");
  page.end_entry->setText("keep");
  // 0 and -3 are read as numbers and fail for not being positive, so they get their own message.
  // The rest count as unreadable, including 99999999, which fits a 32-bit integer but would reach
  // back more than 270,000 years.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"0", "天数必须是正整数"},
      {"-3", "天数必须是正整数"},
      {"abc", "请输入有效的天数"},
      {"1.5", "请输入有效的天数"},
      {"", "请输入有效的天数"},
      {"99999999", "请输入有效的天数"},
      {"99999999999999999999", "请输入有效的天数"},
  };
  for (const auto& [days, message] : refused) {
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string(alerts::OK));
    page.days_entry->setText(days);
    click(page.apply_button);
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u) << days;
    EXPECT_EQ(shown[0].function, "showerror");
    EXPECT_EQ(shown[0].title, "错误");
    EXPECT_EQ(shown[0].text, message) << days;
    EXPECT_EQ(page.start_entry->text(), "keep");
    EXPECT_EQ(page.end_entry->text(), "keep");
  }

  alerts_testing::reset();
  // The second entry shows that blanks around the number and a leading plus sign are accepted.
  for (const char* days : {"1", " +3 "}) {
    page.days_entry->setText(days);
    // The field holds whole seconds, so the written end can lie up to 999 ms before the click. A
    // click at 12:00:00.700 writes 12:00:00, which would fall before a lower bound that was not
    // moved back by a second.
    QDateTime before = QDateTime::currentDateTime().toTimeZone(CST()).addMSecs(-1000);
    click(page.apply_button);
    QDateTime after = QDateTime::currentDateTime().toTimeZone(CST());
    // fromString gives a time in the machine's own zone. The date and time are put together again
    // in CST(), or the comparison would be hours off on a machine set to another zone.
    auto read = [](QLineEdit* e) {
      return QDateTime(QDateTime::fromString(e->text(), "yyyy-MM-dd HH:mm:ss").date(),
                       QDateTime::fromString(e->text(), "yyyy-MM-dd HH:mm:ss").time(), CST());
    };
    QDateTime end = read(page.end_entry), start = read(page.start_entry);
    ASSERT_TRUE(end.isValid()) << page.end_entry->text().toStdString();
    EXPECT_TRUE(before <= end && end <= after);
    // The range ends at the moment of the click and starts the given number of days earlier at the
    // same clock time, so " +3 " gives a start three days before the end.
    EXPECT_EQ(start, end.addDays(-QString(days).trimmed().toInt()));
  }
  EXPECT_TRUE(alerts_testing::shown().empty());
}

// One request that must not lead to an export. The function names the alert expected and also
// decides which answer is queued for it.
struct RequestCase {
  const char* name;
  std::function<void(Page&)> set_up;
  std::string function, title, text;
};

TEST_F(ExportFrameTest, EveryRefusedRequestShowsItsBoxAndWritesNothing) {
  save({talk(1, 9, "2024-05-01T08:00:00.000+0800", {"周报"}), qa(2, 9, "2024-05-01T08:00:00.000+0800"),
        talk(3, 10, "2024-05-01T08:00:00.000+0800")});
  add_planet("有专栏", 9);
  add_planet("无专栏", 10);
  auto range = [](const char* start, const char* end) {
    return [=](Page& p) {
      p.start_entry->setText(start);
      p.end_entry->setText(end);
    };
  };
  // Runs a and then b on the same page. Both are captured by value, because the returned function
  // is called long after the arguments are gone.
  auto both = [](std::function<void(Page&)> a, std::function<void(Page&)> b) {
    return [=](Page& p) {
      a(p);
      b(p);
    };
  };
  // The blanks around the start and the one-digit month are deliberate: the last two cases use
  // this range and get as far as the question, so the page accepts both.
  auto may = range(" 2024-05-01 00:00:00 ", "2024-5-31 23:59:59");
  const std::string bad_time = "请输入正确的时间格式 (YYYY-MM-DD HH:MM:SS)，例如 2023-01-01 00:00:00";
  // Cases that set neither radio button use the page's defaults, talks without merging. That
  // explains the two counts: 有专栏 has one talk, its Q&A being left out, and a name that matches no
  // planet stands for all of them, which adds the talk of group 10 and makes 2.
  const std::vector<RequestCase> cases = {
      {"empty start", range("", "2024-05-31 23:59:59"), "showerror", "错误", bad_time},
      {"end without seconds", range("2024-05-01 00:00:00", "2024-05-31 23:59"), "showerror", "错误", bad_time},
      {"start after end", range("2024-05-31 23:59:59", "2024-05-01 00:00:00"), "showerror", "错误",
       "起始时间不能晚于结束时间"},
      {"columns of a planet without any",
       both(may,
            [](Page& p) {
              // Q&A is selected as well, so two rules are broken at once. The expected text shows
              // that the lack of columns is reported before the wrong type.
              p.planet_menu->setCurrentText("无专栏");
              p.merge_column_radio->setChecked(true);
              p.qa_radio->setChecked(true);
            }),
       "showerror", "错误", "该星球不存在专栏"},
      {"columns of Q&As",
       both(may,
            [](Page& p) {
              p.planet_menu->setCurrentText("有专栏");
              p.merge_column_radio->setChecked(true);
              p.qa_radio->setChecked(true);
            }),
       "showerror", "错误", "只有话题类型帖子才存在专栏"},
      {"nothing in the range", range("2024-06-01 00:00:00", "2024-06-30 00:00:00"), "showinfo", "提示",
       "没有找到任何帖子"},
      {"no column talk in the range",
       both(range("2024-05-02 00:00:00", "2024-05-02 00:00:00"),
            [](Page& p) {
              // The range has equal ends, which pass the check of start against end. The planet's
              // only column talk is from the day before, so nothing is found.
              p.planet_menu->setCurrentText("有专栏");
              p.merge_column_radio->setChecked(true);
            }),
       "showinfo", "提示", "没有找到任何帖子"},
      {"answered no", both(may, [](Page& p) { p.planet_menu->setCurrentText("有专栏"); }), "askyesno", "确认",
       "共有1个帖子导出，确定吗？"},
      {"all planets, answered no", both(may, [](Page& p) { p._select_planet("无此星球"); }), "askyesno", "确认",
       "共有2个帖子导出，确定吗？"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    c.set_up(page);
    // Clears the record after the set-up, so the single box counted below comes from the click.
    alerts_testing::reset();
    alerts_testing::queue_answer(c.function == "askyesno" ? std::string(alerts::NO) : std::string(alerts::OK));
    click(page.export_button);
    ASSERT_TRUE(settle());
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, c.function);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].text, c.text);
    // No progress window and no folder may appear until the question has been accepted, and that
    // holds for a "no" as well as for a refusal.
    EXPECT_EQ(page.progress_window(), nullptr);
    EXPECT_TRUE(bulk_folders().empty());
  }
}

TEST_F(ExportFrameTest, ConfirmedMonthExportRunsBehindTheProgressWindow) {
  // Only topics 1 and 2 count for the export below: topic 3 belongs to group 10 and topic 4 is
  // from April, after the end of the range.
  save({talk(1, 9, "2024-01-10T08:00:00.000+0800"), talk(2, 9, "2024-03-10T08:00:00.000+0800"),
        talk(3, 10, "2024-02-10T08:00:00.000+0800"), talk(4, 9, "2024-04-10T08:00:00.000+0800")});
  add_planet("甲", 9);
  // Closing the question from its title bar (no answer) goes on as a yes does.
  for (std::optional<std::string> answer : {std::optional<std::string>(alerts::YES), std::optional<std::string>()}) {
    // Both rounds expect exactly one folder, so what the first wrote is removed before the second.
    fs::remove_all(config().export_dir());
    Page page;
    page.show();
    page.start_entry->setText("2024-01-01 00:00:00");
    page.end_entry->setText("2024-03-31 23:59:59");
    page.merge_month_radio->setChecked(true);
    alerts_testing::reset();
    alerts_testing::queue_answer(answer);
    click(page.export_button);
    ASSERT_TRUE(settle());

    ASSERT_NE(page.progress_window(), nullptr);
    EXPECT_EQ(alerts_testing::shown().at(0).text, "共有2个帖子导出，确定吗？");
    ExportProgressWindow* window = page.progress_window();
    auto* label = window->findChild<QLabel*>("progress_label");
    auto* bar = window->findChild<QProgressBar*>();
    // settle() can return while the job is still writing. The lock goes only when the job has
    // ended, so files and the final text must not be checked before this.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_locked(); }, kGenerousMs));
    EXPECT_FALSE(page.export_running());
    EXPECT_EQ(label->text(), "导出完成, 总贴数2个");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(window->isVisible());  // stays open until the user closes it

    auto folders = bulk_folders();
    ASSERT_EQ(folders.size(), 1u);
    std::string name = folders[0].filename().string();
    // Characters that are not format letters are matched as they stand, so the name must be a full
    // date and time followed by the fixed ending.
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(name), "yyyy-MM-dd_HH-mm-ss-批量导出").isValid()) << name;
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "2024-01" / "2024-01.md"));
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "2024-03" / "2024-03.pdf"));
    EXPECT_FALSE(fs::exists(folders[0] / "2024-02"));  // another planet's talk
    window->unlock();
    window->close();
  }
}

// "导出评论", "EPUB" and "纸张大小" start as the settings say, are kept in the settings file when changed, and
// reach what the next export writes.
TEST_F(ExportFrameTest, ExportChoicesAreRememberedAndReachTheDocuments) {
  save({talk(1, 9, "2024-01-10T08:00:00.000+0800")});
  add_planet("甲", 9);
  fs::create_directories(config().setting_dir);
  {
    // This page is destroyed before the next one is built, so the second can take the choices only
    // from the settings and not from widgets still alive.
    Page page;
    EXPECT_FALSE(page.export_comments_box->isChecked());
    EXPECT_FALSE(page.export_epub_box->isChecked());
    EXPECT_EQ(page.paper_menu->currentText(), "US Letter");
    EXPECT_EQ(page.paper_menu->accessibleName(), "纸张大小");
    page.export_epub_box->setChecked(true);
    page.paper_menu->setCurrentIndex(page.paper_menu->findText("A4"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(config().setting.export_epub);
    EXPECT_EQ(config().setting.paper_size, "a4");
    // Reads the file itself, since the checks above cover only the copy in memory. The choice that
    // was not touched must be written too, with its value of false.
    Json saved = Json::parse(testing::read_text(config().setting_file()));
    EXPECT_EQ(saved["export_epub"], true);
    EXPECT_EQ(saved["paper_size"], "a4");
    EXPECT_EQ(saved["export_comments"], false);
  }
  Page page;
  page.show();
  EXPECT_TRUE(page.export_epub_box->isChecked());
  EXPECT_EQ(page.paper_menu->currentText(), "A4");
  page.start_entry->setText("2024-01-01 00:00:00");
  page.end_entry->setText("2024-01-31 23:59:59");
  page.merge_month_radio->setChecked(true);
  alerts_testing::queue_answer(std::optional<std::string>(alerts::YES));
  click(page.export_button);
  ASSERT_TRUE(settle());
  ASSERT_NE(page.progress_window(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.progress_window()->is_locked(); }, kGenerousMs));
  auto folders = bulk_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(folders[0] / "2024-01" / "2024-01.epub"));
  // The page size stands in the PDF as plain text, in points: A4 is 210 mm wide, and 210 / 25.4 *
  // 72 gives 595.27, while US Letter would give 612.
  const std::string pdf = testing::read_text(folders[0] / "2024-01" / "2024-01.pdf");
  EXPECT_NE(pdf.find("/MediaBox [ 0 0 595.27"), std::string::npos);  // A4
  page.progress_window()->unlock();
  page.progress_window()->close();
  // The choices outlive the page in the shared settings, so they are set back here, and settle()
  // lets the change finish before the test ends.
  page.export_epub_box->setChecked(false);
  page.paper_menu->setCurrentIndex(0);
  ASSERT_TRUE(settle());
}

// The flow both pages share, with a job the test holds until it lets it go.
TEST_F(ExportFrameTest, TheFlowUnlocksOnlyWhenTheJobHasEndedAndRefusesASecondExportMeanwhile) {
  // The boxes are compared as "function|title|text", in the order they were shown.
  struct Case {
    const char* name;
    bool job_fails;
    std::vector<std::string> boxes;  // shown once the job has ended
  };
  // In the failing case the exception's own text, "disk on fire", must not reach the user; the box
  // shows a general message and points to the log.
  const std::vector<Case> cases = {
      {"a job that ends", false, {}},
      {"a job that fails at its top", true, {"showerror|错误|导出失败: 程序内部错误，详细信息已写入日志"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config().export_dir());
    alerts_testing::reset();
    Page page;
    // Set by the test and read by the job on its worker thread, hence atomic.
    std::atomic<bool> release{false};
    int asked = 0;
    BulkExport::Steps steps;
    steps.count = [] { return std::int64_t(4); };
    // The comma operator counts the call and then returns whether the total is the 4 given by the
    // count step. The check at the end proves the question was asked only once.
    steps.confirm = [&asked](std::int64_t total) { return ++asked, total == 4; };
    steps.done_text = [](std::int64_t total) { return "完成" + std::to_string(total); };
    steps.run = [&release, fails = c.job_fails](ExportJob&, const fs::path&) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fails) throw std::runtime_error("disk on fire");
    };
    // Starts the flow directly, past the page's fields and database search, so the 4 topics need
    // not exist.
    page._bulk->start(std::move(steps));
    ASSERT_TRUE(settle());  // the count arrives from its task
    ASSERT_NE(page.progress_window(), nullptr);
    ExportProgressWindow* window = page.progress_window();
    auto* label = window->findChild<QLabel*>("progress_label");
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->text() == "正在导出4个帖子，请稍候..."; }, kGenerousMs));
    // Keeps the event loop running a while longer with the job still held, so an unlock that did
    // not wait for the job's end would show up here.
    QTest::qWait(300);
    EXPECT_TRUE(window->is_locked());
    EXPECT_TRUE(page.export_running());

    alerts_testing::queue_answer(alerts::OK);
    // The time fields of this page are empty, which would normally bring up the box about the time
    // format. Getting the other text shows that the check for a running job comes first.
    page._on_export();  // refused before anything is read
    ASSERT_TRUE(settle());
    ASSERT_EQ(alerts_testing::shown().size(), 1u);
    EXPECT_EQ(alerts_testing::shown()[0].text, "导出正在进行中, 请稍后再试");
    alerts_testing::reset();

    release = true;
    // The answer has to be queued before the wait below runs the event loop and lets the failure
    // box appear.
    if (!c.boxes.empty()) alerts_testing::queue_answer(alerts::OK);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_locked(); }, kGenerousMs));
    EXPECT_FALSE(page.export_running());
    std::vector<std::string> boxes;
    for (const auto& box : alerts_testing::shown()) boxes.push_back(box.function + "|" + box.title + "|" + box.text);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(asked, 1);
    // Holds for the failing job too. The run step creates no folder itself, so the flow makes it
    // beforehand and leaves it in place after a failure.
    EXPECT_EQ(bulk_folders().size(), 1u);
    window->close();
  }
}

// The database stops answering under a running job: the box and the window say what failed in Chinese.
TEST_F(ExportFrameTest, AJobThatLosesTheDatabaseSaysWhatFailedInChinese) {
  Page page;
  BulkExport::Steps steps;
  steps.count = [] { return std::int64_t(1); };
  steps.confirm = [](std::int64_t) { return true; };
  steps.done_text = [](std::int64_t total) { return "完成" + std::to_string(total); };
  // Runs the real export without merging, which needs the database. The count and the question
  // above do without it, so the failure comes inside the job.
  steps.run = [](ExportJob& job, const fs::path& folder) { job._export_by_no_merge(folder, TopicType::TALK); };
  // The page's fields are not used here, so the range the job reads from the request is filled in
  // by hand.
  steps.request.start_date = QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc());
  steps.request.end_date = QDateTime(QDate(2024, 12, 31), QTime(0, 0), QTimeZone::utc());
  // The page must be built before this, because it reads the planets from the database as it
  // opens.
  db_->manager().stop();
  alerts_testing::queue_answer(alerts::OK);
  page._bulk->start(std::move(steps));
  ASSERT_TRUE(settle());
  ASSERT_NE(page.progress_window(), nullptr);
  ExportProgressWindow* window = page.progress_window();
  // The result is kept rather than asserted at once, so that the database is started again
  // whatever the wait returned. A failing ASSERT here would leave the following tests without one.
  bool unlocked = QTest::qWaitFor([&] { return !window->is_locked(); }, kGenerousMs);
  db_->manager().start();
  ASSERT_TRUE(unlocked);
  // The ending 0/1 gives the topics done out of the total from the count step. The window and the
  // box must show the same text.
  const std::string said = "导出失败: 无法连接数据库，详细信息已写入日志 (已处理0/1)";
  EXPECT_EQ(window->findChild<QLabel*>("progress_label")->text().toStdString(), said);
  ASSERT_EQ(alerts_testing::shown().size(), 1u);
  EXPECT_EQ(alerts_testing::shown()[0].text, said);
  window->close();
}

// The two pages word the end of a bulk export differently; both go through the one flow and one job.
TEST_F(ExportFrameTest, BothPagesExportTheSameTopicsAndEndWithTheirOwnWords) {
  save({talk(1, 9, "2024-01-10T08:00:00.000+0800"), talk(2, 9, "2024-03-10T08:00:00.000+0800")});
  add_planet("甲", 9);
  // Waits for the job to end, then reads the final text and closes the window. It uses EXPECT
  // because a failing ASSERT returns no value, and this lambda must return the text.
  auto end_text = [](ExportProgressWindow* window) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->is_locked(); }, kGenerousMs));
    QString text = window->findChild<QLabel*>("progress_label")->text();
    window->close();
    return text;
  };

  Page export_page;
  export_page.start_entry->setText("2024-01-01 00:00:00");
  export_page.end_entry->setText("2024-12-31 00:00:00");
  alerts_testing::queue_answer(alerts::YES);
  export_page._on_export();
  ASSERT_TRUE(settle());
  ASSERT_NE(export_page.progress_window(), nullptr);
  EXPECT_EQ(end_text(export_page.progress_window()), "导出完成, 总贴数2个");

  SearchFrame search_page(nullptr);
  // The search page asks through a dialog of its own instead of an alert box, so no answer is
  // queued. The handler must be in place before the export is started, as it clicks the button
  // once the dialog is shown.
  when_shown<ExportConfirmDialog>([](ExportConfirmDialog* d) { click(button_labelled(d, "确认导出")); });
  search_page._on_export();
  ASSERT_TRUE(settle());
  ASSERT_NE(search_page.progress_window(), nullptr);
  EXPECT_EQ(end_text(search_page.progress_window()), "导出完成, 总帖数2");
  // One folder for each page's export: the second neither replaces the first nor writes into it.
  EXPECT_EQ(bulk_folders().size(), 2u);
}

}  // namespace
}  // namespace tarnwick
