// The topic cards and the comment window, offscreen, built from records as the search page gets them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QResizeEvent>
#include <QTest>

#include <fstream>

#include "search_fixtures.h"
#include "shell/config.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/palette.h"
#include "ui/widget/card_support.h"
#include "ui/widget/comment_window.h"
#include "ui/widget/topic_card.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Builds topic cards from JSON fixtures, works their buttons and checks what a user would see or
// get. A topic passes through talk_record or qa_record, which convert its time field in place
// before the record is made, and then through shown_card, which gives the card a size and shows
// it. Effects are read back from the clipboard, the queued and recorded message boxes, the open
// comment windows, and the lists that the fixture's replaced desktop actions fill. The CardMarks
// tests need no window and check the text spans for keyword hits and emoji directly.
// Configuration, desktop actions and boxes are shared by the whole process, so the fixture resets
// them around each test.
Talk talk_record(const Json& topic) {
  Json doc = topic;
  Topics one{doc};
  RecordTransformer::transform_time_field(one);
  return Talk(one[0]);
}

// The time field is converted inside the one-element list, so the record must be built from one[0]
// and not from the topic passed in.
Qa qa_record(const Json& topic) {
  Topics one{topic};
  RecordTransformer::transform_time_field(one);
  return Qa(one[0]);
}

// The main window is the Qt parent of the cards, yet tests hold the cards in unique_ptr. That
// works because a card destroyed at the end of a test body leaves its parent's child list before
// TearDown destroys the parent.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    // Position 100, 50 and size 900 by 700; the centring test calculates with these numbers.
    master = make_master(100, 50, 900, 700);
    // The three actions write to this fixture's lists instead of reaching the desktop. They
    // capture this, so they may not stay installed after the test.
    desktop_actions().open_image = [this](const std::filesystem::path& p) { opened_images.push_back(p); };
    desktop_actions().open_link = [this](const std::string& l) { opened_links.push_back(l); };
    desktop_actions().reveal_dir = [this](const std::filesystem::path& p) { revealed.push_back(p); };
  }
  // Drops the actions that point into this fixture and puts the shared font size back to 12. The
  // last call runs pending deleteLater requests at once, since no event loop runs between tests to
  // do it.
  void TearDown() override {
    cancel_window_waits();
    reset_desktop_actions();
    config().setting.text_font_size = 12;
    master.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Gives the card a fixed width of 700 and the height it asks for, then shows it. The default
  // keyword is empty, which marks nothing. The caller owns the card and must release it before the
  // main window.
  template <typename Card, typename Record>
  std::unique_ptr<Card> shown_card(const Record& record, SearchKeyword keyword = {}) {
    auto card = std::make_unique<Card>(master.get(), record, palette::gray95, std::move(keyword));
    card->resize(700, card->sizeHint().height());
    card->show();
    return card;
  }

  std::unique_ptr<QWidget> master;
  std::vector<std::filesystem::path> opened_images;
  std::vector<std::string> opened_links;
  std::vector<std::filesystem::path> revealed;
};

