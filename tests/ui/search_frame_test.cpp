// The search page against our database server with a small archive: searching, paging, failures and the
// whole-result export.
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QAccessible>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <signal.h>
#include <sstream>

#include "db/errors.h"
#include "search_fixtures.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/card_support.h"
#include "ui/widget/topic_card.h"
#include "ui/widget/window_support.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace tarnwick::testing;

constexpr std::int64_t kPlanetA = 1001;  // 20 talks (5 by the owner), 3 Q&A
constexpr std::int64_t kPlanetB = 2002;  // 3 talks about 苹果
// Author of talks 1000 to 1004 and user id of the account that seed() saves, so a search limited
// to the owner finds five of planet A's twenty talks.
constexpr std::int64_t kOwner = 77;

// Generous: the machine is shared and loaded.
bool wait_for(const std::function<bool()>& condition, int ms = 60000) {
  return QTest::qWaitFor(condition, ms);
}

// The database lives for a whole suite, while the master window and page are made anew for each
// test. What a test writes to the archive therefore stays for the next one, so a test that changes
// it must call seed() before it ends. Derived fixtures inherit the suite functions, and each of
// their suites gets a database of its own.
class SearchFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase();
    seed();
  }
  // Clears first, so it also serves to restore the archive after a test has changed it. The fourth
  // argument of the topics grows with the id, so newest first is the same as descending id, which
  // range() relies on.
  static void seed() {
    db_->clear();
    std::vector<Json> topics;
    for (int i = 0; i < 20; ++i)
      topics.push_back(talk_topic(1000 + i, kPlanetA, "第" + std::to_string(i) + "条 日常", i, i < 5 ? kOwner : 8));
    // 30 to 32 are above planet A's 0 to 19, so these talks come first when all planets are
    // searched together.
    for (int i = 0; i < 3; ++i) topics.push_back(talk_topic(2000 + i, kPlanetB, "我爱苹果", 30 + i));
    for (int i = 0; i < 3; ++i)
      topics.push_back(qa_topic(3000 + i, kPlanetA, "问题" + std::to_string(i), "回答", 40 + i));
    save_topics(topics);
    save_account(Account(Json{{"user_id", kOwner},
                              {"name", "星主"},
                              {"alias", ""},
                              {"avatar_url", ""},
                              {"location", ""},
                              {"description", ""}},
                         "", true));
    add_planet_link(PlanetLink("星球甲", "https://wx.zsxq.com/group/1001", QDateTime::currentDateTimeUtc()));
    // Dated a day earlier than the other link, so the chooser lists 星球甲 first and selects it.
    add_planet_link(
        PlanetLink("星球乙", "https://wx.zsxq.com/group/2002", QDateTime::currentDateTimeUtc().addDays(-1)));
  }
  static void TearDownTestSuite() { delete db_; }

  // The page is a child of the master window, which owns it. The alerts are reset here so that
  // boxes recorded by one test are not counted in the next.
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    master = make_master(100, 50, 1000, 800);
    page = new SearchFrame(master.get());
    page->resize(1000, 800);
    page->show();
    ASSERT_TRUE(settle());
  }
  // The order matters: a running export must end before the page is destroyed, the page must go
  // before the pending deletions are flushed, and only then can the input grab be checked.
  void TearDown() override {
    cancel_window_waits();
    if (page) wait_for([this] { return !page->export_running(); });
    if (page && page->progress_window()) {
      // The export can be over while its window is still locked, because the lock goes only when
      // the last message has been shown. Hence a second wait before closing it.
      wait_for([this] { return !page->progress_window()->is_locked(); });
      page->progress_window()->close();
    }
    // Destroys the page as a child, and the QPointer to it becomes null.
    master.reset();
    // Objects released with deleteLater() wait for an event loop that does not run here, so their
    // deletion is forced before the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Catches a modal window that was closed or destroyed without giving the input back.
    EXPECT_EQ(InputGrab::instance().current(), nullptr);
  }

  // Runs a search action and waits until its result has been shown and the loading window closed.
  void act(void (SearchFrame::*action)()) {
    (page->*action)();
    // A failed ASSERT returns from act() only: the test is marked as failed but runs on. A test
    // that expects a box queues its answer before it calls act().
    ASSERT_TRUE(wait_for([this] { return !page->loading_window(); }));
    ASSERT_TRUE(settle());
  }

  // Sets all four filters on each call, so an argument left out puts its filter back to the
  // default. The comments check box is not touched and keeps its state from one call to the next.
  void choose(const QString& planet, bool qa = false, const QString& keyword = "", bool only_owner = false) {
    page->planet_chooser->setCurrentText(planet);
    (qa ? page->qa_radio : page->talk_radio)->setChecked(true);
    page->keyword_entry->setText(keyword);
    page->only_owner_check->setChecked(only_owner);
  }

  std::vector<std::int64_t> shown_ids() {
    std::vector<std::int64_t> ids;
    for (TopicCard* card : page->cards()) ids.push_back(card->topic_id);
    return ids;
  }

  std::vector<std::string> box_texts() {
    std::vector<std::string> texts;
    for (const auto& box : alerts_testing::shown()) texts.push_back(box.title + "|" + box.text);
    return texts;
  }

  // Both ends are included and the order is descending: range(1019, 1010) gives ten ids, the first
  // page of planet A's talks.
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t down_to) {
    std::vector<std::int64_t> ids;
    for (auto i = from; i >= down_to; --i) ids.push_back(i);
    return ids;
  }

  // Static because the suite functions, which run without a test object, create and delete it.
  static TestDatabase* db_;
  std::unique_ptr<QWidget> master;
  // Does not own the page. It turns null once the master window has deleted it, which TearDown()
  // checks before using it.
  QPointer<SearchFrame> page;
};
TestDatabase* SearchFrameTest::db_ = nullptr;

