/*
 * Shows message boxes that block the caller until they are answered, and returns the answer given
 * by the button pressed. The show and ask functions at the end differ only in icon and button set;
 * they pass through one helper, which moves the request to the window thread, records it for
 * tests, plays a queued answer or opens a real box. The box builds and shows itself in its
 * constructor, a button stores its answer and closes it, and the waiting call then reads that
 * answer. State shared between calls is limited to the test record and the queue of answers.
 */
#include "ui/alerts/messagebox.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/files.h"
#include "shell/config.h"
#include "shell/log.h"
#include "ui/alerts/testing.h"
#include "ui/widget/window_support.h"

namespace tarnwick::alerts {

namespace {

constexpr int kWidth = 450;
// The horizontal placement centres a 300-pixel box: wider boxes sit right of the master's centre line.
constexpr int kNominalWidth = 300;

// The buttons of a set, left to right: the label shown and the answer given.
std::vector<std::pair<std::string, std::string>> button_set_entries(const std::string& button_set,
                                                                    const std::vector<std::string>& custom) {
  if (button_set == OK) return {{"OK", OK}};
  if (button_set == OKCANCEL) return {{"OK", OK}, {"Cancel", CANCEL}};
  if (button_set == YESNO) return {{"Yes", YES}, {"No", NO}};
  if (button_set == YESNOCANCEL) return {{"Yes", YES}, {"No", NO}, {"Cancel", CANCEL}};
  if (button_set == RETRYCANCEL) return {{"Retry", RETRY}, {"Cancel", CANCEL}};
  if (button_set == ABORTRETRYIGNORE) return {{"Abort", ABORT}, {"Retry", RETRY}, {"Cancel", CANCEL}};
  // A custom button's label is also its answer, so two buttons with the same text cannot be told
  // apart by the caller.
  if (button_set == CUSTOM) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& text : custom) entries.emplace_back(text, text);
    return entries;
  }
  // An unknown set gives an empty list, and the box opens without buttons instead of failing.
  return {};
}

// Lines of the message widen the box downward; its width stays.
int box_height(const std::string& message) {
  // For example, 85 characters including one line feed count as 85 / 40 + 1 = 3 lines, so the box
  // is 150 + 27 = 177 pixels high.
  return 150 + 9 * estimated_lines(message);
}

QPoint box_position(const QWidget* master, int height) {
  if (master) {
    QRect m = screen_rect(master);
    // Truncated toward zero as a whole, like the window system's geometry string.
    int x = static_cast<int>(m.width() * 0.5 + m.x() - kNominalWidth / 2 + 7);
    // For a master at (100, 50) sized 800 by 600 and a box 177 high, x is 400 + 100 - 150 + 7 =
    // 357 and y is 300 + 50 - 88.5 + 20 = 281.5, cut to 281.
    int y = static_cast<int>(m.height() * 0.5 + m.y() - height * 0.5 + 20);
    return {x, y};
  }
  QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
  return {(screen.width() - kNominalWidth) / 2, (screen.height() - height) / 2};
}

// Active only once a test has called one of the alerts_testing functions, so the application keeps no record.
struct Seam {
  bool active = false;
  // Answers are used in the order queued, one per box; an empty optional stands for a box that
  // ended without an answer.
  std::deque<std::optional<std::string>> answers;
  std::vector<alerts_testing::ShownBox> shown;
};

// Takes no lock: ask() reaches it only after the thread check, so on the window thread.
Seam& seam() {
  static Seam s;
  return s;
}

