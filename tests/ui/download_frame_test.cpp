// The download page on the offscreen platform with our database server and scripted browsers: the planet
// chooser and its add window, the four harvest buttons, and the log box fed by the harvester's logger.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "db/repository.h"
#include "harvest/harvest_testing.h"
#include "refresh/harvest_lock.h"
#include "shell/config.h"
#include "shell/first_start.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/testing.h"
#include "ui/frame/download_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using alerts_testing::ShownBox;
using testing::ScriptedBrowsers;

// The 1001 at the end is the group id that the topics, coverage and download directory of these
// tests use.
const std::string kLink = "https://wx.zsxq.com/group/1001";

// Waits, with the event loop running, until the condition holds; a generous deadline for a loaded machine.
template <typename F>
bool until(F condition, int timeout_ms = 60000) {
  // A condition that already holds returns at once. Otherwise qWaitFor handles events between
  // checks, and false means the deadline passed, which the callers turn into a failed assertion.
  return QTest::qWaitFor(condition, timeout_ms);
}

// One database serves the whole suite and is emptied before each test, while the browsers, the
// window and the page belong to a single test. A test usually stores its links and scripts
// `browsers` first, then calls open_page(). `page` is null until that call, so nothing may use it
// earlier.
class DownloadPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }

  void SetUp() override {
    testing::use_application_fonts();
    database->clear();
    alerts_testing::reset();
    // config() outlives a single test, so the short waits are set again before each one and not
    // once for the suite.
    config().setting.time_login_wait = 0;
    config().idle_sleep_second = 1;
    config().general_sleep_second = 1;
    config().setting.time_wait_scratch = 1;
  }
  void TearDown() override {
    // A failed ASSERT can leave a test while its harvest still runs. The harvest is therefore
    // stopped first, while the page exists; resetting `main` then deletes the page, which is its
    // child. A test that never opened a page has nothing to stop.
    if (page) page->stop_harvest_for_quit();
    main.reset();
    testing::cancel_window_waits();
    alerts_testing::reset();
  }

  // The page in a shown stand-in main window.
  DownloadFrame* open_page() {
    main = testing::make_master(100, 50, 800, 600);
    auto* layout = new QVBoxLayout(main.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The factory puts scripted sessions in place of chromium, so a test decides what the
    // harvester gets to see and can count the launches.
    page = new DownloadFrame(main.get(), browsers.factory());
    layout->addWidget(page);
    // The chooser is filled once this has settled, so a test may check its entries as soon as
    // open_page() returns.
    EXPECT_TRUE(testing::settle());
    return page;
  }

  // Presses the button and answers the one box it is expected to show.
  std::vector<ShownBox> press(QPushButton* button) {
    // The resets keep the boxes of one press apart from those before and after it. The answer is
    // queued ahead of the click because the box may come up during it. An empty result means that
    // no box was shown, which many tests check for.
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string("Ok"));
    testing::click(button);
    EXPECT_TRUE(testing::settle());
    auto shown = alerts_testing::shown();
    alerts_testing::reset();
    return shown;
  }

  // A function that returns a value can't use ASSERT, so a window that failed to open is only
  // recorded here and null is returned. Callers must check the pointer before they use it.
  AddLinkWindow* open_add_window() {
    testing::click(page->links_frame->add_button);
    EXPECT_TRUE(page->links_frame->add_window());
    return page->links_frame->add_window();
  }

  QString log_text() { return page->log_box->toPlainText(); }

  static testing::TestDatabase* database;
  // Declared before `main`, so it is destroyed after the window and the page that was given its
  // factory.
  ScriptedBrowsers browsers;
  std::unique_ptr<QWidget> main;
  // Owned by `main` through Qt's parent and child relation; never delete it here.
  DownloadFrame* page = nullptr;
};

testing::TestDatabase* DownloadPage::database = nullptr;

// The ASSERT keeps shown[0] from being read when no box came up. It leaves only this helper, so
// the calling test goes on after a failure.
void expect_info(const std::vector<ShownBox>& shown, const std::string& text) {
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showinfo");
  EXPECT_EQ(shown[0].title, "提示");
  EXPECT_EQ(shown[0].text, text);
}

TEST_F(DownloadPage, WithoutPlanetsThePlaceholderShowsAndNothingOpensOrIsDeleted) {
  open_page();
  auto* chooser = page->links_frame;
  EXPECT_EQ(chooser->selected_text(), "请先新增星球链接");
  // The placeholder is not an entry: the menu stays empty, and selected_link() has nothing to hand
  // to the open and delete buttons.
  EXPECT_EQ(chooser->option_menu->count(), 0);
  EXPECT_EQ(chooser->option_menu->placeholderText(), "请先新增星球链接");
  EXPECT_FALSE(chooser->selected_link());

  expect_info(press(page->open_button), "请先添加一个星球链接");
  EXPECT_TRUE(press(chooser->delete_button).empty());
  EXPECT_EQ(browsers.launched(), 0);
  EXPECT_FALSE(page->browser_open());
}

