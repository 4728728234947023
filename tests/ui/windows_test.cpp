#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTextCursor>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <limits>

#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/loading_window.h"
#include "ui/widget/log_box.h"
#include "ui/widget/modal_window.h"
#include "ui/widget/window_support.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Deletes the windows that asked for it when they closed.
void flush_deletes() {
  // A null receiver means every object. Deferred deletes have to be asked for by type, because
  // processEvents alone does not deliver them outside a running event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    master = make_master(100, 50, 800, 600);
    behind = new QPushButton("behind", master.get());
    behind->setGeometry(10, 10, 100, 30);
    behind->show();
    QObject::connect(behind, &QPushButton::clicked, [this] { ++behind_clicks; });
  }
  void TearDown() override {
    // Pending waits are dropped before any window goes. Windows still open are destroyed with
    // master as its children, and those already closed go in the flush, so a grab left after that
    // was never given back.
    cancel_window_waits();
    master.reset();
    flush_deletes();
    EXPECT_EQ(InputGrab::instance().current(), nullptr);
  }

  // Whether a click reaches the main window.
  bool main_window_takes_input() {
    // Compares with the count before the click, since earlier calls in the same test may already
    // have raised it.
    int before = behind_clicks;
    click(behind);
    return behind_clicks > before;
  }

  std::unique_ptr<QWidget> master;
  QPushButton* behind = nullptr;
  int behind_clicks = 0;
};

TEST_F(WindowsTest, BusyWindowsAreCentredOverTheMasterRoundingDown) {
  // The offset is half the difference in size, rounded down. For the modal window over the 249 ×
  // 99 master, (249 - 300) / 2 = -25.5 becomes -26, so x = 100 - 26 = 74 and y = 50 - 26 = 24.
  // Plain integer division would round towards zero and give 75 and 25.
  struct Case {
    QRect master;
    QPoint loading;  // 250 × 100
    QPoint modal;    // 300 × 150
  } cases[] = {
      {{100, 50, 800, 600}, {375, 300}, {350, 275}},
      // Narrower than the window: the window starts left of the master, -0.5 rounding to -1.
      {{100, 50, 249, 99}, {99, 49}, {74, 24}},
      {{0, 0, 251, 101}, {0, 0}, {-25, -25}},
  };
  for (const auto& c : cases) {
    auto m = make_master(c.master.x(), c.master.y(), c.master.width(), c.master.height());
    // The window is never deleted here: closing it schedules its deletion, and the QPointer turns
    // null when that happens.
    QPointer<LoadingWindow> loading = new LoadingWindow(m.get(), "正在搜索...");
    EXPECT_EQ(loading->pos(), c.loading) << c.master.width();
    EXPECT_EQ(loading->size(), QSize(250, 100));
    EXPECT_EQ(loading->windowTitle(), "处理中");
    loading->close();
    QPointer<ModalWindow> modal = new ModalWindow(m.get(), "通知", "请稍候");
    EXPECT_EQ(modal->pos(), c.modal) << c.master.width();
    EXPECT_EQ(modal->size(), QSize(300, 150));
    modal->close();
    // Both windows are children of m, so they are cleared before m goes at the end of the round.
    flush_deletes();
  }
}

TEST_F(WindowsTest, SpinnerTurnsInOrderAndStopsWithTheWindow) {
  QPointer<LoadingWindow> loading = new LoadingWindow(master.get(), "正在搜索...");
  ASSERT_EQ(loading->animation_label->text(), "|") << "the first step shows at once";
  std::vector<QString> seen{"|"};
  // Five steps go once round the four characters and one further, which covers the wrap from the
  // backslash to the bar.
  for (const char* next : {"/", "\u2014", "\\", "|", "/"}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return loading->animation_label->text() == next; }, 2000)) << next;
    seen.push_back(next);
  }
  EXPECT_EQ(seen.size(), 6u);

  loading->update_text("已迁移 3/10");
  // Text set during long work has to be in the label as soon as the call returns.
  EXPECT_EQ(loading->label->text(), "已迁移 3/10") << "without returning to the event loop";
  QString before = loading->animation_label->text();
  EXPECT_TRUE(QTest::qWaitFor([&] { return loading->animation_label->text() != before; }, 2000))
      << "the spinner goes on after a text update";

  QLabel* spinner = loading->animation_label;
  loading->close();
  // Right after close the window may still await its deletion, so either a null pointer or a
  // cleared is_running will do.
  EXPECT_FALSE(loading && loading->is_running);
  // The wait delivers the deferred delete as well, so no flush is needed before the pointer is
  // checked.
  QTest::qWait(350);  // three steps' time: nothing may touch the destroyed window
  EXPECT_TRUE(loading.isNull());
  (void)spinner;
}