TEST_F(SearchFrameTest, ControlsAreNamedAndTheKeywordFieldHasTheFocus) {
  QStringList names;
  for (int i = 0; i < page->planet_chooser->count(); ++i) names << page->planet_chooser->itemText(i);
  EXPECT_EQ(names, QStringList({"星球甲", "星球乙"}));  // most recently used first
  EXPECT_EQ(page->planet_chooser->currentText(), "星球甲");
  EXPECT_TRUE(page->talk_radio->isChecked());
  EXPECT_FALSE(page->only_owner_check->isChecked());
  EXPECT_TRUE(page->result_label->text().isEmpty());
  EXPECT_EQ(page->window()->focusWidget(), page->keyword_entry);
  // Walks the whole widget tree, so a control added later without an accessible name fails here
  // too. The class name in the message tells which kind it was.
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
}

TEST_F(SearchFrameTest, SearchCountsShowsTenCardsAndPagesUntilAnEmptyPage) {
  choose("星球甲");
  page->keyword_entry->setFocus();
  QTest::keyClick(page->keyword_entry, Qt::Key_Return);  // Return searches
  // The search was started by a key and not through act(), so the wait also asks for cards: before
  // the loading window opens, its absence alone would prove nothing.
  ASSERT_TRUE(wait_for([this] { return !page->loading_window() && !page->cards().empty(); }));
  EXPECT_EQ(page->result_label->text(), "总帖数: 20");
  EXPECT_EQ(shown_ids(), range(1019, 1010));  // newest first

  act(&SearchFrame::_on_next);
  EXPECT_EQ(page->offset(), 10);
  EXPECT_EQ(shown_ids(), range(1009, 1000));
  // Watches one card of the second page to see whether it is really deleted when the page changes.
  QPointer<TopicCard> old_card = page->cards().front();

  // The third page is empty: the cards go, the offset steps back.
  alerts_testing::queue_answer(alerts::OK);
  // Twenty talks at ten a page end at offset 19, so offset 20 finds nothing. The page says so and
  // goes back to offset 10.
  act(&SearchFrame::_on_next);
  EXPECT_TRUE(old_card.isNull());  // freed, not just hidden
  EXPECT_TRUE(page->cards().empty());
  EXPECT_EQ(page->offset(), 10);
  EXPECT_EQ(box_texts(), std::vector<std::string>{"提示|没有搜索到相关内容"});

  // Only one step back is needed, since the failed step forward left the offset at 10 and not at
  // 20.
  act(&SearchFrame::_on_previous);
  EXPECT_EQ(page->offset(), 0);
  EXPECT_EQ(shown_ids(), range(1019, 1010));
  // Counts the cards in the widget tree, not those the page lists, so cards left over from earlier
  // pages would show up here.
  EXPECT_EQ(page->findChildren<TopicCard*>().size(), 10);
  EXPECT_EQ(page->result_label->text(), "总帖数: 20");  // paging does not count
}