TEST_F(DownloadPage, EachPlanetShowsItsStoredTopicsAndCoverage) {
  add_planet_link(PlanetLink("完整", kLink));
  add_planet_link(PlanetLink("有缺口", "https://wx.zsxq.com/group/2002"));
  add_planet_link(PlanetLink("未下载", "https://wx.zsxq.com/group/3003"));
  // Both topics belong to group 1001, so that planet counts 2 and the others 0. The older one, of
  // 2019-03-03, supplies the first date of the coverage, because the span saved below has no
  // oldest time of its own.
  Topics topics = {Json{{"topic_id", 1},
                        {"type", "talk"},
                        {"group", {{"group_id", 1001}}},
                        {"talk", Json::object()},
                        {"create_time", "2019-03-03T12:00:00.000+0800"}},
                   Json{{"topic_id", 2},
                        {"type", "q&a"},
                        {"group", {{"group_id", 1001}}},
                        {"create_time", "2019-05-01T12:00:00.000+0800"}}};
  bulk_save_topics(topics);
  // 2019-05-01 and 2021-03-02 / 2021-05-17, noon in Shanghai.
  save_coverage(1001, Json::parse(R"([{"oldest": null, "newest": 1556683200000}])"));
  // The spans run from new to old. The upper one starts at 1621224000000 and the lower one ends at
  // 1614657600000, and the time between them is the gap that the label names.
  save_coverage(2002, Json::parse(R"([{"oldest": 1621224000000, "newest": 1621224000001},
                                      {"oldest": null, "newest": 1614657600000}])"));
  open_page();
  auto* chooser = page->links_frame;
  chooser->select_option("完整");
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(chooser->coverage_label->text(), "2 条帖子 · 已完整保存 2019-03-03 至 2019-05-01");
  chooser->select_option("有缺口");
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(chooser->coverage_label->text(), "0 条帖子 · 缺口: 2021-03-02 — 2021-05-17");
  chooser->select_option("未下载");
  ASSERT_TRUE(testing::settle());
  // Without saved coverage the label is the count alone, with no separator after it.
  EXPECT_EQ(chooser->coverage_label->text(), "0 条帖子");
  // Another planet is selected by now, so this shows that an entry keeps its own figures in its
  // tooltip whichever planet the label describes.
  int complete = chooser->option_menu->findText("完整");
  EXPECT_EQ(chooser->option_menu->itemData(complete, Qt::ToolTipRole).toString(),
            "2 条帖子 · 已完整保存 2019-03-03 至 2019-05-01");

  // A screen reader reads the figures, not a fixed name.
  chooser->select_option("完整");
  ASSERT_TRUE(testing::settle());
  QAccessibleInterface* label = QAccessible::queryAccessibleInterface(chooser->coverage_label);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(QAccessible::Name), "2 条帖子 · 已完整保存 2019-03-03 至 2019-05-01");
  EXPECT_EQ(label->text(QAccessible::Description), "星球存档");
}

TEST_F(DownloadPage, EachPlanetKeepsItsScheduleAndShowsItsLastAndNextRun) {
  // The time one day ahead makes 甲 the most recently used planet, so it is the one selected when
  // the page opens.
  add_planet_link(PlanetLink("甲", kLink, QDateTime::currentDateTimeUtc().addDays(1)));
  add_planet_link(PlanetLink("乙", "https://wx.zsxq.com/group/2002"));
  PlanetRun run;
  // Only 乙 gets a run, an hour ago. 甲 has none, which is why its label is empty at first.
  run.time = QDateTime::currentDateTimeUtc().addSecs(-3600);
  run.added = 27;
  run.updated = 5;
  record_planet_run("乙", run);
  open_page();
  auto* chooser = page->links_frame;
  auto* menu = chooser->schedule_menu;
  QStringList labels;
  for (int i = 0; i < menu->count(); ++i) labels << menu->itemText(i);
  EXPECT_EQ(labels, QStringList({"关闭", "每6小时", "每天", "每周"}));
  EXPECT_EQ(chooser->selected_text(), "甲");
  EXPECT_EQ(menu->currentText(), "关闭");
  EXPECT_EQ(chooser->runs_label->text(), "");

  // Chosen for one planet, stored with its link; the other keeps its own.
  menu->activated(menu->findText("每6小时"));
  ASSERT_TRUE(testing::settle());
  // 甲 has no earlier run from which six hours could be counted, so its first one is due at once.
  EXPECT_EQ(chooser->runs_label->text(), "下次: 即将开始");
  // Asks the repository and not the menu, so the checks below prove that a choice was saved and
  // went to the right planet.
  auto stored = [](const std::string& name) {
    for (const auto& link : list_planet_links())
      if (link.name == name) return link;
    return PlanetLink();
  };
  EXPECT_EQ(stored("甲").schedule, Schedule::Every6Hours);
  EXPECT_EQ(stored("乙").schedule, Schedule::Off);

  // QComboBox sends activated() when a user picks an entry. Emitting it takes the same path
  // through the page without opening the list.
  chooser->option_menu->activated(chooser->option_menu->findText("乙"));
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(menu->currentText(), "关闭");
  const QString last =
      "上次: " + run.time.toTimeZone(QTimeZone("Asia/Shanghai")).toString("MM-dd HH:mm") + " 新增 27 条 · 更新 5 条";
  EXPECT_EQ(chooser->runs_label->text(), last);
  menu->activated(menu->findText("每天"));
  ASSERT_TRUE(testing::settle());
  // The daily schedule counts from the last run and not from the moment of choosing: a run one
  // hour ago puts the next one 23 hours ahead.
  const QString next = run.time.addDays(1).toTimeZone(QTimeZone("Asia/Shanghai")).toString("MM-dd HH:mm");
  EXPECT_EQ(chooser->runs_label->text(), last + " · 下次: " + next);
  EXPECT_EQ(stored("乙").schedule, Schedule::Daily);
  // The entry's tooltip carries the runs under the figures.
  EXPECT_TRUE(chooser->option_menu->itemData(chooser->option_menu->findText("乙"), Qt::ToolTipRole)
                  .toString()
                  .endsWith("\n" + last + " · 下次: " + next));

  // Read again from the archive, as at the next start.
  chooser->refresh_options("甲");
  // 乙 was selected until now. Naming 甲 in the refresh selects it, and the menu must then show the
  // schedule stored with that link.
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(menu->currentText(), "每6小时");
}