TEST_F(CardsTest, TalkCardShowsItsRecordWithTheFourNamedButtons) {
  // Set before the card is built, so that the body label's font can be checked against 17.
  config().setting.text_font_size = 17;
  auto card = shown_card<CTkTalkCard>(talk_record(
      talk_topic(501, 1001, "看 <e type=\"web\" href=\"https%3A%2F%2Fa.cn\" title=\"%E9%93%BE%E6%8E%A5\" />", 0)));
  EXPECT_EQ(card->author_label->text(), "小明");
  EXPECT_EQ(card->author_label->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(card->time_label->text(), "2024-03-01 00:00");
  EXPECT_EQ(card->body_label->text(), "看 链接");
  EXPECT_EQ(card->body_label->font().pixelSize(), 17);
  EXPECT_EQ(card->body_label->palette().color(QPalette::WindowText), palette::gray10);
  // The link is the configured topic address plus the topic's id, here 501; the click below must
  // open the same one.
  EXPECT_EQ(card->link, config().topic_url + "/501");
  // No images: no strip, the card ends after the text.
  EXPECT_EQ(card->image_strip, nullptr);

  std::vector<std::pair<QPushButton*, QString>> buttons = {{card->export_button, "导出"},
                                                           {card->copy_button, "复制"},
                                                           {card->link_button, "打开链接"},
                                                           {card->comments_button, "评论"}};
  for (auto& [button, name] : buttons) {
    EXPECT_EQ(button->accessibleName(), name);
    EXPECT_EQ(button->width(), 30);
  }
  click(card->link_button);
  EXPECT_EQ(opened_links, std::vector<std::string>{config().topic_url + "/501"});
}

TEST_F(CardsTest, ThumbnailsOpenTheLargePictureOnlyWhenTheThumbnailIsAPicture) {
  store_thumbnail(9001);
  Image broken = Image::from_dict(image_object(9003));
  // An ofstream creates no directories, so the folder has to exist before the file is written.
  std::filesystem::create_directories(broken.thumbnail_file().parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // card reads the file.
  std::ofstream(broken.thumbnail_file()) << "not a picture";
  // 9002 has no files at all.
  auto card = shown_card<CTkTalkCard>(talk_record(talk_topic(502, 1001, "有图", 1, 7, "小明", {9001, 9002, 9003})));
  ASSERT_NE(card->image_strip, nullptr);
  auto thumbnails = card->image_strip->widget()->findChildren<Thumbnail*>();
  ASSERT_EQ(thumbnails.size(), 3);
  // The index follows the order of the ids in the topic: 9001 is a real picture, 9002 has no file,
  // and 9003 has a file that does not decode.
  struct Case {
    int index;
    bool found;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    Thumbnail* t = thumbnails[c.index];
    EXPECT_EQ(t->found(), c.found) << c.index;
    EXPECT_EQ(t->size(), QSize(60, 60));
    EXPECT_FALSE(t->pixmap().isNull()) << c.index;  // the not-found picture stands in
    // Emptied for each thumbnail, so a click that opens nothing can't be hidden by the picture
    // opened before it.
    opened_images.clear();
    QTest::mouseClick(t, Qt::LeftButton);
    if (c.found)
      EXPECT_EQ(opened_images, std::vector<std::filesystem::path>{Image::from_dict(image_object(9001)).large_file()});
    else
      EXPECT_TRUE(opened_images.empty()) << c.index;
  }
}

TEST_F(CardsTest, CopyPutsTheTextAsShown) {
  // A Q&A is copied as the quote mark and question, a blank line, the answer and a final newline.
  // With an empty answer the two newlines before it and the one after it meet, which gives three.
  struct Case {
    const char* name;
    Json topic;
    std::string clipboard;
  } cases[] = {
      {"talk", talk_topic(1, 1, "第一行\n<e type=\"hashtag\" hid=\"5\" title=\"%23%E6%A0%87%E7%AD%BE%23\" />", 0),
       "第一行\n#标签#"},
      {"q&a", qa_topic(2, 1, "abc", "xyz", 0), "❝ abc\n\nxyz\n"},
      {"q&a without answer", qa_topic(3, 1, "问题", "", 0), "❝ 问题\n\n\n"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TopicCard> card;
    if (c.topic["type"] == "talk")
      card = shown_card<CTkTalkCard>(talk_record(c.topic));
    else
      card = shown_card<CTkQaCard>(qa_record(c.topic));
    // Cleared first, so text left by the previous case can't pass for this one's copy.
    QGuiApplication::clipboard()->clear();
    click(card->copy_button);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.clipboard) << c.name;
  }
}

TEST_F(CardsTest, QaCardNamesTheAnswererAndIsEmptyWithoutAnswer) {
  auto answered = shown_card<CTkQaCard>(qa_record(qa_topic(4, 1, "问", "答", 2, "回答者")));
  EXPECT_EQ(answered->author_label->text(), "回答者");
  EXPECT_EQ(answered->question_label->text(), "❝ 问");
  EXPECT_EQ(answered->question_label->palette().color(QPalette::WindowText), palette::gray50);
  EXPECT_EQ(answered->link, config().topic_url + "/4");
  // The author label of a Q&A card names the answerer, so without an answer both it and the answer
  // label are empty.
  auto unanswered = shown_card<CTkQaCard>(qa_record(qa_topic(5, 1, "问", "", 2)));
  EXPECT_EQ(unanswered->author_label->text(), "");
  EXPECT_EQ(unanswered->answer_label->text(), "");
}

TEST_F(CardsTest, WrapLengthsFollowTheCardWidthButNeverBelow100) {
  // Made without shown_card, because showing and resizing would already set the wrap lengths whose
  // starting values are checked first.
  auto talk = std::make_unique<CTkTalkCard>(master.get(), talk_record(talk_topic(6, 1, "正文", 0)), palette::gray95);
  auto qa = std::make_unique<CTkQaCard>(master.get(), qa_record(qa_topic(7, 1, "问", "答", 0)), palette::gray95);
  // Not laid out yet: body and question unwrapped, the answer at 600.
  EXPECT_EQ(talk->body_label->wraplength(), 0);
  EXPECT_EQ(qa->question_label->wraplength(), 0);
  EXPECT_EQ(qa->answer_label->wraplength(), 600);
  // The wrap length is the card width less 50, with 100 as the floor: 650 gives 600, 151 gives
  // 101, while 149 would give 99 and is raised to 100.
  struct Case {
    int width;
    int wrap;
  } cases[] = {{120, 100}, {650, 600}, {149, 100}, {151, 101}};
  for (const auto& c : cases) {
    for (TopicCard* card : {static_cast<TopicCard*>(talk.get()), static_cast<TopicCard*>(qa.get())}) {
      // The event is sent straight to the card with the width under test, so the result depends on
      // the event's size and not on the size the card really has.
      QResizeEvent event(QSize(c.width, 200), card->size());
      QApplication::sendEvent(card, &event);
      for (WrapLabel* label : card->resizing_texts()) EXPECT_EQ(label->wraplength(), c.wrap) << c.width;
    }
  }
  // Both the question and the answer follow the width; without this check the loop above would
  // also pass with one of them left out.
  EXPECT_EQ(qa->resizing_texts().size(), 2u);
}

TEST_F(CardsTest, CommentsButtonWithoutCommentsSaysSoInAnErrorTitledBox) {
  auto card = shown_card<CTkTalkCard>(talk_record(talk_topic(8, 1, "无评论", 0)));
  // Queued before the click, because the box is shown and answered while the click is being
  // handled.
  alerts_testing::queue_answer(alerts::OK);
  click(card->comments_button);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showinfo");
  EXPECT_EQ(shown[0].title, "错误");
  EXPECT_EQ(shown[0].text, "该帖子没有评论");
  EXPECT_TRUE(open_windows<CTkCommentWindow>().empty());
}

TEST_F(CardsTest, CommentWindowListsEveryCommentCentredOverTheMainWindow) {
  // Only 9101 has a stored thumbnail; 9102 has none but must still take its place in the window at
  // the same size.
  store_thumbnail(9101);
  Json comments = Json::array({comment_object("甲", "第一条 <e type=\"mention\" uid=\"1\" title=\"%40%E4%B9%99\" />"),
                               comment_object("乙", "带图", {9101, 9102})});
  auto card = shown_card<CTkTalkCard>(talk_record(talk_topic(9, 1, "有评论", 0, 7, "小明", {}, comments)));
  click(card->comments_button);
  auto windows = open_windows<CTkCommentWindow>();
  ASSERT_EQ(windows.size(), 1u);
  CTkCommentWindow* w = windows[0];
  EXPECT_EQ(w->windowTitle(), "评论");
  EXPECT_EQ(w->size(), QSize(800, 600));
  EXPECT_EQ(w->minimumSize(), QSize(800, 600));
  EXPECT_EQ(w->maximumWidth(), 800);
  // Centred over the main window: 100 + 100 / 2 is 150 across, and 50 + 100 / 2 is 100 down.
  EXPECT_EQ(w->pos(), QPoint(100 + (900 - 800) / 2, 50 + (700 - 600) / 2));
  EXPECT_EQ(w->comments.size(), 2u);

  QStringList texts;
  for (QLabel* label : w->comment_list->widget()->findChildren<QLabel*>()) {
    texts << label->text();
    if (label->text() == "甲") {
      EXPECT_TRUE(label->font().bold());
    }
    // The mention tag is replaced by its decoded title, which leaves this text. The allowance of
    // 10 over the wrap length is 5 on each side.
    if (label->text() == "第一条 @乙") {
      EXPECT_LE(label->width(), 400 + 2 * 5);  // wraps at 400
    }
  }
  EXPECT_TRUE(texts.contains("第一条 @乙")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("甲"));
  auto thumbnails = w->findChildren<Thumbnail*>();
  ASSERT_EQ(thumbnails.size(), 2);
  for (Thumbnail* t : thumbnails) EXPECT_EQ(t->size(), QSize(30, 30));

  auto copies = w->findChildren<QPushButton*>();
  ASSERT_EQ(copies.size(), 2);
  for (QPushButton* copy : copies) EXPECT_EQ(copy->accessibleName(), "复制");
  // The first button belongs to the first comment, and it copies the text as shown, with the
  // mention already replaced.
  click(copies[0]);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "第一条 @乙");

  // Each press opens a further window; they outlive the card.
  click(card->comments_button);
  EXPECT_EQ(open_windows<CTkCommentWindow>().size(), 2u);
  card.reset();
  EXPECT_EQ(open_windows<CTkCommentWindow>().size(), 2u);
  // Destroying the card does not close these windows, so the test has to do it.
  for (auto* open : open_windows<CTkCommentWindow>()) open->close();
}

TEST_F(CardsTest, CommentsWithMissingFieldsShowWhatTheyHave) {
  // A deleted author, an anonymous one, a comment without text, and one whose images are not a list.
  Json no_owner = comment_object("x", "作者已注销");
  no_owner.erase("owner");
  Json empty_name = comment_object("", "匿名评论");
  Json no_text = comment_object("丙", "x");
  no_text.erase("text");
  Json bad_images = comment_object("丁", "图坏了");
  bad_images["images"] = "not a list";
  // The null entry at the end is kept as a comment of the unknown user with empty text, so five
  // entries give five comments.
  Json comments = Json::array({no_owner, empty_name, no_text, bad_images, nullptr});
  for (bool qa : {false, true}) {
    SCOPED_TRACE(qa ? "q&a card" : "talk card");
    std::unique_ptr<TopicCard> card;
    if (qa) {
      Json topic = qa_topic(11, 1, "问", "答", 0);
      // The comments are put into the topic's JSON before the record is built, so they take the
      // same way in as those of the talk card.
      topic["show_comments"] = comments;
      card = shown_card<CTkQaCard>(qa_record(topic));
    } else {
      card = shown_card<CTkTalkCard>(talk_record(talk_topic(10, 1, "有评论", 0, 5, "小明", {}, comments)));
    }
    click(card->comments_button);
    auto windows = open_windows<CTkCommentWindow>();
    ASSERT_EQ(windows.size(), 1u);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const Comment& c : windows[0]->comments) shown.emplace_back(c.owner, c.text);
    EXPECT_EQ(
        shown,
        (std::vector<std::pair<std::string, std::string>>{
            {"未知用户", "作者已注销"}, {"未知用户", "匿名评论"}, {"丙", ""}, {"丁", "图坏了"}, {"未知用户", ""}}));
    EXPECT_TRUE(alerts_testing::shown().empty());
    // The second pass expects exactly one open window, so this one is closed and its pending
    // deletion carried out before the loop goes on.
    windows[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(CardsTest, FontSizesBelowEightDrawAtTheDefaultSize) {
  // Eight is the smallest size taken as set. Below it, zero and negative values included, text is
  // drawn at 12: 7 gives 12, 8 stays 8.
  const std::vector<std::pair<int, int>> cases = {{0, 12}, {-3, 12}, {7, 12}, {8, 8}, {30, 30}};
  for (auto [setting, drawn] : cases) {
    config().setting.text_font_size = setting;
    auto card = shown_card<CTkTalkCard>(talk_record(talk_topic(12, 1, "字", 0)));
    EXPECT_EQ(card->body_label->font().pixelSize(), drawn) << setting;
    EXPECT_EQ(card->author_label->font().pixelSize(), drawn) << setting;
  }
}

TEST_F(CardsTest, CommentWindowOverANarrowMainWindowTruncatesTowardZero) {
  auto narrow = make_master(100, 50, 799, 599);
  // Declared after its parent window, so it is destroyed first and the parent does not try to
  // delete an object on the stack.
  CTkCommentWindow w({Comment{"甲", "文字", {}}}, narrow.get());
  // (799 - 800) / 2 is 0 when truncated, -1 when floored.
  EXPECT_EQ(w.pos(), QPoint(100, 50));
  // A window that deletes itself on close must be on the heap; this one is a local variable, so
  // the attribute is turned off.
  w.setAttribute(Qt::WA_DeleteOnClose, false);
}

TEST_F(CardsTest, ExportWritesThreeDocumentsAndAsksBeforeOpeningTheFolder) {
  // Talk and Q&A cards word the question differently, so the expected text is part of the case.
  // Only the answer yes may reveal the folder.
  struct Case {
    bool qa;
    std::optional<std::string> answer;
    const char* question;
    bool revealed;
  } cases[] = {
      {false, alerts::YES, "导出成功，打开导出位置？", true},
      {false, alerts::NO, "导出成功，打开导出位置？", false},
      {true, alerts::YES, "导出成功，是否打开导出位置？", true},
  };
  // Goes into both the topic id and its time and grows with each case, so the exports are of
  // topics 130, 131 and 132.
  int n = 30;
  for (const auto& c : cases) {
    std::unique_ptr<TopicCard> card;
    if (c.qa)
      card = shown_card<CTkQaCard>(qa_record(qa_topic(100 + n, 1, "问", "答", n)));
    else
      card = shown_card<CTkTalkCard>(talk_record(talk_topic(100 + n, 1, "正文", n)));
    ++n;
    // Forgets the boxes of the previous case; otherwise the count of exactly one would fail from
    // the second case on.
    alerts_testing::reset();
    revealed.clear();
    alerts_testing::queue_answer(c.answer);
    click(card->export_button);
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, "askyesno");
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, c.question);
    // The export directory holds the documents, whatever the answer.
    std::vector<std::string> written;
    // The search is recursive because the documents lie in a folder of their own below the export
    // directory, not directly in it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config().export_dir()))
      if (entry.path().extension() == ".pdf") written.push_back(entry.path().parent_path().string());
    ASSERT_FALSE(written.empty());
    if (c.revealed) {
      ASSERT_EQ(revealed.size(), 1u);
      EXPECT_TRUE(std::filesystem::exists(revealed[0]));
      // What is revealed is the export's own folder, a direct child of the export directory.
      EXPECT_EQ(revealed[0].parent_path(), config().export_dir());
    } else {
      EXPECT_TRUE(revealed.empty());
    }
  }
}

TEST_F(CardsTest, ExportFailureIsShownAndOpensNothing) {
  // A talk whose owner has no name cannot become a document.
  Json topic = talk_topic(200, 1, "无名", 0);
  // Removed from the JSON before the record is built. The card can still be made and shown; the
  // failure comes only when the export runs.
  topic["talk"]["owner"].erase("name");
  auto card = shown_card<CTkTalkCard>(talk_record(topic));
  alerts_testing::queue_answer(alerts::OK);
  click(card->export_button);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showerror");
  EXPECT_EQ(shown[0].title, "错误");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(shown[0].text.rfind("导出失败: ", 0), 0u) << shown[0].text;
  EXPECT_TRUE(revealed.empty());
}

// The pieces of `text` the spans cover.
QStringList pieces(const QString& text, const std::vector<TextSpan>& spans) {
  QStringList out;
  // Start and length count UTF-16 units, as QString does. The first emoji in "今天😀很开心😀" is
  // therefore the span at 2 with length 2, and a length of 1 would cut it in half.
  for (const TextSpan& span : spans) out << text.mid(span.start, span.length);
  return out;
}

TEST(CardMarks, HitsAreWhatTheKeywordsExpressionMatchesCaselessly) {
  struct Case {
    const char* text;
    const char* keyword;
    QStringList hits;
  } cases[] = {
      {"知识星球里的知识", "知识", {"知识", "知识"}},
      {"量化交易 Quant QUANT quant", "quant", {"Quant", "QUANT", "quant"}},
      {"Straße STRASSE", "straße", {"Straße"}},  // simple folding: ß is not ss
      {"今天😀很开心😀", "😀", {"😀", "😀"}},
      {"👍🏽好", "👍🏽", {"👍🏽"}},
      {"苹果和香蕉, 还有梨", "苹果|梨", {"苹果", "梨"}},
      {"第1条 第22条", "第[0-9]+条", {"第1条", "第22条"}},
      {"aaa", "a*", {"aaa"}},           // touching matches are one mark
      {"一\n二", "一.二", {"一\n二"}},  // a dot crosses lines, as the search's does
      {"没有", "有(", {}},              // not an expression: nothing is marked
      {"没有", "  ", {}},
      {"没有", "", {}},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    // Comparing the pieces checks position and length together. For "a*" the empty match after the
    // last letter must add no piece, and an invalid or empty keyword gives an empty list, not an
    // error.
    EXPECT_EQ(pieces(text, keyword_hits(text, c.keyword)), c.hits) << c.keyword;
  }
}

TEST(CardMarks, EmojiRunsHoldTheWholeSequence) {
  struct Case {
    const char* text;
    QStringList runs;
  } cases[] = {
      {"好😀的", {"😀"}},
      {"👨‍👩‍👧家", {"👨‍👩‍👧"}},  // joined by zero-width joiners
      {"❤️与❤", {"❤️"}},                       // a heart is a picture only with the selector
      {"1️⃣ 第一", {"1️⃣"}},                    // a keycap
      {"🇨🇳中国", {"🇨🇳"}},                                 // a flag
      {"❝ 引用 ★ ©", {}},                                 // text symbols stay text
      {"⭐✅", {"⭐✅"}},
  };
  for (const Case& c : cases) {
    // Neighbouring emoji form one run, as the star and the check mark do. The family is one run of
    // eight UTF-16 units: three people of two units each and two joiners.
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(pieces(text, emoji_runs(text)), c.runs) << c.text;
  }
}

// The share of pixels of the label drawn in the hit colour.
double marked_share(QWidget* label) {
  // Draws the label into an image, so the label needs its final size first; the callers let the
  // layout settle before they measure. Only pixels of exactly the hit colour count, not the
  // blended ones at the edges of letters.
  const QImage image = label->grab().toImage();
  int marked = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) marked += QColor(image.pixel(x, y)) == hit_colour();
  return static_cast<double>(marked) / (image.width() * image.height());
}