// An input method's composition in the keyword field: the pinyin shown while composing, then what is committed.
void compose(QWidget* entry, const QString& preedit) {
  // Text under composition is shown in the field but is not part of its text() until it is
  // committed.
  QInputMethodEvent event(preedit, {});
  QCoreApplication::sendEvent(entry, &event);
}
void commit(QWidget* entry, const QString& text) {
  QInputMethodEvent event;
  // The event carries no preedit text, so it ends the composition and inserts the committed text
  // in one step.
  event.setCommitString(text);
  QCoreApplication::sendEvent(entry, &event);
}
// Types the text key by key, as a keyboard that has the characters does.
void type(QWidget* entry, const QString& text) {
  // The character travels as the text of the event with an unknown key, because Chinese characters
  // have no key code. One event is sent per QChar, so a character outside the basic plane would be
  // split in two.
  for (QChar c : text) QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

TEST_F(SearchFrameTest, TypingSearchesTheCommittedTextOnlyWithoutABox) {
  choose("星球甲");
  page->keyword_entry->setFocus();
  // Pinyin being composed is not searched, and Return belongs to the composition.
  for (const char* pinyin : {"r", "ri", "richang"}) compose(page->keyword_entry, QString::fromUtf8(pinyin));
  QTest::keyClick(page->keyword_entry, Qt::Key_Return);
  ASSERT_TRUE(settle());
  // Neither the three stages of the composition nor Return may have started a search.
  EXPECT_EQ(page->searches_started(), 0);
  EXPECT_TRUE(page->cards().empty());
  // The committed word is searched once, with no loading window and no box.
  commit(page->keyword_entry, QStringLiteral("日常"));
  // Checked right after the commit, before events are processed, as typing must never open the
  // window that a search by Return or button shows.
  EXPECT_EQ(page->loading_window(), nullptr);
  ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0; }));
  EXPECT_EQ(page->searches_started(), 1);
  EXPECT_EQ(page->result_label->text(), "总帖数: 20");
  EXPECT_EQ(shown_ids(), range(1019, 1010));
  EXPECT_TRUE(alerts_testing::shown().empty());

  // Typed on: the newest keyword is what shows. Nothing found, or an expression not yet finished, is said in the
  // count label instead of a box.
  struct Case {
    const char* typed;
    const char* label;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {" 第3条", "总帖数: 1", {1003}},
      {"(", "关键词不是有效的搜索表达式: 请检查括号、方括号等特殊字符是否成对", {}},
      {"没有的词", "总帖数: 0", {}},
  };
  for (const Case& c : cases) {
    // With everything selected, the first typed character replaces the old keyword, so each case
    // starts from an empty field.
    page->keyword_entry->selectAll();
    type(page->keyword_entry, QString::fromUtf8(c.typed));
    ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0; }));
    // The first case has a leading blank that is trimmed, and it finds only 1003: 第13条 does not
    // contain 第3条. The second is an unclosed bracket, which is refused as an expression.
    EXPECT_EQ(page->result_label->text().toStdString(), c.label) << c.typed;
    EXPECT_EQ(shown_ids(), c.ids) << c.typed;
  }
  EXPECT_TRUE(alerts_testing::shown().empty());
  // Return still searches at once, and says so in a box.
  alerts_testing::queue_answer(alerts::OK);
  // The same keyword that just gave a quiet zero in the label now gives a box, because the user
  // asked for the search explicitly.
  QTest::keyClick(page->keyword_entry, Qt::Key_Return);
  ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0 && !page->loading_window(); }));
  EXPECT_EQ(box_texts(), std::vector<std::string>{"提示|没有搜索到相关内容"});
}

TEST_F(SearchFrameTest, ASlowSearchOvertakenByANewerKeywordNeverShowsItsCards) {
  choose("星球甲");
  page->keyword_entry->setFocus();
  // The server stops answering while the first keyword is searched, and the user types on.
  const pid_t server = db_->manager().pid();
  // A stopped process keeps its connections open but answers nothing, so the search hangs instead
  // of failing. This makes the slow search certain without relying on timing.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  type(page->keyword_entry, QStringLiteral("日常"));
  page->keyword_entry->selectAll();
  type(page->keyword_entry, QStringLiteral("第3条"));
  QTest::qWait(200);
  // EXPECT and not ASSERT, because returning here would leave the server, which the whole suite
  // shares, stopped for the tests that follow.
  EXPECT_EQ(page->searches_started(), 1);  // the rest wait for it
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  std::set<std::int64_t> seen;
  // The condition is evaluated again and again while events are processed, so it also samples the
  // cards shown in between and not just the final ones.
  ASSERT_TRUE(wait_for([&] {
    for (std::int64_t id : shown_ids()) seen.insert(id);
    return page->searches_pending() == 0;
  }));
  // The overtaken keyword matches all of planet A's talks, so had its result been shown even
  // briefly, ids such as 1019 would be in the set.
  EXPECT_EQ(seen, std::set<std::int64_t>{1003});
  EXPECT_EQ(page->result_label->text(), "总帖数: 1");
  // Five typed characters lead to two searches: while one is under way, later keywords replace
  // each other and only the last is kept.
  EXPECT_EQ(page->searches_started(), 2);  // the first, then only the newest
}

TEST_F(SearchFrameTest, CommentsAreSearchedOnlyWhenAskedAndTheCardSaysWhichComment) {
  // The body of this topic does not contain the keyword, only its first comment does. The second
  // comment matches nothing and must not be named on the card.
  save_topics({talk_topic(5000, kPlanetB, "正文", 50, 8, "小明", {},
                          Json::array({comment_object("读者", "我也爱苹果派"), comment_object("乙", "无关")}))});
  choose("星球乙", false, "苹果派");
  EXPECT_FALSE(page->comments_check->isChecked());
  EXPECT_EQ(page->comments_check->accessibleName(), "包括评论");
  // Without the comments nothing matches, and a search started by hand reports that in a box.
  alerts_testing::queue_answer(alerts::OK);
  act(&SearchFrame::_on_search);
  EXPECT_EQ(page->result_label->text(), "总帖数: 0");
  page->comments_check->setChecked(true);
  act(&SearchFrame::_on_search);
  EXPECT_EQ(page->result_label->text(), "总帖数: 1");
  // ASSERT, since the next lines take the first card and would read past the end of an empty list.
  ASSERT_EQ(shown_ids(), std::vector<std::int64_t>{5000});
  ASSERT_NE(page->cards()[0]->comment_hit_label, nullptr);
  EXPECT_EQ(page->cards()[0]->comment_hit_label->accessibleName(), "评论: 读者: 我也爱苹果派");
  // A word of the topics' own texts still finds them, marked in the text, with no comment line.
  choose("星球乙", false, "苹果");
  page->comments_check->setChecked(true);
  act(&SearchFrame::_on_search);
  // The three seeded talks match by their own text, and topic 5000 is added through its comment,
  // which contains 苹果 as part of 苹果派.
  EXPECT_EQ(page->result_label->text(), "总帖数: 4");
  for (TopicCard* card : page->cards()) EXPECT_FALSE(card->marked_texts().empty()) << card->topic_id;
  // Removes topic 5000 again, as other tests count three talks in this planet.
  seed();
}