TEST_F(DownloadPage, TheProgressLabelCountsWhatThisHarvestStored) {
  add_planet_link(PlanetLink("星球", kLink));
  auto talk = [](std::int64_t id, const std::string& text) {
    return Json{{"topic_id", id},
                {"type", "talk"},
                {"group", {{"group_id", 1001}}},
                {"talk", {{"text", text}}},
                {"create_time", "2019-05-01T12:00:00.000+0800"}};
  };
  // Stored before: one that comes again as it was, one that comes edited.
  Topics before = {talk(1, "原样"), talk(2, "初稿")};
  bulk_save_topics(before);
  // The four topics cover each way of counting: 1 is stored with the same text and is a repeat, 2
  // has a new text and is an update, 3 and 4 are unknown and are added. That gives 新增 2, 更新 1 and
  // 重复 1.
  browsers.first_bodies["page"] = [=] {
    return testing::body_result(
        testing::topics_body(Json::array({talk(1, "原样"), talk(2, "改过"), talk(3, "新的"), talk(4, "也是新的")})));
  };
  // The last argument is the request id. It must equal the key in first_bodies, since the
  // harvester learns of the response from this log entry and then fetches the body by that id.
  browsers.first_batch = testing::loaded({testing::log_entry(
      "Network.responseReceived", "XHR", config().api_url + "v2/groups/1001/topics?count=20", "page")});
  open_page();
  EXPECT_EQ(page->progress_label->text(), "");
  EXPECT_TRUE(press(page->open_button).empty());
  // Only the start is compared, because the elapsed time after it differs from run to run.
  ASSERT_TRUE(until([&] { return page->progress_label->text().startsWith("本次: 新增 2 · 更新 1 · 重复 1 · 用时 "); }))
      << page->progress_label->text().toStdString();
  EXPECT_TRUE(press(page->stop_button).empty());
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  ASSERT_TRUE(testing::settle());
  // The counts of the finished harvest stay on the page after the browser has gone.
  EXPECT_TRUE(page->progress_label->text().startsWith("本次: 新增 2 · 更新 1 · 重复 1 · 用时 "));
}

TEST_F(DownloadPage, AStaleLinkStaysMarkedBesideItsCoverageAndIsNotOpened) {
  // The community moved: one stored link names the old address, one the new.
  std::string pattern = config().planet_link_pattern;
  // Stored while the old pattern still holds, so the link is valid at this point and turns stale
  // with the change below. The time one day ahead makes it the selected planet.
  add_planet_link(PlanetLink("旧星球", "https://wx.zsxq.com/group/3005", QDateTime::currentDateTimeUtc().addDays(1)));
  config().planet_link_pattern = "^https://new\\.example/group/\\d+$";
  struct Restore {
    std::string& pattern;
    // The destructor runs even when an ASSERT leaves the test early, so later tests find the usual
    // pattern again.
    ~Restore() { config().planet_link_pattern = pattern; }
  } restore{pattern};
  add_planet_link(PlanetLink("新星球", "https://new.example/group/3006"));
  open_page();
  auto* chooser = page->links_frame;
  auto tip = [chooser](const char* name) {
    return chooser->option_menu->itemData(chooser->option_menu->findText(name), Qt::ToolTipRole).toString();
  };
  // The mark takes the first line of the tooltip and the figures the second. The whole text is
  // compared, so a mark added twice would fail the test.
  const QString stale = "链接无效: 不是当前社区的星球链接, 请删除后重新添加\n0 条帖子";
  EXPECT_EQ(chooser->selected_text(), "旧星球");
  EXPECT_EQ(tip("旧星球"), stale);
  EXPECT_EQ(tip("新星球"), "0 条帖子");

  // Choosing shows the coverage again; the mark stays, once.
  int index = chooser->option_menu->findText("旧星球");
  chooser->option_menu->activated(index);
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(tip("旧星球"), stale);

  auto shown = press(page->open_button);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showerror");
  EXPECT_EQ(shown[0].text, "星球 旧星球 的链接不是当前社区的星球链接, 无法打开, 请删除后重新添加");
  EXPECT_EQ(browsers.launched(), 0);
  EXPECT_FALSE(page->browser_open());
}

