// Pictures of the search page: result cards with and without images, a Q&A card, the comment window and the
// boxes the page shows.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include "screenshots.h"
#include "search_fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/comment_window.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

void seed_archive() {
  static bool done = [] {
    ensure_screenshot_database();
    for (std::int64_t id : {8001, 8002, 8003, 8004}) store_thumbnail(id, QColor(40 + id % 8 * 40, 120, 200));
    Json comments = Json::array(
        {comment_object("阿青", "写得很清楚，收藏了。"), comment_object("老周", "第二张图是哪里拍的？", {8004})});
    save_topics({
        talk_topic(9101, 5101,
                   "今天整理了一份读书清单，一共十二本，涵盖历史、经济和写作。每本书都附了一句话的推荐理由，"
                   "欢迎大家补充。<e type=\"hashtag\" hid=\"1\" title=\"%23%E8%AF%BB%E4%B9%A6%23\" />",
                   60, 7, "星主小明", {8001, 8002, 8003, 8099}, comments),
        talk_topic(9102, 5101, "周末的线下活动改到周日下午两点，地点不变。", 59, 8, "助教阿青"),
        talk_topic(9103, 5101, "今天爬山拍到的日出 🌄 山顶风很大，大家周末出门记得带外套 🧥", 61, 9, "山野老张 🏔️", {},
                   Json::array({comment_object("小林", "太美了 😍"),
                                comment_object("阿青", "下山以后要不要一起去读书会？📚 这周讲《人类简史》")})),
        qa_topic(9201, 5101, "新手应该先读哪一本？", "先读第一本，它最短，也最能建立整体的框架。读完再按兴趣挑。", 58,
                 "星主小明"),
        qa_topic(9202, 5101, "活动可以带朋友吗？", "", 57),
    });
    // Another page's pictures may have stored a planet of the same name with another link in this run.
    delete_planet_link("读书会");
    add_planet_link(PlanetLink("读书会", "https://wx.zsxq.com/group/5101", QDateTime::currentDateTimeUtc()));
    return true;
  }();
  (void)done;
}

// The main window on the search page after a search, once the cards are laid out.
QWidget* searched(bool qa) {
  seed_archive();
  auto* app = static_cast<App*>(main_window_on("search"));
  app->resize(1100, 760);
  app->show();
  SearchFrame* page = app->search_frame;
  (qa ? page->qa_radio : page->talk_radio)->setChecked(true);
  page->_on_search();
  QElapsedTimer waited;
  waited.start();
  while ((page->loading_window() || page->cards().empty()) && waited.elapsed() < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::processEvents();
  return app;
}

// The search page after "读书" was typed with "包括评论" on: hits marked in a text and in the comment that
// found a topic.
QWidget* typed_with_comments() {
  seed_archive();
  auto* app = static_cast<App*>(main_window_on("search"));
  app->resize(1100, 760);
  app->show();
  SearchFrame* page = app->search_frame;
  page->talk_radio->setChecked(true);
  page->comments_check->setChecked(true);
  page->keyword_entry->setText(QStringLiteral("读"));
  const int before = page->searches_started();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("书"));
  QCoreApplication::sendEvent(page->keyword_entry, &key);
  QElapsedTimer waited;
  waited.start();
  while ((page->searches_started() == before || page->searches_pending() > 0) && waited.elapsed() < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::processEvents();
  return app;
}

const ScreenshotSet pictures({
    {"search_hits_and_comments", [](QWidget*) { return typed_with_comments(); }},
    {"search_results_talks", [](QWidget*) { return searched(false); }},
    {"search_results_qa", [](QWidget*) { return searched(true); }},
    {"search_comment_window",
     [](QWidget* m) {
       seed_archive();
       std::vector<Comment> comments = {
           Comment::from_json(comment_object("阿青", "写得很清楚，收藏了。")),
           Comment::from_json(comment_object("老周", "第二张图是哪里拍的？看起来像是城西的那家书店。", {8004, 8099})),
           Comment::from_json(comment_object("一位名字特别长的读者", "同问")),
       };
       return new CTkCommentWindow(comments, m);
     }},
    {"search_empty_result",
     [](QWidget* m) { return new alerts::MessageBox(m, "提示", "没有搜索到相关内容", alerts::INFO, alerts::OK); }},
    {"search_bad_keyword",
     [](QWidget* m) {
       return new alerts::MessageBox(m, "错误", "关键词不是有效的搜索表达式: 请检查括号、方括号等特殊字符是否成对",
                                     alerts::ERROR, alerts::OK);
     }},
});

}  // namespace
}  // namespace tarnwick