TEST_F(CardsTest, CardsMarkTheHitsAndKeepTheTextForCopyAndScreenReaders) {
  const std::string text = "长文 Quant 第二段\n  保留空格 😀 quant";
  // Two cards from the same record, one with a keyword and one without, so that any difference
  // between them comes from the marks. The keyword matches both "Quant" and "quant", hence two
  // hits.
  auto marked = shown_card<CTkTalkCard>(talk_record(talk_topic(1, 1, text, 0, 7, "小明😀")), SearchKeyword("QUANT"));
  auto plain = shown_card<CTkTalkCard>(talk_record(talk_topic(1, 1, text, 0, 7, "小明😀")));
  settle();
  ASSERT_EQ(marked->body_label->hits().size(), 2u);
  EXPECT_GT(marked_share(marked->body_label), 0.0);
  EXPECT_EQ(marked_share(plain->body_label), 0.0);
  // Marks change neither the lines nor what is copied or read out.
  EXPECT_EQ(marked->body_label->sizeHint().height(), plain->body_label->sizeHint().height());
  EXPECT_EQ(marked->copy_text(), plain->copy_text());
  // The accessible name is the plain text with its line break and double spaces, while the drawn
  // text may carry markup.
  EXPECT_EQ(marked->body_label->accessibleName().toStdString(), text);
  EXPECT_EQ(marked->author_label->accessibleName(), "小明😀");
  // The emoji are drawn in colour, not in the name's red.
  EXPECT_TRUE(marked->author_label->text().contains("Noto Color Emoji"));
}