std::optional<std::string> ask(const char* function, QWidget* master, const std::string& title,
                               const std::string& message, const std::string& icon, const std::string& button_set,
                               const std::vector<std::string>& custom = {}) {
  // The cast also gives null for a plain QCoreApplication, which cannot show widgets.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    // No window can open: the message at least reaches the log.
    get_logger("alerts")->error("无法显示消息框 {}: {}", title, message);
    return std::nullopt;
  }
  if (QThread::currentThread() != app->thread()) {
    // A box is a window of the window thread: a worker's request is shown there while the worker waits.
    std::optional<std::string> answer;
    // The lambda may capture by reference because the blocking call keeps this frame alive until
    // it has run. The nested ask() is then on the window thread and passes this branch; a blocking
    // call from that thread to itself would deadlock.
    QMetaObject::invokeMethod(
        app, [&] { answer = ask(function, master, title, message, icon, button_set, custom); },
        Qt::BlockingQueuedConnection);
    return answer;
  }
  if (seam().active) {
    alerts_testing::ShownBox record{function, title, message, {}, icon};
    for (const auto& entry : button_set_entries(button_set, custom)) record.buttons.push_back(entry.first);
    seam().shown.push_back(std::move(record));
  }
  // With the queue empty a real box opens, even while boxes are being recorded.
  if (!seam().answers.empty()) {
    auto answer = seam().answers.front();
    seam().answers.pop_front();
    return answer;
  }

  // The box is a child of its master, which may be destroyed while get() waits; the QPointer then
  // turns null and the delete below does nothing.
  QPointer<MessageBox> box = new MessageBox(master, title, message, icon, button_set, custom);
  auto answer = box->get();
  delete box.data();  // already gone when the master went first
  return answer;
}

}  // namespace

std::filesystem::path icon_path(const std::string& icon) {
  std::filesystem::path path = utf8_path(icon);
  if (path.is_absolute()) return path;
  return application_dir() / "resource" / "icons" / path;
}

// Counts code points, not bytes, so a Chinese character counts once although it takes three bytes
// in UTF-8. The division drops the remainder: 39 characters without a line feed add no height.
int estimated_lines(const std::string& message) {
  auto characters = QString::fromStdString(message).toUcs4().size();
  auto line_feeds = std::count(message.begin(), message.end(), '\n');
  return static_cast<int>(characters / 40 + line_feeds);
}