TEST_F(WindowsTest, TitleBarCloseDestroysTheLoadingWindowAndItsGrab) {
  QPointer<LoadingWindow> loading = new LoadingWindow(master.get(), "正在迁移...");
  // The constructor alone shows the window and takes the grab; no further call is needed.
  EXPECT_EQ(InputGrab::instance().current(), loading.data());
  EXPECT_FALSE(main_window_takes_input());
  close_from_title_bar(loading);
  QTest::qWait(250);
  EXPECT_TRUE(loading.isNull()) << "the owner's reference must see the window gone";
  EXPECT_TRUE(main_window_takes_input());

  // The owner's next open makes a new window; closing one that is already gone is harmless to a QPointer owner.
  loading = new LoadingWindow(master.get(), "正在迁移...");
  EXPECT_TRUE(loading->is_running);
  loading->close();
  flush_deletes();
  EXPECT_TRUE(loading.isNull());
}

TEST_F(WindowsTest, TheMainWindowStillClosesWhileABusyWindowHoldsTheGrab) {
  QPointer<LoadingWindow> loading = new LoadingWindow(master.get(), "正在搜索...");
  EXPECT_FALSE(main_window_takes_input());
  // The grab keeps clicks from the main window but must not swallow its close request, or the
  // application could not be quit during long work.
  close_from_title_bar(master.get());
  EXPECT_FALSE(master->isVisible());
  // Destroying the parent deletes the busy window at once, without a deferred delete, and must
  // also clear the grab.
  master.reset();
  EXPECT_TRUE(loading.isNull()) << "the busy window goes with its master";
  EXPECT_EQ(InputGrab::instance().current(), nullptr);
}

TEST_F(WindowsTest, ModalWindowHoldsTheGrabUntilClosed) {
  QPointer<ModalWindow> modal = new ModalWindow(master.get(), "通知", "请稍候");
  EXPECT_EQ(modal->windowTitle(), "通知");
  EXPECT_EQ(modal->label->text(), "请稍候");
  EXPECT_FALSE(main_window_takes_input());
  modal->close();
  flush_deletes();
  EXPECT_TRUE(modal.isNull());
  EXPECT_TRUE(main_window_takes_input());
}

// The result pair is whether the export was confirmed, then whether to merge. Cancelling drops the
// choice: with merge selected, Escape still gives {false, false}. Each case answers the dialog
// before get_result is called, so that call has nothing left to wait for.
TEST_F(WindowsTest, ConfirmDialogAnswers) {
  enum Action { Return, Enter, Escape, ConfirmButton, CancelButton, TitleBar };
  struct Case {
    const char* what;
    bool choose_merge;
    Action action;
    std::pair<bool, bool> result;
  } cases[] = {
      {"Return untouched", false, Return, {true, false}}, {"Return after choosing merge", true, Return, {true, true}},
      {"keypad Enter", true, Enter, {true, true}},        {"Escape", true, Escape, {false, false}},
      {"确认导出", true, ConfirmButton, {true, true}},    {"确认导出 untouched", false, ConfirmButton, {true, false}},
      {"取消", true, CancelButton, {false, false}},       {"title bar", true, TitleBar, {false, false}},
  };
  for (const auto& c : cases) {
    ExportConfirmDialog dialog(master.get(), 12);
    EXPECT_EQ(InputGrab::instance().current(), &dialog) << c.what;
    EXPECT_FALSE(dialog.merge_var);
    if (c.choose_merge) {
      // The radio button is found by the start of its text, so rewording that label breaks this
      // step.
      for (auto* radio : dialog.findChildren<QRadioButton*>())
        if (radio->text().startsWith("合并导出")) click(radio);
      EXPECT_TRUE(dialog.merge_var) << c.what;
    }
    switch (c.action) {
      case Return:
        QTest::keyClick(&dialog, Qt::Key_Return);
        break;
      case Enter:
        // The keypad key has its own key code, so handling Return alone would not cover it.
        QTest::keyClick(&dialog, Qt::Key_Enter, Qt::KeypadModifier);
        break;
      case Escape:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
      case ConfirmButton:
        click(button_labelled(&dialog, "确认导出"));
        break;
      case CancelButton:
        click(button_labelled(&dialog, "取消"));
        break;
      case TitleBar:
        close_from_title_bar(&dialog);
        break;
    }
    // get_result on a dialog nobody answered would block the whole run, so the case is recorded as
    // failed and the dialog hidden instead.
    if (dialog.isVisible()) {
      ADD_FAILURE() << c.what << ": still open";
      dialog.hide();
      continue;
    }
    EXPECT_EQ(dialog.get_result(), c.result) << c.what;
    // The dialog object still exists here, so the grab has to be released by the answer and not by
    // the destructor.
    EXPECT_EQ(InputGrab::instance().current(), nullptr) << c.what;
  }
}

