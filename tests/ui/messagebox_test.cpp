/*
 * Exercises the modal message boxes through real windows: their size, place, buttons, answers,
 * input grab and use from another thread. A box function blocks until its box is answered, so a
 * test that opens one first registers a when_shown callback, then makes the call; the callback
 * runs during that wait and clicks a button or closes the box. What it sees goes into locals
 * captured by reference, which the test checks after the call returns. The fixture clears the
 * record of shown boxes before each test, and afterwards closes leftover boxes and requires the
 * input grab to be free.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/widget/window_support.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using alerts::MessageBox;
using namespace tarnwick::testing;

using BoxFunction = std::optional<std::string> (*)(QWidget*, const std::string&, const std::string&);

// One row of the table that the per-function tests walk. `labels` and `answers` run in parallel:
// clicking button i must return answers[i], so both lists need the same length. Caption and answer
// may differ in case, as with the button "OK", which answers "Ok".
struct Kind {
  const char* name;
  BoxFunction show;
  const char* icon;
  std::vector<std::string> labels;   // shown, left to right
  std::vector<std::string> answers;  // given by each button
};

// Returns the same static vector on each call. The record check takes begin() and end() from
// separate calls, which is valid only because both refer to one object.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"showinfo", alerts::showinfo, alerts::INFO, {"OK"}, {"Ok"}},
      {"showsuccess", alerts::showsuccess, alerts::SUCCESS, {"OK"}, {"Ok"}},
      {"showwarning", alerts::showwarning, alerts::WARNING, {"OK"}, {"Ok"}},
      {"showerror", alerts::showerror, alerts::ERROR, {"OK"}, {"Ok"}},
      {"askokcancel", alerts::askokcancel, alerts::QUESTION, {"OK", "Cancel"}, {"Ok", "Cancel"}},
      {"askyesno", alerts::askyesno, alerts::QUESTION, {"Yes", "No"}, {"Yes", "No"}},
      {"askyesnocancel", alerts::askyesnocancel, alerts::QUESTION, {"Yes", "No", "Cancel"}, {"Yes", "No", "Cancel"}},
      {"askretrycancel", alerts::askretrycancel, alerts::WARNING, {"Retry", "Cancel"}, {"Retry", "Cancel"}},
      {"askabortignore",
       alerts::askabortignore,
       alerts::WARNING,
       {"Abort", "Retry", "Cancel"},
       {"Abort", "Retry", "Cancel"}},
  };
  return all;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    // PlacementOverAMasterAndOnTheScreen computes its coordinates from this position and size, so
    // a change here changes its expected numbers.
    master = make_master(100, 80, 800, 600);
  }
  // Also runs after a failed ASSERT in the test body, so a box left open is closed while its
  // master still exists; `master` is destroyed later, with the fixture.
  void TearDown() override {
    cancel_window_waits();
    for (MessageBox* box : open_windows<MessageBox>()) box->close();
    // A grab left behind would block clicks in the tests that follow.
    EXPECT_EQ(InputGrab::instance().current(), nullptr);
  }

  std::unique_ptr<QWidget> master;
};

// The expected heights are 150 plus 9 per estimated line: 39 characters add none, 40 add one (159)
// and 80 add two (168). A line feed adds a line of its own, so 18 + 1 + 19 + 1 = 39 characters
// with two line feeds also give 168.
TEST_F(MessageBoxTest, HeightGrowsNinePixelsPerEstimatedLine) {
  struct Case {
    const char* what;
    std::string message;
    int height;
  } cases[] = {
      {"empty", "", 150},
      {"39 characters", std::string(39, 'a'), 150},
      {"80 characters", std::string(80, 'a'), 168},
      {"39 characters, two of them line feeds", std::string(18, 'a') + "\n" + std::string(19, 'b') + "\n", 168},
      // Characters, not bytes: 40 Chinese characters are 120 bytes of UTF-8.
      {"40 Chinese characters",
       [] {
         std::string s;
         // Counting the 120 bytes instead would give three lines and a height of 177.
         for (int i = 0; i < 40; ++i) s += "错";
         return s;
       }(),
       159},
  };
  for (const auto& c : cases) {
    MessageBox box(master.get(), "标题", c.message, alerts::INFO, alerts::OK);
    EXPECT_EQ(box.height(), c.height) << c.what;
    EXPECT_EQ(box.width(), 450) << c.what;
    EXPECT_EQ(box.minimumSize(), box.maximumSize()) << c.what << ": the box is not resizable";
    box.close();
  }
}

TEST_F(MessageBoxTest, LongMessagesWrapInsideTheFixedBox) {
  std::string message;
  for (int i = 0; i < 30; ++i) message += "这是一段很长的错误说明，";
  // A run of 200 letters without a space has no word boundary to wrap at, so it fits only if the
  // text may break inside a word.
  message += "https://example.invalid/" + std::string(200, 'x');
  MessageBox box(master.get(), "错误", message, alerts::ERROR, alerts::OK);
  auto* text = box.findChild<QTextEdit*>("message");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->toPlainText().toStdString(), message);
  EXPECT_TRUE(text->isReadOnly());
  // Uses the estimate itself, not a literal: this ties the box to estimated_lines, while the
  // literal heights are pinned in the test above.
  EXPECT_EQ(box.height(), 150 + 9 * alerts::estimated_lines(message));
  // idealWidth is the width the laid-out text really takes, so one unbroken line would push it
  // past the viewport.
  EXPECT_LE(text->document()->idealWidth(), text->viewport()->width()) << "no line runs past the box";
  box.close();
}

TEST_F(MessageBoxTest, PlacementOverAMasterAndOnTheScreen) {
  // Over a master the box's left edge is 82 pixels right of the master's centre line minus 225 (the formula
  // centres a 300-pixel box), and it is vertically centred plus 20; an odd height truncates the half pixel.
  std::string nine_lines(9, '\n');  // height 231
  MessageBox over(master.get(), "标题", nine_lines, alerts::INFO, alerts::OK);
  // Truncating 284.5 gives 284; rounding up would give 285 and fail here.
  EXPECT_EQ(over.pos(), QPoint(357, 284));  // x = 400 + 100 - 150 + 7, y = 300 + 80 - 115.5 + 20 = 284.5
  over.close();

  QRect screen = QGuiApplication::primaryScreen()->geometry();
  MessageBox alone(nullptr, "标题", "", alerts::INFO, alerts::OK);
  // Without a master neither offset applies, but the formula still assumes a width of 300: on an
  // 800 by 600 screen the box would stand at (250, 225).
  EXPECT_EQ(alone.pos(), QPoint((screen.width() - 300) / 2, (screen.height() - 150) / 2));
  alone.close();
}

// Opens one box per button, 16 in all, because a box is gone once it has answered.
TEST_F(MessageBoxTest, EveryFunctionAnswersWithTheClickedButtonsResult) {
  for (const Kind& kind : kinds()) {
    for (std::size_t i = 0; i < kind.labels.size(); ++i) {
      std::vector<std::string> labels;
      bool had_icon = false;
      // The reference captures are valid because the callback runs while kind.show is still
      // waiting in this same loop pass.
      when_shown<MessageBox>([&, i](MessageBox* box) {
        labels = labels_of(box);
        auto* icon = box->findChild<QLabel*>("icon");
        had_icon = icon && !icon->pixmap().isNull();
        auto buttons = buttons_of(box);
        // With fewer buttons than the table lists, the box is closed from the title bar, so the
        // call returns and the comparisons fail instead of the test hanging.
        if (i < buttons.size())
          click(buttons[i]);
        else
          close_from_title_bar(box);
      });
      auto answer = kind.show(master.get(), "标题", "消息");
      EXPECT_EQ(labels, kind.labels) << kind.name;
      EXPECT_EQ(answer, kind.answers[i]) << kind.name << " button " << kind.labels[i];
      EXPECT_TRUE(had_icon) << kind.name;
    }
  }
  auto shown = alerts_testing::shown();
  // An empty record would let the loop below pass without checking anything.
  ASSERT_FALSE(shown.empty());
  for (const auto& box : shown) {
    auto kind = std::find_if(kinds().begin(), kinds().end(), [&](const Kind& k) { return k.name == box.function; });
    ASSERT_NE(kind, kinds().end()) << box.function;
    EXPECT_EQ(box.icon, kind->icon) << box.function;
  }
}

TEST_F(MessageBoxTest, TitleBarCloseAnswersNothing) {
  for (const Kind& kind : kinds()) {
    when_shown<MessageBox>([](MessageBox* box) { close_from_title_bar(box); });
    auto answer = kind.show(master.get(), "标题", "消息");
    EXPECT_FALSE(answer.has_value()) << kind.name;
  }
  when_shown<MessageBox>([](MessageBox* box) { close_from_title_bar(box); });
  // Closing from the title bar is not the same as Cancel: the result is an empty optional, which
  // compares unequal to CANCEL. Callers that test only for CANCEL do not catch it.
  EXPECT_FALSE(alerts::askokcancel(master.get(), "标题", "消息") == alerts::CANCEL);
}

TEST_F(MessageBoxTest, CustomButtonsAnswerWithTheirOwnText) {
  std::vector<std::string> labels;
  when_shown<MessageBox>([&](MessageBox* box) {
    labels = labels_of(box);
    // Clicks the middle button, so an answer taken from the first or last one would fail.
    click(button_labelled(box, "放弃"));
  });
  EXPECT_EQ(alerts::showcustom(master.get(), "标题", "消息", {"保存", "放弃", "稍后"}), "放弃");
  EXPECT_EQ(labels, (std::vector<std::string>{"保存", "放弃", "稍后"}));

  // Without texts the box has no button and only the title bar closes it.
  std::size_t count = 99;
  // `count` starts at 99 so that a callback that never ran cannot pass for a box with no buttons.
  when_shown<MessageBox>([&](MessageBox* box) {
    count = buttons_of(box).size();
    close_from_title_bar(box);
  });
  EXPECT_FALSE(alerts::showcustom(master.get(), "标题", "消息").has_value());
  EXPECT_EQ(count, 0u);
}

TEST_F(MessageBoxTest, AMissingIconLeavesTheBoxUsable) {
  bool blank_icon = false;
  when_shown<MessageBox>([&](MessageBox* box) {
    auto* icon = box->findChild<QLabel*>("icon");
    // The icon label must still exist; only its picture is empty.
    blank_icon = icon && icon->pixmap().isNull();
    click(button_labelled(box, "好"));
  });
  EXPECT_EQ(alerts::showcustom(master.get(), "标题", "消息", {"好"}, "no-such-icon.png"), "好");
  EXPECT_TRUE(blank_icon);
}

TEST_F(MessageBoxTest, KeysDoNotAnswerAndTheGrabBlocksOtherWindows) {
  QPushButton behind("behind", master.get());
  behind.setGeometry(10, 10, 100, 30);
  behind.show();
  int behind_clicks = 0;
  QObject::connect(&behind, &QPushButton::clicked, [&] { ++behind_clicks; });

  bool grabbed = false, focused = false, open_after_keys = false;
  int clicks_during_grab = -1;
  when_shown<MessageBox>([&](MessageBox* box) {
    // The grab and the focus may arrive after the box is shown, so both are awaited with events
    // running, for up to two seconds each.
    grabbed = QTest::qWaitFor([&] { return InputGrab::instance().current() == box; }, 2000);
    focused = QTest::qWaitFor([&] { return box->hasFocus(); }, 2000);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space}) QTest::keyClick(box, key);
    open_after_keys = box->isVisible() && !box->is_closed();
    click(&behind);
    // Starts at -1, so the later comparison with 0 also proves that the callback got this far.
    clicks_during_grab = behind_clicks;
    click(button_labelled(box, "No"));
  });
  EXPECT_EQ(alerts::askyesno(master.get(), "问题", "继续吗？"), alerts::NO);
  EXPECT_TRUE(grabbed);
  EXPECT_TRUE(focused);
  EXPECT_TRUE(open_after_keys);
  EXPECT_EQ(clicks_during_grab, 0);

  EXPECT_EQ(InputGrab::instance().current(), nullptr);
  // The same click now gets through, which shows that the earlier zero came from the grab and not
  // from a click that missed the button.
  click(&behind);
  EXPECT_EQ(behind_clicks, 1);
}

TEST_F(MessageBoxTest, EventLoopRunsWhileWaiting) {
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  // The click comes 300 ms after the box appears, time for about 30 ticks of the 10 ms timer; only
  // 5 are required, so a slow machine still passes. Passing `box` as context drops the click if
  // the box is destroyed first.
  when_shown<MessageBox>(
      [](MessageBox* box) { QTimer::singleShot(300, box, [box] { click(button_labelled(box, "OK")); }); });
  EXPECT_EQ(alerts::showinfo(master.get(), "提示", "完成"), alerts::OK);
  EXPECT_GE(ticks, 5);
}

TEST_F(MessageBoxTest, MasterDestroyedWhileWaitingEndsTheWaitWithoutAnswer) {
  // Ownership is released because the callback deletes this widget while askyesno is still waiting
  // on a box over it; a unique_ptr would delete it a second time.
  QWidget* doomed = make_master(0, 0, 400, 300).release();
  when_shown<MessageBox>([doomed](MessageBox*) { delete doomed; });
  EXPECT_FALSE(alerts::askyesno(doomed, "问题", "继续吗？").has_value());
  EXPECT_TRUE(open_windows<MessageBox>().empty());
}

TEST_F(MessageBoxTest, AWorkersQuestionIsShownByTheWindowThread) {
  QThread* box_thread = nullptr;
  when_shown<MessageBox>([&](MessageBox* box) {
    box_thread = box->thread();
    click(button_labelled(box, "Yes"));
  });
  std::optional<std::string> answer;
  std::atomic<bool> done = false;
  // The worker writes `answer` before it sets `done`, and the test reads `answer` only after join.
  std::thread worker([&] {
    answer = alerts::askyesno(master.get(), "问题", "继续吗？");
    done = true;
  });
  // Waits with events running rather than joining at once: join would block the thread that has to
  // show the box, and neither side could go on.
  if (!QTest::qWaitFor([&] { return done.load(); }, 5000)) {
    ADD_FAILURE() << "the worker's question was never answered";
    worker.detach();
    return;
  }
  worker.join();
  EXPECT_EQ(answer, alerts::YES);
  EXPECT_EQ(box_thread, qApp->thread());
}

TEST_F(MessageBoxTest, QueuedAnswersReplaceTheWindowAndEveryBoxIsRecorded) {
  alerts_testing::queue_answer(alerts::YES);
  // An empty optional is a queued answer too and stands for a box closed without one. Answers are
  // used up in the order they were queued.
  alerts_testing::queue_answer(std::nullopt);
  EXPECT_EQ(alerts::askyesno(master.get(), "问题", "继续吗？"), alerts::YES);
  EXPECT_FALSE(alerts::showerror(nullptr, "错误", "数据库错误").has_value());
  for (QWidget* widget : QApplication::topLevelWidgets())
    EXPECT_EQ(qobject_cast<MessageBox*>(widget), nullptr) << "a queued answer opens no window";

  auto shown = alerts_testing::shown();
  // Stops the test here if a record is missing, since the lines below index both.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].function, "askyesno");
  EXPECT_EQ(shown[0].title, "问题");
  EXPECT_EQ(shown[0].text, "继续吗？");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(shown[1].function, "showerror");
  EXPECT_EQ(shown[1].icon, alerts::ERROR);

  alerts_testing::reset();
  EXPECT_TRUE(alerts_testing::shown().empty());
}

}  // namespace
}  // namespace tarnwick