TEST_F(CardsTest, ATopicFoundByACommentShowsThatCommentMarked) {
  Json comments = Json::array({comment_object("甲", "无关的评论"), comment_object("乙", "这里说到了量化交易")});
  const Talk talk = talk_record(talk_topic(2, 1, "正文没有这个词", 0, 7, "小明", {}, comments));
  // The second argument includes the comments in the search. The word is only in the second
  // comment, so that is the one the card has to show.
  auto by_comment = shown_card<CTkTalkCard>(talk, SearchKeyword("量化", true));
  ASSERT_NE(by_comment->comment_hit_label, nullptr);
  EXPECT_EQ(by_comment->comment_hit_label->accessibleName(), "评论: 乙: 这里说到了量化交易");
  // The hits are spans in the whole line, with the "评论: 乙: " prefix counted in, and not in the
  // comment alone.
  EXPECT_EQ(pieces(by_comment->comment_hit_label->accessibleName(), by_comment->comment_hit_label->hits()),
            QStringList{"量化"});
  // Found by its own text, or searched without comments: no comment line.
  EXPECT_EQ(shown_card<CTkTalkCard>(talk, SearchKeyword("正文", true))->comment_hit_label, nullptr);
  EXPECT_EQ(shown_card<CTkTalkCard>(talk, SearchKeyword("量化"))->comment_hit_label, nullptr);
  Qa qa = qa_record(qa_topic(3, 1, "问题", "回答", 2));
  qa.show_comments = comments;
  EXPECT_NE(shown_card<CTkQaCard>(qa, SearchKeyword("量化交易", true))->comment_hit_label, nullptr);

  // A long comment is cut around its first hit, which stays marked.
  const std::string long_text = std::string(300, 'x') + "量化" + std::string(300, 'y');
  const Talk long_talk =
      talk_record(talk_topic(4, 1, "正文", 0, 7, "小明", {}, Json::array({comment_object("丙", long_text)})));
  auto cut = shown_card<CTkTalkCard>(long_talk, SearchKeyword("量化", true));
  ASSERT_NE(cut->comment_hit_label, nullptr);
  const QString shown = cut->comment_hit_label->accessibleName();
  EXPECT_LT(shown.size(), 200);
  EXPECT_TRUE(shown.startsWith("评论: 丙: …")) << shown.toStdString();
  EXPECT_EQ(pieces(shown, cut->comment_hit_label->hits()), QStringList{"量化"});

  // The comment window marks the hits and opens at the first comment holding one.
  click(by_comment->comments_button);
  auto windows = open_windows<CTkCommentWindow>();
  ASSERT_EQ(windows.size(), 1u);
  // Only the second comment holds the word, so its row is the first with a hit. The mark is
  // recognised by the hit colour's name in a label's rich text.
  ASSERT_NE(windows[0]->first_hit_row, nullptr);
  bool marked = false;
  for (QLabel* label : windows[0]->first_hit_row->findChildren<QLabel*>())
    marked = marked || label->text().contains(hit_colour().name());
  EXPECT_TRUE(marked);
  windows[0]->close();
}

TEST_F(CardsTest, TheFirstHitOfALongTextIsFoundBelowItsStart) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "第" + std::to_string(i) + "行\n";
  text += "关键的一行";
  auto card = shown_card<CTkTalkCard>(talk_record(talk_topic(5, 1, text, 0)), SearchKeyword("关键"));
  // The position depends on the final line layout, so it is read only after the card has settled.
  settle();
  const int y = card->first_hit_y();
  EXPECT_GT(y, card->height() * 9 / 10);
  EXPECT_LT(y, card->height());
  // Without a keyword there is no hit, and -1 says so; 0 would be a valid position.
  EXPECT_EQ(shown_card<CTkTalkCard>(talk_record(talk_topic(5, 1, text, 0)))->first_hit_y(), -1);
}

}  // namespace
}  // namespace tarnwick