TEST_F(DownloadPage, TheCoverageShownFollowsTheHarvest) {
  add_planet_link(PlanetLink("星球", kLink));
  auto talk = [](std::int64_t id) {
    return Json{{"topic_id", id},
                {"type", "talk"},
                {"group", {{"group_id", 1001}}},
                {"talk", {{"text", "主题"}}},
                {"create_time", "2019-05-01T12:00:00.000+0800"}};
  };
  // The top of the planet's timeline holds fewer topics than asked for: it is all there is.
  browsers.first_bodies["top"] = [=] { return testing::body_result(testing::topics_body(Json::array({talk(1)}))); };
  // The address asks for 20 topics and the body under "top" holds 1, so the planet is complete
  // after this one response. With a single topic the coverage starts and ends on the same day.
  browsers.first_batch = testing::loaded({testing::log_entry(
      "Network.responseReceived", "XHR", config().api_url + "v2/groups/1001/topics?count=20", "top")});
  open_page();
  auto* label = page->links_frame->coverage_label;
  EXPECT_EQ(label->text(), "0 条帖子");
  EXPECT_TRUE(press(page->open_button).empty());
  // Shown as soon as the planet is complete, while the browser is still open.
  ASSERT_TRUE(until([&] { return label->text() == "1 条帖子 · 已完整保存 2019-05-01 至 2019-05-01"; }))
      << label->text().toStdString();
  EXPECT_TRUE(page->browser_open());

  // And again when the harvest ends.
  Topics more = {talk(2)};
  // Topic 2 goes straight into the database, past the harvester, so the label can reach 2 only by
  // reading the archive again. It has the same date as topic 1, and the coverage text therefore
  // stays as it was.
  bulk_save_topics(more);
  EXPECT_TRUE(press(page->stop_button).empty());
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  EXPECT_TRUE(until([&] { return label->text() == "2 条帖子 · 已完整保存 2019-05-01 至 2019-05-01"; }))
      << label->text().toStdString();
}

TEST_F(DownloadPage, HarvestButtonsWithoutABrowserOnlyTellTheUser) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  const std::pair<QPushButton*, std::string> cases[] = {
      {page->start_button, "浏览器未打开, 请先点击'打开星球'打开浏览器"},
      {page->pause_button, "浏览器未打开, 请先点击'打开星球'打开浏览器"},
      {page->stop_button, "浏览器未打开, 无需退出"},
  };
  for (const auto& [button, message] : cases) {
    SCOPED_TRACE(button->text().toStdString());
    expect_info(press(button), message);
  }
  // The pause button was among those pressed. Without a browser it must not leave the spider
  // suspended.
  EXPECT_FALSE(page->spider().suspended());
  EXPECT_EQ(browsers.launched(), 0);
}

TEST_F(DownloadPage, WithoutChromiumTheBoxNamesThePackageAndNoHarvestStarts) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  // No browser in the workspace and none installed.
  fs::path installed = system_browser();
  // The path lies in a new directory and names no existing file. The installed browser is put back
  // right after the press and before the assertions, so a failing one can't leave the changed path
  // to later tests.
  set_system_browser(testing::make_temp_dir("no-chromium") / "chromium");
  auto shown = press(page->open_button);
  set_system_browser(installed);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showerror");
  EXPECT_EQ(shown[0].title, "错误");
  EXPECT_NE(shown[0].text.find("请先安装 chromium 和 chromium-driver 软件包"), std::string::npos) << shown[0].text;
  EXPECT_FALSE(page->browser_open());
  EXPECT_EQ(browsers.launched(), 0);
}

TEST_F(DownloadPage, AddingTrimsTheNameSelectsItAndClosesTheWindow) {
  add_planet_link(PlanetLink("旧星球", "https://wx.zsxq.com/group/2002"));
  open_page();
  AddLinkWindow* window = open_add_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), "新增星球链接");
  EXPECT_EQ(window->size(), QSize(400, 250));
  EXPECT_EQ(window->minimumSize(), QSize(400, 250));
  EXPECT_EQ(window->maximumSize(), QSize(400, 250));
  // The window is centred over the main window, which stands at (100, 50) and measures 800 by 600:
  // (800 - 400) / 2 = 200 and (600 - 250) / 2 = 175.
  EXPECT_EQ(window->pos(), QPoint(100 + 200, 50 + 175));
  EXPECT_EQ(window->name_entry->accessibleName(), "输入星球名称");
  EXPECT_EQ(window->link_entry->accessibleName(), "输入星球链接");

  // A second press while it is open changes nothing; the grab keeps the page from taking the click anyway.
  page->links_frame->_on_add();
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(page->links_frame->add_window(), window);
  EXPECT_EQ(testing::open_windows<AddLinkWindow>().size(), 1u);

  window->name_entry->setText("  新星球 ");
  // The link is typed key by key, so the field itself must accept the blanks. They are gone from
  // the stored link, which is compared with kLink below.
  QTest::keyClicks(window->link_entry, " " + QString::fromStdString(kLink) + "  ");
  auto shown = press(window->add_button);
  EXPECT_TRUE(shown.empty());
  ASSERT_TRUE(until([&] { return !page->links_frame->add_window(); }));

  EXPECT_EQ(page->links_frame->selected_text(), "新星球");
  ASSERT_TRUE(page->links_frame->selected_link());
  EXPECT_EQ(page->links_frame->selected_link()->link, kLink);
  EXPECT_EQ(page->links_frame->option_menu->currentText(), "新星球");
  auto stored = list_planet_links();
  ASSERT_EQ(stored.size(), 2u);
  // The list runs from the most recently used planet to the least, so the one just added stands
  // before 旧星球.
  EXPECT_EQ(stored[0].name, "新星球");
  EXPECT_EQ(stored[0].link, kLink);
}