TEST_F(SearchFrameTest, TheNewestTopicsOfAPlanetAreShownWithoutAKeywordOrABox) {
  // Starts from a filter that would hide the planet's talks, to prove that show_newest() replaces
  // it and does not merely switch the planet.
  choose("星球甲", true, "问题", true);
  page->show_newest("星球乙");
  ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0; }));
  EXPECT_EQ(page->planet_chooser->currentText(), "星球乙");
  EXPECT_TRUE(page->keyword_entry->text().isEmpty());
  EXPECT_TRUE(page->talk_radio->isChecked());
  EXPECT_EQ(page->result_label->text(), "总帖数: 3");
  EXPECT_EQ(shown_ids(), (std::vector<std::int64_t>{2002, 2001, 2000}));
  // Several planets got new topics: every planet's newest.
  page->show_newest("");
  ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0; }));
  // 20 talks of planet A and 3 of planet B. The three Q&A topics are not counted, as the page
  // stays on talks.
  EXPECT_EQ(page->result_label->text(), "总帖数: 23");
  EXPECT_EQ(shown_ids().front(), 2002);
  EXPECT_TRUE(alerts_testing::shown().empty());
  EXPECT_EQ(page->loading_window(), nullptr);
}

TEST_F(SearchFrameTest, PreviousOnTheFirstPageReloadsItThenSaysSo) {
  choose("星球甲");
  act(&SearchFrame::_on_search);
  alerts_testing::queue_answer(alerts::OK);
  // Already at offset 0, so the offset must not become negative: the first page is read again and
  // the notice follows.
  act(&SearchFrame::_on_previous);
  EXPECT_EQ(page->offset(), 0);
  EXPECT_EQ(shown_ids(), range(1019, 1010));
  EXPECT_EQ(box_texts(), std::vector<std::string>{"提示|已经是第一页了"});
  // The notice is used up.
  act(&SearchFrame::_on_first);
  // Still the one box from before: going to the first page on purpose does not repeat the notice.
  EXPECT_EQ(alerts_testing::shown().size(), 1u);
}

TEST_F(SearchFrameTest, NextBeforeAnySearchPagesTheCurrentFilter) {
  choose("星球甲");
  // Starts from offset 0 and moves to 10, so the second page appears without the first ever being
  // shown. The label stays empty because only a search counts.
  act(&SearchFrame::_on_next);
  EXPECT_EQ(shown_ids(), range(1009, 1000));
  EXPECT_TRUE(page->result_label->text().isEmpty());
}

// Each row changes the filter and compares the total. 第1条 gives one hit, since 第10条 to 第19条 have
// another digit before 条.
TEST_F(SearchFrameTest, FilterDecidesTheCount) {
  struct Case {
    const char* planet;
    bool qa;
    const char* keyword;
    bool only_owner;
    const char* label;
  } cases[] = {
      {"星球甲", false, "   ", false, "总帖数: 20"},     // blanks are no keyword
      {"星球甲", false, " 第1条 ", false, "总帖数: 1"},  // trimmed
      {"星球甲", false, "", true, "总帖数: 5"},         {"星球甲", true, "", false, "总帖数: 3"},
      {"星球甲", true, "", true, "总帖数: 3"},  // only-owner means nothing for Q&A
      {"星球乙", false, "苹果", false, "总帖数: 3"},
  };
  for (const auto& c : cases) {
    choose(c.planet, c.qa, c.keyword, c.only_owner);
    act(&SearchFrame::_on_search);
    EXPECT_EQ(page->result_label->text(), c.label) << c.planet << " " << c.keyword;
    // mid(5) drops the five characters before the number, so "总帖数: 20" gives 20. A page holds at
    // most ten cards: min(10, 20) is 10, and min(10, 3) is 3.
    EXPECT_EQ(page->cards().size(), std::min<size_t>(10, page->result_label->text().mid(5).toInt()));
  }
  choose("星球甲", true, "", true);
  act(&SearchFrame::_on_search);
  EXPECT_EQ(shown_ids(), std::vector<std::int64_t>({3002, 3001, 3000}));
  // Q&A topics have a card class of their own, so the type of the card is checked as well as the
  // ids.
  EXPECT_NE(dynamic_cast<CTkQaCard*>(page->cards().front()), nullptr);
}