TEST_F(WindowsTest, ConfirmDialogWaitsForTheUser) {
  // Registered first, because get_result blocks and the click can then only come from its event
  // loop.
  when_shown<ExportConfirmDialog>([](ExportConfirmDialog* dialog) { click(button_labelled(dialog, "确认导出")); });
  ExportConfirmDialog dialog(master.get(), 3);
  EXPECT_EQ(dialog.get_result(), std::make_pair(true, false));
  bool found_count = false;
  for (auto* label : dialog.findChildren<QLabel*>()) found_count |= label->text() == "共有 3 个帖子需要导出";
  EXPECT_TRUE(found_count);
}

TEST_F(WindowsTest, ConfirmDialogPlacementRoundsDownForANarrowParent) {
  // Declared before the dialog so that it is destroyed after it; a parent going first would try to
  // delete an object on the stack.
  auto narrow = make_master(200, 100, 399, 249);
  ExportConfirmDialog dialog(narrow.get(), 1);
  // Both differences are -1, and half of that rounds down to -1: 200 - 1 = 199 and 100 - 1 = 99.
  EXPECT_EQ(dialog.pos(), QPoint(199, 99));
  EXPECT_EQ(dialog.size(), QSize(400, 250));
  EXPECT_EQ(dialog.windowTitle(), "导出确认");
  QTest::keyClick(&dialog, Qt::Key_Escape);
}

TEST_F(WindowsTest, ProgressWindowRefusesToCloseWhileLocked) {
  // The parent is a page and not the top-level window, so the position has to be worked out from
  // the window the page belongs to.
  QWidget* page = new QWidget(master.get());  // the exporting page inside the main window
  QPointer<ExportProgressWindow> progress = new ExportProgressWindow(page, "/tmp");
  EXPECT_EQ(progress->pos(), QPoint(100 + 225, 50 + 225)) << "centred over the main window";
  EXPECT_EQ(progress->windowTitle(), "导出进度");
  EXPECT_FALSE(main_window_takes_input());
  progress->lock();

  // One answer for each of the two attempts below, the button and the title bar, so neither
  // refusal box waits for a user.
  alerts_testing::queue_answer(alerts::OK);
  alerts_testing::queue_answer(alerts::OK);
  click(button_labelled(progress, "关闭"));
  close_from_title_bar(progress);
  // Had a refused close still scheduled a deletion, it would take effect here and the next check
  // would see it.
  flush_deletes();
  ASSERT_FALSE(progress.isNull());
  EXPECT_TRUE(progress->isVisible());
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& box : shown) {
    EXPECT_EQ(box.function, "showinfo");
    EXPECT_EQ(box.title, "提示");
    EXPECT_EQ(box.text, "导出正在进行中, 请不要关闭窗口");
  }

  progress->unlock();
  click(button_labelled(progress, "关闭"));
  flush_deletes();
  EXPECT_TRUE(progress.isNull());
  // Still the two boxes from before: an unlocked window closes without asking.
  EXPECT_EQ(alerts_testing::shown().size(), 2u);
  EXPECT_TRUE(main_window_takes_input());
}