TEST_F(DownloadPage, InvalidRecordsGetTheHintAndKeepWhatWasTyped) {
  open_page();
  const std::string hint = "1. 名字必须长于1个字符\n2. 链接的正确格式类似 https://wx.zsxq.com/group/51122554184184";
  EXPECT_EQ(planet_link_hint(), hint);
  struct Case {
    const char* name;
    std::string link;
  };
  // Each row breaks one rule: a trailing slash, a query, an id that is no number, a foreign host,
  // and last a name of blanks beside a valid link. A pattern that matched only part of the address
  // would let the first two pass.
  const Case cases[] = {
      {"星球", kLink + "/"},
      {"星球", kLink + "?from=share"},
      {"星球", "https://wx.zsxq.com/group/abc"},
      {"星球", "https://evil.example/group/1001"},
      {"   ", kLink},
  };
  AddLinkWindow* window = open_add_window();
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " / '" + c.name + "'");
    window->name_entry->setText(QString::fromUtf8(c.name));
    window->link_entry->setText(QString::fromStdString(c.link));
    auto shown = press(window->add_button);
    expect_info(shown, hint);
    // The same pointer shows that the window stayed open and was not closed and built anew, which
    // would lose the typed text.
    ASSERT_EQ(page->links_frame->add_window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->name_entry->text(), QString::fromUtf8(c.name));
    EXPECT_EQ(window->link_entry->text(), QString::fromStdString(c.link));
  }
  EXPECT_TRUE(list_planet_links().empty());

  testing::click(window->cancel_button);
  ASSERT_TRUE(until([&] { return !page->links_frame->add_window(); }));
  EXPECT_EQ(page->links_frame->selected_text(), "请先新增星球链接");
}

TEST_F(DownloadPage, DuplicatesAreRefusedWithTheRepositorysMessage) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  AddLinkWindow* window = open_add_window();
  ASSERT_TRUE(window);
  // Each row clashes in one field only, so the name and the link are each shown to be unique on
  // their own.
  const std::pair<const char*, std::string> cases[] = {
      {"星球", "https://wx.zsxq.com/group/3003"},  // the same name
      {"别名", kLink},                             // the same link
  };
  for (const auto& [name, link] : cases) {
    SCOPED_TRACE(name);
    window->name_entry->setText(QString::fromUtf8(name));
    window->link_entry->setText(QString::fromStdString(link));
    auto shown = press(window->add_button);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, "showerror");
    // A duplicate is reported through showerror but under the title 提示, so expect_info() doesn't
    // fit here.
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, std::string("星球 ") + name + " 的名称或链接已经存在");
    EXPECT_EQ(page->links_frame->add_window(), window);
  }
  EXPECT_EQ(list_planet_links().size(), 1u);
}

// The database refuses the application (a wrong password): every operation fails at once.
struct RefusedDatabase {
  // Initialised before the constructor's body runs, so it keeps the working password that the body
  // then replaces.
  std::string password = config().db_password;
  RefusedDatabase() {
    config().db_password = "WrongPassword000";
    // The password counts when a connection is made, so changing the setting has to be followed by
    // a new connection, here and in the destructor.
    reconnect();
  }
  ~RefusedDatabase() {
    config().db_password = password;
    reconnect();
  }
};

std::shared_ptr<testing::CaptureSink> attach(const std::string& logger) {
  auto capture = std::make_shared<testing::CaptureSink>();
  // The logger outlives the test, so each attach() needs a detach() with the same logger name, or
  // the sink goes on collecting in later tests.
  get_logger(logger)->sinks().push_back(capture);
  return capture;
}

void detach(const std::shared_ptr<testing::CaptureSink>& capture, const std::string& logger) {
  auto& sinks = get_logger(logger)->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
}

TEST_F(DownloadPage, DatabaseFailuresAreShownAndThePageStaysUsable) {
  auto window_log = attach("add_link_window");
  auto chooser_log = attach("planet_links_frame");
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  AddLinkWindow* window = open_add_window();
  ASSERT_TRUE(window);
  window->name_entry->setText("新星球");
  window->link_entry->setText("https://wx.zsxq.com/group/4004");
  {
    RefusedDatabase refused;
    auto shown = press(window->add_button);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, "showerror");
    EXPECT_EQ(shown[0].title, "提示");
    // Only the beginning is checked, with rfind at position 0, because the reason after it comes
    // from the failure itself.
    EXPECT_EQ(shown[0].text.rfind("新增星球链接失败: ", 0), 0u) << shown[0].text;
    EXPECT_EQ(page->links_frame->add_window(), window);
    testing::click(window->cancel_button);
    ASSERT_TRUE(until([&] { return !page->links_frame->add_window(); }));

    // Reloading, choosing and deleting fail with a box each; the chooser keeps what it showed.
    alerts_testing::reset();
    // Three operations follow and each shows one box, so three answers must be waiting; press()
    // would queue just one. Settling after each operation keeps them from overlapping.
    for (int i = 0; i < 3; ++i) alerts_testing::queue_answer(std::string("Ok"));
    page->links_frame->refresh_options();
    ASSERT_TRUE(testing::settle());
    page->links_frame->option_menu->activated(0);
    ASSERT_TRUE(testing::settle());
    testing::click(page->links_frame->delete_button);
    ASSERT_TRUE(testing::settle());
    shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& box : shown) {
      EXPECT_EQ(box.function, "showerror");
      EXPECT_EQ(box.title, "错误");
    }
    // A failed reload or delete must not empty the chooser, or the user would have nothing left to
    // try again with.
    EXPECT_EQ(page->links_frame->selected_text(), "星球");
    ASSERT_TRUE(page->links_frame->selected_link());
  }
  // The type of the exception belongs in the log, where a maintainer looks for it; both the window
  // and the chooser have to record it there.
  for (auto* capture : {window_log.get(), chooser_log.get()}) EXPECT_TRUE(capture->contains("tarnwick::"));
  detach(window_log, "add_link_window");
  detach(chooser_log, "planet_links_frame");

  // The refusing database went out of scope above and its destructor connected again, so the same
  // button now works on the same page without a reload.
  testing::click(page->links_frame->delete_button);
  ASSERT_TRUE(testing::settle());
  EXPECT_TRUE(list_planet_links().empty());
  EXPECT_EQ(page->links_frame->selected_text(), "请先新增星球链接");
}