TEST_F(SearchFrameTest, WithoutPlanetLinksEveryPlanetIsSearched) {
  // Only the links go, the topics stay stored. The search must still reach them without a planet
  // to choose.
  delete_planet_link("星球甲");
  delete_planet_link("星球乙");
  click(page->refresh_button);
  ASSERT_TRUE(settle());
  EXPECT_EQ(page->planet_chooser->count(), 0);
  EXPECT_EQ(page->planet_chooser->placeholderText(), "请先新增星球链接");
  // A group id of 0 stands for no planet filter, which is why the search below counts the 23 talks
  // of both planets.
  EXPECT_EQ(page->_get_query_params().group_id, 0);
  act(&SearchFrame::_on_search);
  EXPECT_EQ(page->result_label->text(), "总帖数: 23");
  seed();
  // The page does not notice links written straight to the database until it is refreshed.
  click(page->refresh_button);
  ASSERT_TRUE(settle());
  EXPECT_EQ(page->planet_chooser->currentText(), "星球甲");
  EXPECT_EQ(page->_get_query_params().group_id, kPlanetA);
}

TEST_F(SearchFrameTest, NoMatchesOrABadExpressionShowABoxAndLeaveThePageUsable) {
  struct Case {
    const char* keyword;
    const char* function;
    const char* title;
    const char* text_start;
  } cases[] = {
      {"没有的词", "showinfo", "提示", "没有搜索到相关内容"},
      {"日常(", "showerror", "错误", "关键词不是有效的搜索表达式: "},
      {"[a", "showerror", "错误", "关键词不是有效的搜索表达式: "},
  };
  choose("星球甲");
  // Fills the page with cards first, so that the first failing keyword has something to clear
  // away.
  act(&SearchFrame::_on_search);
  for (const auto& c : cases) {
    alerts_testing::reset();
    alerts_testing::queue_answer(alerts::OK);
    choose("星球甲", false, c.keyword);
    act(&SearchFrame::_on_search);
    // The first page is read while counting; without matches it must go unseen, not show a second box.
    ASSERT_TRUE(wait_for([this] { return page->searches_pending() == 0; }));
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u) << c.keyword;
    EXPECT_EQ(shown[0].function, c.function);
    EXPECT_EQ(shown[0].title, c.title);
    // rfind with position 0 tests only whether the text starts this way. What follows the colon in
    // the messages about a bad expression is left open.
    EXPECT_EQ(shown[0].text.rfind(c.text_start, 0), 0u) << shown[0].text;
    EXPECT_TRUE(page->cards().empty()) << c.keyword;
    EXPECT_EQ(InputGrab::instance().current(), nullptr);
  }
  // After the failures a normal search must work again, so no state of theirs may remain in the
  // page.
  choose("星球乙");
  act(&SearchFrame::_on_search);
  EXPECT_EQ(page->cards().size(), 3u);
}

TEST_F(SearchFrameTest, MouseWheelScrollsTheCardList) {
  // Makes the page low enough that ten cards do not fit, otherwise there would be nothing to
  // scroll.
  master->resize(1000, 500);
  page->resize(1000, 500);
  choose("星球甲");
  act(&SearchFrame::_on_search);
  auto* bar = page->card_list->verticalScrollBar();
  // The scroll range is known only after the cards have been laid out, which needs the event loop.
  ASSERT_TRUE(wait_for([bar] { return bar->maximum() > 0; }));
  QWidget* over = page->card_list->viewport();
  // The delta is in eighths of a degree, 120 for one notch of a usual wheel. A negative value
  // turns the wheel towards the user and scrolls down.
  auto wheel = [over](int delta) {
    QPoint at(5, 5);
    QWheelEvent event(at, over->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);  // as the window system delivers it
    QApplication::sendEvent(over, &event);
  };
  wheel(-120);
  int down = bar->value();
  EXPECT_GT(down, 0);
  wheel(120);
  EXPECT_LT(bar->value(), down);
}

TEST_F(SearchFrameTest, CancelledExportCreatesNothing) {
  choose("星球乙");
  std::vector<std::function<void(QWidget*)>> answers = {
      [](QWidget* d) { click(button_labelled(d, "取消")); },
      [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); },
      [](QWidget* d) { close_from_title_bar(d); },
  };
  for (auto& answer : answers) {
    // Registered before the export starts, as the dialog appears during that call and needs
    // someone to answer it. The answer is captured by copy.
    when_shown<ExportConfirmDialog>([answer](ExportConfirmDialog* d) { answer(d); });
    page->_on_export();
    ASSERT_TRUE(settle());
    // Holds both when the folder was never made and when it is there but empty.
    EXPECT_FALSE(fs::exists(config().export_dir()) && !fs::is_empty(config().export_dir()));
    EXPECT_EQ(page->progress_window(), nullptr);
    EXPECT_FALSE(page->export_running());
  }
}