MessageBox::MessageBox(QWidget* master, const std::string& title, const std::string& message, const std::string& icon,
                       const std::string& button_set, std::vector<std::string> buttons)
    : GrabbingWindow(master, QString::fromStdString(title), kWidth, box_height(message),
                     Qt::Dialog | Qt::WindowStaysOnTopHint),
      buttons(std::move(buttons)) {
  move(box_position(master, height()));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* upper = new QHBoxLayout();
  upper->setContentsMargins(20, 20, 20, 0);
  upper->setSpacing(0);
  auto* icon_label = new QLabel(this);
  icon_label->setObjectName("icon");
  icon_label->setFixedSize(60, 60);
  icon_label->setMargin(5);
  QPixmap picture(QString::fromStdString(utf8_text(icon_path(icon))));
  if (picture.isNull()) {
    // A missing picture must not keep the message from the user: the box shows without it.
    get_logger("alerts")->warn("消息框图标无法读取: {}", utf8_text(icon_path(icon)));
  } else {
    // 50 pixels is what the 60-pixel label leaves inside its margin of 5 on each side.
    icon_label->setPixmap(picture.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  upper->addWidget(icon_label, 0, Qt::AlignTop);

  auto* text = new QTextEdit(this);
  text->setObjectName("message");
  text->setFrameShape(QFrame::NoFrame);
  text->setStyleSheet("QTextEdit { background: transparent; }");
  text->viewport()->setAutoFillBackground(false);
  text->setContentsMargins(5, 5, 5, 5);
  text->setMinimumHeight(20);
  // Long paths or words without spaces must break anywhere, since there is no horizontal scroll
  // bar to reach the rest.
  text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Set as plain text so that markup characters in a message appear literally.
  text->setPlainText(QString::fromStdString(message));
  text->setReadOnly(true);
  text->setFocusPolicy(Qt::ClickFocus);
  upper->addWidget(text, 1);
  outer->addLayout(upper, 1);

  auto* lower = new QHBoxLayout();
  lower->setContentsMargins(20, 20, 20, 20);
  lower->setSpacing(0);
  lower->addStretch(1);
  // Reads the member, because the parameter of the same name was moved from in the initializer
  // list.
  for (const auto& [label, value] : button_set_entries(button_set, this->buttons)) {
    auto* button = new QPushButton(QString::fromStdString(label), this);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFixedWidth(100);
    // The answer is copied into the handler, since the list of entries is gone once the loop ends.
    connect(button, &QPushButton::clicked, this, [this, value = value] { _on_button(value); });
    lower->addSpacing(5);
    lower->addWidget(button);
    lower->addSpacing(5);
  }
  lower->addStretch(1);
  outer->addLayout(lower);

  setFocusPolicy(Qt::StrongFocus);
  show();
  raise();
  // The box is the timer's context object, so the call is dropped if the box is destroyed within
  // the 150 milliseconds.
  QTimer::singleShot(150, this, &MessageBox::_take_grab);
}

void MessageBox::_take_grab() {
  // The box may have been answered before the timer fires, and a closed or hidden window must not
  // take the grab.
  if (is_closed() || !isVisible()) return;
  take_grab();
  force_focus(this);
}

void MessageBox::_on_button(const std::string& value) {
  // Stored before closing, because get() reads it as soon as its wait ends.
  result = value;
  close();
}

void MessageBox::close() {
  // Only hides the box and ends the wait; ask() deletes it afterwards. A second call does nothing.
  if (is_closed()) return;
  hide();
  finish();
}

std::optional<std::string> MessageBox::get() {
  if (!wait_closed()) return std::nullopt;
  return result;
}

std::optional<std::string> showinfo(QWidget* master, const std::string& title, const std::string& message) {
  return ask("showinfo", master, title, message, INFO, OK);
}

std::optional<std::string> showsuccess(QWidget* master, const std::string& title, const std::string& message) {
  return ask("showsuccess", master, title, message, SUCCESS, OK);
}

std::optional<std::string> showwarning(QWidget* master, const std::string& title, const std::string& message) {
  return ask("showwarning", master, title, message, WARNING, OK);
}

std::optional<std::string> showerror(QWidget* master, const std::string& title, const std::string& message) {
  return ask("showerror", master, title, message, ERROR, OK);
}

std::optional<std::string> askokcancel(QWidget* master, const std::string& title, const std::string& message) {
  return ask("askokcancel", master, title, message, QUESTION, OKCANCEL);
}

std::optional<std::string> askyesno(QWidget* master, const std::string& title, const std::string& message) {
  return ask("askyesno", master, title, message, QUESTION, YESNO);
}

std::optional<std::string> askyesnocancel(QWidget* master, const std::string& title, const std::string& message) {
  return ask("askyesnocancel", master, title, message, QUESTION, YESNOCANCEL);
}

std::optional<std::string> askretrycancel(QWidget* master, const std::string& title, const std::string& message) {
  return ask("askretrycancel", master, title, message, WARNING, RETRYCANCEL);
}

std::optional<std::string> askabortignore(QWidget* master, const std::string& title, const std::string& message) {
  return ask("askabortignore", master, title, message, WARNING, ABORTRETRYIGNORE);
}

// Returns the text of the pressed button: with "Keep" and "Replace", pressing the second gives
// "Replace". The icon may be an absolute path or a name below the icons folder.
std::optional<std::string> showcustom(QWidget* master, const std::string& title, const std::string& message,
                                      const std::vector<std::string>& buttons, const std::string& icon) {
  return ask("showcustom", master, title, message, icon, CUSTOM, buttons);
}

}  // namespace tarnwick::alerts

namespace tarnwick::alerts_testing {

void queue_answer(std::optional<std::string> answer) {
  alerts::seam().active = true;
  alerts::seam().answers.push_back(std::move(answer));
}

// Returns a copy, so later boxes or a reset leave the caller's list unchanged.
std::vector<ShownBox> shown() {
  return alerts::seam().shown;
}

// Drops unused answers so they cannot reach a later test's boxes, and leaves recording on.
void reset() {
  alerts::seam().active = true;
  alerts::seam().answers.clear();
  alerts::seam().shown.clear();
}

}  // namespace tarnwick::alerts_testing