TEST_F(DownloadPage, DeletingTheSelectedPlanetSelectsTheMostRecentlyUsedLeft) {
  // Three days back, so that the stamps set by the picks below, which are of the present, are
  // later than all three of these.
  QDateTime base = QDateTime::currentDateTimeUtc().addDays(-3);
  add_planet_link(PlanetLink("甲", "https://wx.zsxq.com/group/1", base));
  add_planet_link(PlanetLink("乙", "https://wx.zsxq.com/group/2", base.addSecs(60)));
  add_planet_link(PlanetLink("丙", "https://wx.zsxq.com/group/3", base.addSecs(120)));
  open_page();
  auto* chooser = page->links_frame;
  EXPECT_EQ(chooser->selected_text(), "丙");
  EXPECT_EQ(chooser->option_menu->itemText(0), "丙");

  // The user picks 甲, then 乙: both are stamped as used now, 乙 last; the entries keep their order meanwhile.
  for (int index : {2, 1}) {
    // setCurrentIndex() alone doesn't send activated(), so both calls are needed to act as a
    // user's pick does. The menu holds 丙, 乙 and 甲 at 0, 1 and 2.
    chooser->option_menu->setCurrentIndex(index);
    chooser->option_menu->activated(index);
    ASSERT_TRUE(testing::settle());
    QTest::qWait(20);  // distinct stamps
  }
  EXPECT_EQ(chooser->selected_text(), "乙");
  EXPECT_EQ(chooser->option_menu->itemText(0), "丙");

  // 乙 was used last, 甲 just before it, and 丙 almost three days ago. With 乙 gone 甲 must follow,
  // although 丙 is still the first entry in the menu as it is shown.
  EXPECT_TRUE(press(chooser->delete_button).empty());
  auto stored = list_planet_links();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "甲");
  EXPECT_EQ(chooser->selected_text(), "甲");
  EXPECT_EQ(chooser->option_menu->currentText(), "甲");
  EXPECT_EQ(chooser->option_menu->count(), 2);
}

// Gives today's date at the wanted local time, so the expected text holds in whatever time zone
// the test runs. The extra 678 milliseconds must not appear in the line or round it up.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + 678ms;
}