TEST_F(SearchFrameTest, ExportOfTheResultsRunsBehindALockedProgressWindow) {
  choose("星球甲", false, "");
  when_shown<ExportConfirmDialog>([](ExportConfirmDialog* d) { click(button_labelled(d, "确认导出")); });
  page->_on_export();
  ASSERT_TRUE(settle());
  ASSERT_NE(page->progress_window(), nullptr);
  // Kept in a variable to show that the refused second export leaves this window in place and
  // locked.
  ExportProgressWindow* progress = page->progress_window();
  EXPECT_TRUE(page->export_running());
  EXPECT_TRUE(progress->is_locked());

  // A second export is refused while this one runs (twenty topics take far longer than this call).
  alerts_testing::queue_answer(alerts::OK);
  page->_on_export();
  ASSERT_TRUE(settle());
  EXPECT_EQ(box_texts(), std::vector<std::string>{"提示|导出正在进行中, 请稍后再试"});

  // It unlocks only once the last message is shown.
  auto* label = progress->findChild<QLabel*>("progress_label");
  ASSERT_NE(label, nullptr);
  // Five minutes instead of the usual one, since twenty topics are written as documents before the
  // window unlocks.
  ASSERT_TRUE(wait_for([&] { return !progress->is_locked(); }, 300000));
  EXPECT_EQ(label->text(), "导出完成, 总帖数20");
  EXPECT_FALSE(page->export_running());

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(config().export_dir())) folders.push_back(entry.path());
  // The export puts everything into one folder named after the time, with the topics below it.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(folders[0].filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-批量导出)")));
  int documents = 0;
  // Searches all levels, because the documents lie in subfolders. One PDF per topic makes 20.
  for (const auto& entry : fs::recursive_directory_iterator(folders[0]))
    if (entry.path().extension() == ".pdf") ++documents;
  EXPECT_EQ(documents, 20);
  // Another test checks that this folder is missing or empty, so nothing may be left behind.
  fs::remove_all(config().export_dir());
}

// The search page's mode of the export jobs, run on this thread.
class SearchExportWorkerTest : public SearchFrameTest {
 protected:
  fs::path folder() { return make_temp_dir("bulk"); }
  // Calls the job directly, without page, dialog or thread. The messages stay in the queue until
  // the job has returned, so they can be compared as one complete list in order.
  static std::vector<ProgressMessage> run_job(const QueryParams& params, std::int64_t total, bool merge,
                                              const fs::path& dir) {
    auto queue = std::make_shared<ProgressQueue>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    ExportRequest request;
    request.topic_count = total;
    request.done_text = "导出完成, 总帖数" + std::to_string(total);
    ExportJob job(request, queue, running);
    job._export_search_result(dir, params, merge);
    // The job itself clears the flag when it ends. The page would otherwise believe that an export
    // is still running.
    EXPECT_FALSE(running->load());
    std::vector<ProgressMessage> all;
    while (auto m = queue->get_nowait()) all.push_back(*m);
    return all;
  }
};

TEST_F(SearchExportWorkerTest, SeparateExportReportsEachTopic) {
  auto dir = folder();
  QueryParams params{"苹果", TopicType::TALK, kPlanetB, false};
  // One message per finished topic, then the closing text at the same value 1.0. The closing text
  // comes from the request and not from the job's own count.
  std::vector<ProgressMessage> expected = {
      {1.0 / 3, "导出进度: 1/3"}, {2.0 / 3, "导出进度: 2/3"}, {1.0, "导出进度: 3/3"}, {1.0, "导出完成, 总帖数3"}};
  EXPECT_EQ(run_job(params, 3, false, dir), expected);
  int folders = 0;
  // Adds 1 for a directory and 0 for anything else, so stray files do not count as topic folders.
  for (const auto& entry : fs::directory_iterator(dir)) folders += entry.is_directory();
  EXPECT_EQ(folders, 3);
}

TEST_F(SearchExportWorkerTest, MergedExportWritesOneCollection) {
  struct Case {
    QueryParams params;
    std::int64_t total;
    const char* file;
  } cases[] = {
      {{"苹果", TopicType::TALK, kPlanetB, false}, 3, "话题合集"},
      {{"", TopicType::QA, kPlanetA, true}, 3, "问答合集"},
  };
  for (const auto& c : cases) {
    auto dir = folder();
    // A merged export reports no single topics, only its end.
    std::vector<ProgressMessage> expected = {{1.0, "导出完成, 总帖数3"}};
    EXPECT_EQ(run_job(c.params, c.total, true, dir), expected);
    std::vector<fs::path> subfolders;
    for (const auto& entry : fs::directory_iterator(dir)) subfolders.push_back(entry.path());
    ASSERT_EQ(subfolders.size(), 1u);
    for (const char* ext : {".md", ".docx", ".pdf"})
      EXPECT_TRUE(fs::exists(subfolders[0] / (std::string(c.file) + ext))) << c.file << ext;
  }
}