TEST_F(WindowsTest, RefusalBoxTakesTheGrabAndGivesItBack) {
  QPointer<ExportProgressWindow> progress = new ExportProgressWindow(master.get(), "/tmp");
  progress->lock();
  QWidget* box_grab = nullptr;
  bool box_over_progress = false;
  // No answer is queued, so a real box opens and this runs from the event loop while
  // close_from_title_bar is still waiting. The locals captured by reference are therefore alive.
  // The box can be visible before it holds the grab, hence the wait.
  when_shown<alerts::MessageBox>([&](alerts::MessageBox* box) {
    (void)QTest::qWaitFor([&] { return InputGrab::instance().current() == box; }, 2000);
    box_grab = InputGrab::instance().current();
    box_over_progress = box->parentWidget() == progress;
    click(button_labelled(box, "OK"));
  });
  close_from_title_bar(progress);
  ASSERT_FALSE(progress.isNull());
  EXPECT_NE(box_grab, nullptr);
  EXPECT_NE(box_grab, progress.data());
  EXPECT_TRUE(box_over_progress);
  // The pages stay blocked while the export runs.
  EXPECT_EQ(InputGrab::instance().current(), progress.data());
  EXPECT_FALSE(main_window_takes_input());
  progress->unlock();
  close_from_title_bar(progress);
  flush_deletes();
  EXPECT_TRUE(progress.isNull());
}

TEST_F(WindowsTest, ProgressBarAndLabel) {
  QPointer<ExportProgressWindow> progress = new ExportProgressWindow(master.get(), "/tmp");
  auto* bar = progress->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  // Values outside 0 to 1 are clamped, so 1.25 and infinity fill the bar and -0.3 leaves it empty.
  // NaN counts as 0.
  struct Case {
    double progress;
    double shown;  // fraction of the bar
  } cases[] = {{0.5, 0.5},
               {1.25, 1},
               {1, 1},
               {-0.3, 0},
               {0, 0},
               {0.001, 0.001},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 1}};
  for (const auto& c : cases) {
    progress->set_progress(c.progress);
    // Measured against the bar's own range, so the test does not fix its limits. The 0.001 case
    // still needs a range that is a multiple of 1000 steps, because the bar holds whole numbers.
    double fraction = double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
    EXPECT_DOUBLE_EQ(fraction, c.shown) << c.progress;
  }
  progress->set_label("正在导出 2024-01 (3/12)");
  // Looked up by object name, which the window must therefore keep.
  auto* label = progress->findChild<QLabel*>("progress_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "正在导出 2024-01 (3/12)");
  progress->close();
}

TEST_F(WindowsTest, OpenExportLocationRevealsTheFolderAlsoWhileLocked) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  // The space and the Chinese characters check that the path survives the trip through a URL and
  // back.
  auto dir = make_temp_dir("export 导出");
  QPointer<ExportProgressWindow> progress = new ExportProgressWindow(master.get(), dir);
  progress->lock();
  click(button_labelled(progress, "打开导出位置"));
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // handler pointing at a destroyed local.
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), dir.string());
  EXPECT_TRUE(alerts_testing::shown().empty());
  // While locked, the window would refuse to close and show a box instead.
  progress->unlock();
  progress->close();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The families the log box draws the character at `position` with.
QStringList families_at(CTkLogBox& box, int position) {
  QTextCursor cursor(box.document());
  // charFormat describes the character before the cursor, so the cursor goes one past the wanted
  // position.
  cursor.setPosition(position + 1);
  return cursor.charFormat().fontFamilies().toStringList();
}

TEST(LogBox, EmojiAreDrawnInTheColourFaceAndTheTextAfterThemIsNot) {
  CTkLogBox box(nullptr);
  box.write(QStringLiteral("星球 🚀火箭 已下载\n"));
  box.write(QStringLiteral("下一行\n"));
  const QString text = box.toPlainText();
  EXPECT_EQ(text, QStringLiteral("星球 🚀火箭 已下载\n下一行\n"));
  // The rocket takes two UTF-16 units. The + 1 picks the second, which puts the cursor after the
  // whole character instead of in its middle.
  EXPECT_EQ(families_at(box, text.indexOf(QStringLiteral("🚀")) + 1).value(0), "Noto Color Emoji");
  // An empty list means that no family is set on the character. The first check covers text right
  // after the emoji, the second a later write.
  EXPECT_TRUE(families_at(box, text.indexOf(QStringLiteral("火"))).isEmpty());
  EXPECT_TRUE(families_at(box, text.indexOf(QStringLiteral("下一行"))).isEmpty());
}

}  // namespace
}  // namespace tarnwick