TEST(LogLine, LevelPaddedToFiveAndDetailsOnTheNextLines) {
  struct Case {
    spdlog::level::level_enum level;
    std::string message;
    std::string shown;
  };
  // The level is padded but not cut: INFO gains a blank, while WARNING keeps its seven letters. A
  // second line that starts with an exception type loses that type, and the note about the log
  // file is added. If the rest is only a library's English it is dropped, and a known system error
  // is put into Chinese. A second line without a type stays as it is and gets no note.
  const Case cases[] = {
      {spdlog::level::info, "开始启动浏览器", "09:05:07 - INFO  - 开始启动浏览器\n"},
      {spdlog::level::warn, "下载图片超时", "09:05:07 - WARNING - 下载图片超时\n"},
      // The details read in Chinese: no type name, no English of a library or of the system.
      {spdlog::level::err, "浏览器会话异常结束\ntarnwick::DriverError: 浏览器驱动已关闭",
       "09:05:07 - ERROR - 浏览器会话异常结束\n浏览器驱动已关闭 (详细信息已写入日志)\n"},
      {spdlog::level::err, "处理接口 /v2/x 的响应失败\ntarnwick::ConnectionFailure: No suitable servers found",
       "09:05:07 - ERROR - 处理接口 /v2/x 的响应失败 (详细信息已写入日志)\n"},
      {spdlog::level::err, "下载失败\nstd::system_error: 无法写入文件 /a/b.jpg: No space left on device",
       "09:05:07 - ERROR - 下载失败\n无法写入文件 /a/b.jpg: 磁盘空间不足，请清理磁盘后再试 (详细信息已写入日志)\n"},
      {spdlog::level::warn, "浏览器已退出\n已保存", "09:05:07 - WARNING - 浏览器已退出\n已保存\n"},
      {spdlog::level::info, "", "09:05:07 - INFO  - \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(LogRecord{local_time(9, 5, 7), c.level, c.message}), c.shown);
  }
  // The first eight characters are the time. At 23:59:59 and 678 milliseconds, rounding would show
  // the next day's 00:00:00.
  EXPECT_EQ(format_log_line(LogRecord{local_time(23, 59, 59), spdlog::level::info, "x"}).substr(0, 8), "23:59:59");
}

TEST_F(DownloadPage, HarvesterLinesReachTheBoxAndClearingEmptiesIt) {
  open_page();
  auto spider_logger = get_logger("spider");
  auto other_logger = get_logger("search_frame");
  // Harvest records come from another thread, and so do these. The join proves that they were
  // logged, not that the box has them, so the text is still waited for.
  std::thread worker([&] {
    spider_logger->info("第一行");
    spider_logger->debug("调试行");  // below the log level: never shown
    other_logger->info("别的模块");  // another module's records stay out of the box
    log_exception(spider_logger, spdlog::level::err, "本轮数据处理中断", std::runtime_error("boom"));
  });
  worker.join();
  // This is the last record logged. Had the debug line or the other module's line been let
  // through, it would already stand before it and the count of lines below would be wrong.
  ASSERT_TRUE(until([&] { return log_text().contains("本轮数据处理中断"); }));
  QStringList lines = log_text().split('\n');
  // Two lines and the empty one after the last feed: the English details are in the log file only.
  ASSERT_EQ(lines.size(), 3) << log_text().toStdString();
  EXPECT_TRUE(lines[0].endsWith(" - INFO  - 第一行")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(" - ERROR - 本轮数据处理中断 (详细信息已写入日志)")) << lines[1].toStdString();
  EXPECT_EQ(page->log_box->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  EXPECT_EQ(page->log_box->font().pixelSize(), 13);

  // The user cannot type into it.
  page->log_box->setFocus();
  QTest::keyClicks(page->log_box, "abc");
  EXPECT_FALSE(log_text().contains("abc"));

  testing::click(page->clear_button);
  EXPECT_EQ(log_text(), "");
  spider_logger->warn("清除之后");
  ASSERT_TRUE(until([&] { return !log_text().isEmpty(); }));
  EXPECT_TRUE(log_text().endsWith(" - WARNING - 清除之后\n")) << log_text().toStdString();
  // One line break means that clearing was final: none of the earlier lines came back with the new
  // one.
  EXPECT_EQ(log_text().count('\n'), 1);
}

TEST_F(DownloadPage, TheBoxFollowsTheEndAsLinesArrive) {
  open_page();
  auto logger = get_logger("spider");
  for (int i = 0; i < 500; ++i) logger->info("第{}行", i);
  ASSERT_TRUE(until([&] { return log_text().contains("第499行"); }));
  QScrollBar* bar = page->log_box->verticalScrollBar();
  // Without this check the next one could pass for nothing, since value and maximum are both 0
  // while the text still fits the box.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Also after the user scrolled up: a new line brings the end back into view.
  bar->setValue(0);
  logger->info("最新一行");
  ASSERT_TRUE(until([&] { return log_text().contains("最新一行"); }));
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(DownloadPage, OpenPauseResumeAndStopAHarvest) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  // The launch now blocks until release(), although launched() counts it already. This holds the
  // page in the state between the press and a usable browser.
  browsers.hold = true;
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return browsers.launched() == 1; }));
  // The browser is still being launched: a second press starts nothing.
  EXPECT_TRUE(page->browser_open());
  expect_info(press(page->open_button), "浏览器已打开, 无需重复点击");
  browsers.release();
  ASSERT_TRUE(until([&] { return log_text().contains("没有更多内容需要下载"); }));
  EXPECT_EQ(browsers.launched(), 1);
  // The directory is named after the planet's group id, and the browser is given it as an absolute
  // path even if the configured one is relative.
  EXPECT_EQ(browsers.options[0].download_dir, std::filesystem::absolute(config().download_dir() / "1001"));
  EXPECT_TRUE(browsers.options[0].download_dir.is_absolute());
  EXPECT_TRUE(log_text().contains(QString::fromStdString(" - INFO  - 打开链接: " + kLink)));
  expect_info(press(page->open_button), "浏览器已打开, 无需重复点击");

  EXPECT_TRUE(press(page->pause_button).empty());
  EXPECT_TRUE(page->spider().suspended());
  EXPECT_TRUE(press(page->start_button).empty());
  EXPECT_FALSE(page->spider().suspended());
  // The two clicks change the flag at once, but the harvester's thread reports the pause and the
  // resume later, so its words have to be waited for.
  ASSERT_TRUE(until([&] { return log_text().contains("恢复浏览器"); }));
  EXPECT_TRUE(log_text().contains("暂停, 等待滞留任务处理完毕, 请耐心等待"));

  // Fetched before the stop, so that its quits can be read afterwards and the next browser
  // compared with it.
  auto session = browsers.sessions.at(0);
  EXPECT_TRUE(press(page->stop_button).empty());
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  EXPECT_EQ(session->quits, 1);
  ASSERT_TRUE(until([&] { return log_text().contains(" - INFO  - 退出浏览器\n"); }));
  EXPECT_TRUE(log_text().contains("等待退出浏览器"));

  // A finished session leaves the page ready for the next one, with a new browser.
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return browsers.launched() == 2; }));
  // A launch is counted when it begins, and the spider has a browser only when it is done, so the
  // count alone is not enough to compare sessions.
  ASSERT_TRUE(until([&] { return page->spider().browser() != nullptr; }));
  EXPECT_NE(page->spider().browser(), session);
}