// Planet links the page meets in an archive years old; the archive is seeded again afterwards.
class PlanetLinkEdgeTest : public SearchFrameTest {
 protected:
  // Runs even when a test stopped at a failed ASSERT, so the changed pattern and links never reach
  // the next test. The page is destroyed before the archive is filled again.
  void TearDown() override {
    config().planet_link_pattern = _pattern;
    SearchFrameTest::TearDown();
    seed();
  }
  // Initialised when the fixture is constructed, before a test can change the setting, so it holds
  // the original value.
  std::string _pattern = config().planet_link_pattern;
};

TEST_F(PlanetLinkEdgeTest, AnIdTooLongForANumberIsRefusedNotTakenAsAllPlanets) {
  // Thirty digits do not fit into 64 bits, whose signed maximum has nineteen. If the failed
  // conversion were taken as 0, the page would search all planets instead of this one.
  add_planet_link(PlanetLink("长编号", "https://wx.zsxq.com/group/123456789012345678901234567890",
                             QDateTime::currentDateTimeUtc().addDays(1)));
  page->_refresh_planet_options();
  ASSERT_TRUE(settle());
  choose("长编号");
  // All three ways to use the planet must check it. act() is not needed: the box comes within the
  // call, before a search is started or a loading window opened.
  for (auto action : {&SearchFrame::_on_search, &SearchFrame::_on_next, &SearchFrame::_on_export}) {
    alerts_testing::reset();
    alerts_testing::queue_answer(alerts::OK);
    (page->*action)();
    EXPECT_EQ(box_texts(), std::vector<std::string>{"错误|星球 长编号 的链接中的星球编号无效, 请删除后重新添加"});
    EXPECT_EQ(page->searches_pending(), 0);
    EXPECT_EQ(page->loading_window(), nullptr);
    EXPECT_TRUE(page->cards().empty());
  }
}

TEST_F(PlanetLinkEdgeTest, AStaleLinkIsListedAndMarkedAndTheListFollowsTheDownloadPage) {
  // The community moved: a stored link names the old address.
  add_planet_link(PlanetLink("旧星球", "https://wx.zsxq.com/group/3005", QDateTime::currentDateTimeUtc().addDays(1)));
  config().planet_link_pattern = "^https://new\\.example/group/\\d+$";
  // A second page is built under the new pattern, because the fixture's page read its links under
  // the old one. As a local object it is destroyed before the master window that is its parent.
  SearchFrame fresh(master.get());
  ASSERT_TRUE(settle());
  ASSERT_EQ(fresh.planet_chooser->count(), 3);
  EXPECT_EQ(fresh.planet_chooser->itemText(0), "旧星球");
  // Only the first four characters are compared, those that mark the link as invalid.
  EXPECT_EQ(fresh.planet_chooser->itemData(0, Qt::ToolTipRole).toString().left(4), "链接无效");
  config().planet_link_pattern = _pattern;

  // A planet added elsewhere appears when the page is shown again; the user's choice stays.
  choose("星球乙");
  // Showing the page again reads the links anew, so it must first be hidden.
  page->hide();
  add_planet_link(PlanetLink("新星球", "https://wx.zsxq.com/group/3003", QDateTime::currentDateTimeUtc().addDays(2)));
  page->show();
  ASSERT_TRUE(settle());
  QStringList names;
  for (int i = 0; i < page->planet_chooser->count(); ++i) names << page->planet_chooser->itemText(i);
  // The order follows the dates: two days ahead, one day ahead, now, one day ago. The chosen
  // planet is now last but still selected, so the choice is kept by name and not by position.
  EXPECT_EQ(names, QStringList({"新星球", "旧星球", "星球甲", "星球乙"}));
  EXPECT_EQ(page->planet_chooser->currentText(), "星球乙");
  // Position 1 is 旧星球. An invalid value means that no tooltip is set, as its address fits the
  // restored pattern.
  EXPECT_FALSE(page->planet_chooser->itemData(1, Qt::ToolTipRole).isValid());  // usable again under this address
}

TEST_F(SearchFrameTest, TheCountLabelReadsItsTextToScreenReaders) {
  choose("星球甲");
  act(&SearchFrame::_on_search);
  // Asks the accessibility layer as a screen reader would, since the text on the label alone does
  // not prove what is read out.
  QAccessibleInterface* label = QAccessible::queryAccessibleInterface(page->result_label);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(QAccessible::Name), "总帖数: 20");
}

// A stored document the page cannot read, in a planet of its own.
class BrokenRecordTest : public SearchExportWorkerTest {
 protected:
  static constexpr std::int64_t kBroken = 3003;
  // Runs after the base SetUp(), which has already built the page, so the new link needs an
  // explicit refresh before the planet can be chosen.
  void SetUp() override {
    SearchExportWorkerTest::SetUp();
    Json bad = talk_topic(4000, kBroken, "坏记录", 50);
    bad["likes_count"] = "很多";  // not a number
    // The unreadable topic is the newer of the two and would come first, so the page must get past
    // it to show the other. The keyword 记录 matches both.
    save_topics({talk_topic(4001, kBroken, "好记录", 49), bad});
    add_planet_link(PlanetLink("坏星球", "https://wx.zsxq.com/group/3003", QDateTime::currentDateTimeUtc()));
    page->_refresh_planet_options();
    ASSERT_TRUE(settle());
    choose("坏星球", false, "记录");
  }
  void TearDown() override {
    SearchExportWorkerTest::TearDown();
    seed();
  }
};

