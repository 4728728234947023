/*
 * Drives the export page through its own controls and checks what comes back: message boxes, the
 * progress window and the files on disk. The fixture gives each test a cleared database, a reset
 * box recorder and no export folder. Answers to boxes are queued before the click that opens them,
 * and the recorded boxes are read right after it. One test runs a real export to its end; another
 * plays the worker itself, writing to the queue and flag that the page polls from the event loop.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <functional>

#include "db/repository.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/export_frame.h"
#include "ui/widget/export_windows.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
namespace fs = std::filesystem;

// Upper limit for waits on a running job. QTest::qWaitFor returns as soon as its condition holds,
// so the size of this number costs time only when a test fails.
constexpr int kGenerousMs = 120000;

// Reaches the job state the page shares with its worker.
struct Page : ExportFrame {
  // The null parent leaves the page without an owner, so it lives and dies with the test's local
  // variable. The using-declarations below make inherited members public, which compiles only
  // while ExportFrame keeps them accessible to derived classes.
  Page() : ExportFrame(nullptr) {}
  using ExportFrame::_export_running;
  using ExportFrame::_progress_queue;
  using ExportFrame::_progress_window;
};

// The group id decides which planet a talk belongs to, and the text carries the topic id, so two
// talks never share a text.
Json talk(std::int64_t id, std::int64_t group, const std::string& time, std::vector<std::string> columns = {}) {
  Json doc = {{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "talk"},
              {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", "正文" + std::to_string(id)}}},
              {"create_time", time}};
  // Indexing creates the key as null and push_back turns that into an array, so a talk built
  // without column names has no "columns" key at all.
  for (const auto& name : columns) doc["columns"].push_back({{"name", name}});
  return doc;
}

// Takes no columns, which lets tests place a post in a planet without adding to its columns. It
// also shows that counts made for talks leave Q&As out.
Json qa(std::int64_t id, std::int64_t group, const std::string& time) {
  return Json{{"topic_id", id},
              {"group", {{"group_id", group}}},
              {"type", "q&a"},
              {"question", {{"owner", {{"name", "小明"}}}, {"text", "问题"}}},
              {"answer", {{"owner", {{"name", "老师"}}}, {"text", "回答"}}},
              {"create_time", time}};
}

class ExportFrameTest : public ::testing::Test {
 protected:
  // One database serves the whole suite, so isolation between tests rests on the clear() in SetUp.
  static void SetUpTestSuite() { db_ = new TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override {
    use_application_fonts();
    db_->clear();
    alerts_testing::reset();
    fs::remove_all(config().export_dir());
  }
  void TearDown() override {
    cancel_window_waits();
    alerts_testing::reset();
  }

  static void save(Topics topics) { bulk_save_topics(topics); }
  static void add_planet(const std::string& name, std::int64_t group) {
    // The link must end in the same group id as the saved topics: 9 gives ".../group/9", which
    // ties the planet to talks built with group 9.
    add_planet_link(PlanetLink(name, "https://wx.zsxq.com/group/" + std::to_string(group)));
  }
  static std::vector<fs::path> bulk_folders() {
    std::vector<fs::path> found;
    // directory_iterator throws on a missing directory, and SetUp has removed this one, so "never
    // created" and "created but empty" both give an empty list.
    if (fs::exists(config().export_dir()))
      for (const auto& entry : fs::directory_iterator(config().export_dir())) found.push_back(entry.path());
    return found;
  }

  static TestDatabase* db_;
};
TestDatabase* ExportFrameTest::db_ = nullptr;

TEST_F(ExportFrameTest, EveryControlIsNamedAndStartsAsTheUserExpects) {
  Page page;
  // findChildren walks the whole widget tree, and QAbstractButton is the base of push buttons,
  // radio buttons and check boxes. A control added later without an accessible name therefore
  // fails here, and the message gives its class.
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

TEST_F(ExportFrameTest, PlanetMenuShowsTheLinksAfterARefresh) {
  Page page;
  EXPECT_EQ(page.planet_menu->count(), 0);
  EXPECT_EQ(page.planet_menu->placeholderText(), "请先新增星球链接");
  // With no planets the selection reads as the placeholder text, not as an empty string, so code
  // that uses the selection must treat this text as no planet.
  EXPECT_EQ(page.selected_planet(), "请先新增星球链接");
  EXPECT_TRUE(page._list_current_columns().empty());

  save({talk(1, 9, "2024-05-01T08:00:00.000+0800", {"周报"}), talk(2, 10, "2024-05-01T08:00:00.000+0800", {"别的"})});
  add_planet("甲", 9);
  add_planet("乙", 10);
  EXPECT_EQ(page.planet_menu->count(), 0);  // links added elsewhere appear on refresh
  click(page.refresh_button);
  ASSERT_EQ(page.planet_menu->count(), 2);
  // Compared with whatever item comes first, so the test does not depend on the order in which
  // links are listed.
  EXPECT_EQ(page.selected_planet(), page.planet_menu->itemText(0).toStdString());
  page.planet_menu->setCurrentText("甲");
  EXPECT_EQ(page.selected_planet(), "甲");
  EXPECT_EQ(page._list_current_columns(), (std::vector<std::string>{"周报"}));
  page.planet_menu->setCurrentText("乙");
  EXPECT_EQ(page._list_current_columns(), (std::vector<std::string>{"别的"}));
}

TEST_F(ExportFrameTest, TimeTextCheck) {
  // Month, day, hour, minute and second may have one digit, but the year needs four. The date must
  // also exist: February 29 passes in 2024 and fails in 2023. Full-width digits are refused
  // although they are Unicode digits.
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
  page.start_entry->setText("keep");
  page.end_entry->setText("keep");
  // Whole numbers below 1 get their own message. 99999999 fits a 32-bit integer and the
  // twenty-digit number exceeds 64 bits, yet both are answered like text that is no number.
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
  for (const char* days : {"1", " +3 "}) {
    page.days_entry->setText(days);
    // The entry holds whole seconds. A click at 10:00:05.700 is read back as 10:00:05.000, which
    // is earlier than a clock reading taken just before it, so the lower bound gives one second of
    // slack.
    QDateTime before = QDateTime::currentDateTime().toTimeZone(CST()).addMSecs(-1000);
    click(page.apply_button);
    QDateTime after = QDateTime::currentDateTime().toTimeZone(CST());
    // The text names no zone and fromString takes it as local time, so date and time are put
    // together again in CST() to make the result independent of the machine's zone.
    auto read = [](QLineEdit* e) {
      return QDateTime(QDateTime::fromString(e->text(), "yyyy-MM-dd HH:mm:ss").date(),
                       QDateTime::fromString(e->text(), "yyyy-MM-dd HH:mm:ss").time(), CST());
    };
    QDateTime end = read(page.end_entry), start = read(page.start_entry);
    ASSERT_TRUE(end.isValid()) << page.end_entry->text().toStdString();
    EXPECT_TRUE(before <= end && end <= after);
    // For " +3 " trimming and toInt give 3, so an end of 2024-05-10 12:00:00 needs a start of
    // 2024-05-07 12:00:00, to the second.
    EXPECT_EQ(start, end.addDays(-QString(days).trimmed().toInt()));
  }
  EXPECT_TRUE(alerts_testing::shown().empty());
}

// The page state to prepare and the one box expected after the click; `function` also decides
// which answer is queued.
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
  // Captures the two pointers by value. They point to string literals, which outlive the returned
  // closure.
  auto range = [](const char* start, const char* end) {
    return [=](Page& p) {
      p.start_entry->setText(start);
      p.end_entry->setText(end);
    };
  };
  auto both = [](std::function<void(Page&)> a, std::function<void(Page&)> b) {
    return [=](Page& p) {
      a(p);
      b(p);
    };
  };
  // The outer spaces and the one-digit month are part of the test: cases built on this range reach
  // later checks, so the page must accept both.
  auto may = range(" 2024-05-01 00:00:00 ", "2024-5-31 23:59:59");
  const std::string bad_time = "请输入正确的时间格式 (YYYY-MM-DD HH:MM:SS)，例如 2023-01-01 00:00:00";
  // Talks are the default type, so planet 9 counts 1 post, its Q&A left out. A planet name that
  // matches nothing drops the planet filter and counts the talks of both groups, 2.
  const std::vector<RequestCase> cases = {
      {"running", both(may, [](Page& p) { p._export_running->store(true); }), "showinfo", "提示",
       "导出正在进行中, 请稍后再试"},
      {"empty start", range("", "2024-05-31 23:59:59"), "showerror", "错误", bad_time},
      {"end without seconds", range("2024-05-01 00:00:00", "2024-05-31 23:59"), "showerror", "错误", bad_time},
      {"start after end", range("2024-05-31 23:59:59", "2024-05-01 00:00:00"), "showerror", "错误",
       "起始时间不能晚于结束时间"},
      {"columns of a planet without any",
       both(may,
            [](Page& p) {
              // Both refusals apply here, no columns and the wrong type; the expected text shows
              // that the missing columns are reported first.
              p.planet_menu->setCurrentText("无专栏");
              p.merge_column_radio->setChecked(true);
              p.qa_radio->setChecked(true);
            }),
       "showerror", "错误", "该星球不存在专栏"},
      {"columns of Q&As",
       both(may,
            [](Page& p) {
              // This planet has a column, so the request gets past that check and fails on the
              // type alone.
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
              // The range is a single instant. Equal ends pass the order check, but the only talk
              // with a column dates from the day before.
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
    // A fresh page for each case keeps radio buttons and the running flag from leaking into the
    // next. The planets are already stored, so its menu holds them without a refresh.
    Page page;
    c.set_up(page);
    alerts_testing::reset();
    alerts_testing::queue_answer(c.function == "askyesno" ? std::string(alerts::NO) : std::string(alerts::OK));
    click(page.export_button);
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, c.function);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(page.progress_window(), nullptr);
    EXPECT_TRUE(bulk_folders().empty());
  }
}

TEST_F(ExportFrameTest, ConfirmedMonthExportRunsBehindTheProgressWindow) {
  // Only talks 1 and 2 count: talk 3 belongs to group 10 and talk 4 lies after the end of March.
  // Without the planet filter the question would say 3.
  save({talk(1, 9, "2024-01-10T08:00:00.000+0800"), talk(2, 9, "2024-03-10T08:00:00.000+0800"),
        talk(3, 10, "2024-02-10T08:00:00.000+0800"), talk(4, 9, "2024-04-10T08:00:00.000+0800")});
  add_planet("甲", 9);
  // Closing the question from its title bar (no answer) goes on as a yes does.
  for (std::optional<std::string> answer : {std::optional<std::string>(alerts::YES), std::optional<std::string>()}) {
    // SetUp runs once for both rounds, so the first round's folder must go before the second
    // expects exactly one.
    fs::remove_all(config().export_dir());
    Page page;
    page.show();
    page.start_entry->setText("2024-01-01 00:00:00");
    page.end_entry->setText("2024-03-31 23:59:59");
    page.merge_month_radio->setChecked(true);
    alerts_testing::reset();
    alerts_testing::queue_answer(answer);
    click(page.export_button);

    ASSERT_NE(page.progress_window(), nullptr);
    EXPECT_EQ(alerts_testing::shown().at(0).text, "共有2个帖子导出，确定吗？");
    ExportProgressWindow* window = page.progress_window();
    auto* label = window->findChild<QLabel*>("progress_label");
    auto* bar = window->findChild<QProgressBar*>();
    // The wait keeps the event loop turning, which the page needs to poll its queue and unlock the
    // window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_locked(); }, kGenerousMs));
    EXPECT_FALSE(page.export_running());
    EXPECT_EQ(label->text(), "导出完成, 总贴数2个");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(window->isVisible());  // stays open until the user closes it

    auto folders = bulk_folders();
    ASSERT_EQ(folders.size(), 1u);
    std::string name = folders[0].filename().string();
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(name), "yyyy-MM-dd_HH-mm-ss-批量导出").isValid()) << name;
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "2024-01" / "2024-01.md"));
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "2024-03" / "2024-03.pdf"));
    EXPECT_FALSE(fs::exists(folders[0] / "2024-02"));  // another planet's talk
    window->unlock();
    window->close();
  }
}

TEST_F(ExportFrameTest, ProgressWindowUnlocksOnlyAfterTheLastMessage) {
  Page page;
  page._progress_window = new ExportProgressWindow(&page, config().export_dir());
  page._progress_window->lock();
  // Set before the first poll, since a clear flag would let the page treat the job as finished and
  // unlock the window.
  page._export_running->store(true);
  page._progress_queue->put({0.0, "正在导出4个帖子，请稍候..."});
  page._progress_queue->put({0.5, "导出进度: 2/4"});
  // One call takes both waiting messages, so only the second remains visible: 2/4 with the bar at
  // half.
  page._watch_progress_queue();
  auto* label = page._progress_window->findChild<QLabel*>("progress_label");
  auto* bar = page._progress_window->findChild<QProgressBar*>();
  EXPECT_EQ(label->text(), "导出进度: 2/4");
  EXPECT_EQ(bar->value(), bar->maximum() / 2);

  // The job's last message is shown but its flag is still set: the same tick kept the window locked.
  page._progress_queue->put({1.0, "导出完成, 总贴数4个"});
  // Nothing calls the poll by hand this time, so the message appears only if the first call
  // scheduled the next one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return label->text() == "导出完成, 总贴数4个"; }, kGenerousMs));
  EXPECT_TRUE(page._progress_window->is_locked());

  // Clearing the flag is the worker's last step. A later poll then finds it clear and unlocks,
  // leaving the final text in place.
  page._export_running->store(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page._progress_window->is_locked(); }, kGenerousMs));
  EXPECT_EQ(label->text(), "导出完成, 总贴数4个");
  page._progress_window->close();
}

}  // namespace
}  // namespace tarnwick