TEST_F(DownloadPage, AUsersHarvestEndsTheApplicationsRunOrWaitsForAnotherProcesssOne) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  // A refresh run holds the browser's profile.
  auto run = std::make_unique<HarvestLock>();
  // The lock is held through a pointer so that the test can end the run at a moment of its
  // choosing, with run.reset().
  ASSERT_TRUE(run->try_lock());
  // Atomic, so the hook may count on another thread while the test polls the value.
  std::atomic<int> asked{0};
  page->before_user_harvest = [&] { ++asked; };
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return log_text().contains("后台更新正在进行, 结束后开始下载"); }));
  ASSERT_TRUE(until([&] { return asked == 1; }));
  EXPECT_EQ(browsers.launched(), 0);  // no second browser on the profile
  // A harvest that waits for the lock already counts as open, although no browser was launched.
  // That is what turns the second press away.
  EXPECT_TRUE(page->browser_open());
  expect_info(press(page->open_button), "浏览器已打开, 无需重复点击");
  run.reset();  // the run has ended
  ASSERT_TRUE(until([&] { return browsers.launched() == 1; }));
  // While the user harvests, a run finds the profile taken.
  HarvestLock later;
  EXPECT_FALSE(later.try_lock());
  EXPECT_TRUE(press(page->stop_button).empty());
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  // A lock that failed can be tried again. Success here shows that the harvest gave the profile
  // back by the time the page reports the browser closed.
  EXPECT_TRUE(later.try_lock());
}

TEST_F(DownloadPage, AHarvestWaitingForARunIsGivenUpByTheStopButton) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  // Held until the end of the test, so the waiting harvest can't end by getting its turn; only the
  // stop button can end it.
  HarvestLock run;
  ASSERT_TRUE(run.try_lock());
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return log_text().contains("后台更新正在进行, 结束后开始下载"); }));
  EXPECT_TRUE(press(page->stop_button).empty());
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  EXPECT_EQ(browsers.launched(), 0);
}

TEST_F(DownloadPage, ABrowserThatCannotStartIsLoggedAndOpenWorksAgain) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  // The text becomes the reason with which the next launches fail, until it is cleared below.
  browsers.fail = "浏览器配置目录 /tmp/cache 正被另一个浏览器使用";
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return log_text().contains("正被另一个浏览器使用"); }));
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  // The reason reads in Chinese, without the type of the failure.
  EXPECT_TRUE(log_text().contains(
      " - ERROR - 浏览器会话异常结束\n浏览器配置目录 /tmp/cache 正被另一个浏览器使用 (详细信息已写入日志)\n"))
      << log_text().toStdString();
  EXPECT_FALSE(log_text().contains("DriverError"));

  browsers.fail.clear();
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return page->spider().browser() != nullptr; }));
  // The failed launch is counted too: one that failed and one that worked.
  EXPECT_EQ(browsers.launched(), 2);
}

TEST_F(DownloadPage, AClosedBrowserIsToldInChineseAndTheDriverWordsGoToTheLogFile) {
  add_planet_link(PlanetLink("星球", kLink));
  browsers.scrolls = 0;  // the user closes the browser before the first scroll
  setup_logging();
  open_page();
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return log_text().contains("浏览器会话异常结束"); }));
  ASSERT_TRUE(until([&] { return !page->browser_open(); }));
  // Closing the log before its file is read makes sure that the records have been written out.
  close_logging();
  EXPECT_TRUE(log_text().contains(" - ERROR - 浏览器会话异常结束: 浏览器已关闭或无法连接, 请重新打开星球\n"))
      << log_text().toStdString();
  EXPECT_FALSE(log_text().contains("invalid session id")) << log_text().toStdString();
  EXPECT_NE(testing::read_text(config().log_file()).find("SessionLostError: invalid session id"), std::string::npos);
}

TEST_F(DownloadPage, QuittingWhileTheBrowserIsLaunchedLeavesNoBrowserBehind) {
  add_planet_link(PlanetLink("星球", kLink));
  open_page();
  browsers.hold = true;
  EXPECT_TRUE(press(page->open_button).empty());
  ASSERT_TRUE(until([&] { return browsers.launched() == 1; }));
  // The launch finishes only after the quit has asked the harvester to stop.
  auto capture = attach("spider");
  // stop_harvest_for_quit() keeps this thread busy until the harvest has ended, and the harvest
  // can't end while its launch is held. The release must therefore come from a second thread. It
  // watches a sink of its own, because widgets may be read only on the window's thread.
  std::thread launcher([&] {
    while (!capture->contains("等待退出浏览器")) std::this_thread::sleep_for(10ms);
    browsers.release();
  });
  page->stop_harvest_for_quit();
  launcher.join();
  detach(capture, "spider");

  EXPECT_FALSE(page->browser_open());
  // The launch did finish, after the quit was asked for, so a session exists, and it must have
  // been closed exactly once.
  ASSERT_EQ(browsers.sessions.size(), 1u);
  EXPECT_EQ(browsers.sessions[0]->quits, 1);
  EXPECT_EQ(browsers.sessions[0]->count("get "), 0);  // the planet was never opened
}

}  // namespace
}  // namespace tarnwick