TEST_F(BrokenRecordTest, ASearchSkipsTheUnreadableRecordAndShowsTheRest) {
  setup_logging();
  act(&SearchFrame::_on_search);
  // Closed before the file is read below, so that the log is completely written.
  close_logging();
  EXPECT_TRUE(alerts_testing::shown().empty());
  EXPECT_EQ(shown_ids(), std::vector<std::int64_t>{4001});
  // The count includes the record that cannot be shown, so it says 2 beside a single card.
  EXPECT_EQ(page->result_label->text(), "总帖数: 2");
  EXPECT_EQ(InputGrab::instance().current(), nullptr);
  EXPECT_NE(read_text(config().log_file()).find("无法读取的帖子已跳过: 4000"), std::string::npos);
}

TEST_F(BrokenRecordTest, ExportSkipsAnUnreadableRecordAndCountsItInBothModes) {
  QueryParams params{"记录", TopicType::TALK, kBroken, false};
  auto separate = run_job(params, 2, false, folder());
  // The unreadable topic sends no progress message of its own. It appears only as a number in the
  // closing text.
  ASSERT_EQ(separate.size(), 2u);  // the readable topic, then the end
  EXPECT_EQ(separate.back().label, "导出完成, 总帖数2, 其中1个导出失败, 详见日志");

  // Merged, the readable topic is still written; the unreadable one is counted, not fatal.
  auto dir = folder();
  auto merged = run_job(params, 2, true, dir);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged.back().label, "导出完成, 总帖数2, 其中1个导出失败, 详见日志");
  // Some failed topics do not make the export a failed one, so the flag stays off and only the
  // text mentions them.
  EXPECT_FALSE(merged.back().failed);
  std::vector<fs::path> subfolders;
  for (const auto& entry : fs::directory_iterator(dir)) subfolders.push_back(entry.path());
  ASSERT_EQ(subfolders.size(), 1u);
  EXPECT_NE(read_text(subfolders[0] / "话题合集.md").find("好记录"), std::string::npos);
}

TEST_F(BrokenRecordTest, APartlyFailedExportUnlocksTheProgressWindowWithBothCounts) {
  when_shown<ExportConfirmDialog>([](ExportConfirmDialog* d) {
    // Picks the merged mode by the start of the radio button's text. Setting it must come before
    // the confirm click, which closes the dialog.
    for (auto* radio : d->findChildren<QRadioButton*>())
      if (radio->text().startsWith("合并导出")) radio->setChecked(true);
    click(button_labelled(d, "确认导出"));
  });
  page->_on_export();
  ASSERT_TRUE(settle());
  ASSERT_NE(page->progress_window(), nullptr);
  ASSERT_TRUE(wait_for([this] { return !page->progress_window()->is_locked(); }, 300000));
  // The failure is told in the progress window and not in a box on top of it.
  EXPECT_TRUE(alerts_testing::shown().empty());
  auto* label = page->progress_window()->findChild<QLabel*>("progress_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "导出完成, 总帖数2, 其中1个导出失败, 详见日志");
  fs::remove_all(config().export_dir());
}

// The server goes away: every action closes its windows and says what failed.
class SearchWithoutDatabaseTest : public ::testing::Test {};

TEST_F(SearchWithoutDatabaseTest, AFailedReadClosesTheLoadingWindowAndSaysWhat) {
  use_application_fonts();
  auto database = std::make_unique<TestDatabase>();
  auto master = make_master(100, 50, 1000, 800);
  auto* page = new SearchFrame(master.get());
  page->show();
  // The page was built while the server was still there. From here on each read meets a server
  // that is gone.
  database.reset();
  struct Case {
    const char* name;
    void (SearchFrame::*action)();
    std::string box;
  };
  const Case cases[] = {
      // The first page, read while counting, fails as well: it goes unseen, with no second box.
      {"a search, whose count fails", &SearchFrame::_on_search, "统计帖子失败: 无法连接数据库，详细信息已写入日志"},
      {"the next page, read alone", &SearchFrame::_on_next, "搜索失败: 无法连接数据库，详细信息已写入日志"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alerts_testing::reset();
    alerts_testing::queue_answer(alerts::OK);
    (page->*c.action)();
    // Both conditions count: the count and the first page are read side by side, and the loading
    // window may close before the second of them has failed.
    ASSERT_TRUE(QTest::qWaitFor([page] { return page->searches_pending() == 0 && !page->loading_window(); }, 120000));
    auto shown = alerts_testing::shown();
    // Exactly one box, although a search makes two reads that both fail.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "错误");
    EXPECT_EQ(shown[0].text, c.box);
    EXPECT_TRUE(page->cards().empty());
    EXPECT_EQ(InputGrab::instance().current(), nullptr);
  }
}

}  // namespace
}  // namespace tarnwick
