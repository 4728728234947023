/*
 * Asks how a bulk export should be written, then shows how far it has got, in two windows built on
 * the same grabbing base. The question keeps its answer in `result` and ends through `finish`,
 * which wakes a caller waiting in `get_result`; the object stays alive so that the answer can be
 * read. The progress window is driven from outside through `set_progress`, `set_label`, `lock` and
 * `unlock`, and is deleted once a close is accepted. Its button and its title bar both lead to
 * closeEvent, where the lock is enforced.
 */
#include "ui/widget/export_windows.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "shell/background_task.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/palette.h"
#include "ui/widget/window_support.h"

namespace tarnwick {

namespace {

// Starts from the widget's own font, so the family stays and only size and weight change.
QFont pixel_font(const QWidget* widget, int pixels, bool bold) {
  QFont font = widget->font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Progress bar steps: fine enough that every percent shows.
constexpr int kBarSteps = 1000;

}  // namespace

ExportConfirmDialog::ExportConfirmDialog(QWidget* parent, long long total_count)
    : GrabbingWindow(parent, QStringLiteral("导出确认"), 400, 250) {
  auto* content = new QVBoxLayout(this);
  content->setContentsMargins(20, 20, 20, 20);
  content->setSpacing(0);

  auto* count = new QLabel(QStringLiteral("共有 %1 个帖子需要导出").arg(total_count), this);
  count->setFont(pixel_font(this, 14, true));
  count->setWordWrap(true);
  count->setAlignment(Qt::AlignCenter);
  count->setContentsMargins(5, 0, 5, 0);  // wraps at 350 of the 360 pixels inside the margins
  content->addWidget(count);
  content->addSpacing(10);

  auto* options = new QLabel(QStringLiteral("导出选项："), this);
  options->setFont(pixel_font(this, 13, true));
  content->addWidget(options, 0, Qt::AlignLeft);
  content->addSpacing(10);

  _separate = new QRadioButton(QStringLiteral("分别导出（每个帖子一个文件）"), this);
  _merged = new QRadioButton(QStringLiteral("合并导出（所有帖子合并到一个文件）"), this);
  auto* choice = new QButtonGroup(this);
  for (QRadioButton* radio : {_separate, _merged}) {
    radio->setFont(pixel_font(this, 12, false));
    choice->addButton(radio);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 3, 0, 3);
    row->addWidget(radio);
    row->addStretch(1);
    content->addLayout(row);
  }
  _separate->setChecked(true);
  // Watching `_merged` alone is enough: the group is exclusive, so choosing `_separate` unchecks
  // `_merged` and fires this with false. Checking `_separate` above fires nothing here, as
  // `merge_var` is already false.
  connect(_merged, &QRadioButton::toggled, this, [this](bool on) { merge_var = on; });
  content->addSpacing(20);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(0, 10, 0, 0);
  buttons->setSpacing(10);
  buttons->addStretch(1);
  auto* confirm = new QPushButton(QStringLiteral("确认导出"), this);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName("cancel");
  cancel->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                                       "border-radius: 6px; } QPushButton:hover { background-color: %2; }")
                            .arg(palette::gray60.name(), palette::gray50.name()));
  for (QPushButton* button : {confirm, cancel}) {
    button->setFixedSize(100, 35);
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  connect(confirm, &QPushButton::clicked, this, &ExportConfirmDialog::_on_confirm);
  connect(cancel, &QPushButton::clicked, this, &ExportConfirmDialog::_on_cancel);
  content->addLayout(buttons);
  content->addStretch(1);

  setFocusPolicy(Qt::StrongFocus);
  if (show_and_grab()) force_focus(this);
}

void ExportConfirmDialog::_on_confirm() {
  if (is_closed()) return;
  // Stored before `finish`, because that emits `closed` and a listener may read the answer at
  // once. The guard above keeps the first answer: an Escape right after Return cannot turn (true,
  // merge) into (false, false).
  result = std::make_pair(true, merge_var);
  // Hiding sends no close event, so `finish` has to follow to release the grab and wake
  // `get_result`.
  hide();
  finish();
}

void ExportConfirmDialog::_on_cancel() {
  if (is_closed()) return;
  result = std::make_pair(false, false);
  hide();
  finish();
}

void ExportConfirmDialog::keyPressEvent(QKeyEvent* event) {
  // Its buttons and radio buttons leave Return and Escape to the window, whichever of them has the focus.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      _on_confirm();
      break;
    case Qt::Key_Escape:
      _on_cancel();
      break;
    default:
      QWidget::keyPressEvent(event);
  }
}

std::pair<bool, bool> ExportConfirmDialog::get_result() {
  // False means the dialog was destroyed during the wait, so constants are returned and no member
  // is read.
  if (!wait_closed()) return {false, false};
  // Closing from the title bar finishes without setting `result`; the empty optional then counts
  // as a cancel.
  return result.value_or(std::make_pair(false, false));
}

ExportProgressWindow::ExportProgressWindow(QWidget* master, std::filesystem::path export_dir)
    : GrabbingWindow(master, QStringLiteral("导出进度"), 350, 150), _export_dir(std::move(export_dir)) {
  setAttribute(Qt::WA_DeleteOnClose);
  // Centred over the main window rather than over the page that opens it, truncating toward zero.
  if (const QWidget* main = master ? master->window() : nullptr) {
    QRect m = screen_rect(main);
    // Replaces the position chosen by the base constructor. For a main window at x 100 and 801
    // wide, 100 + 451 / 2.0 is 325.5, which becomes 325.
    move(static_cast<int>(m.x() + (m.width() - 350) / 2.0), static_cast<int>(m.y() + (m.height() - 150) / 2.0));
  }

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);

  _label = new QLabel(this);
  _label->setObjectName("progress_label");
  auto* label_row = new QHBoxLayout();
  label_row->setContentsMargins(20, 20, 20, 10);
  label_row->addWidget(_label, 1);
  rows->addLayout(label_row);

  _bar = new QProgressBar(this);
  _bar->setRange(0, kBarSteps);
  _bar->setTextVisible(false);
  _bar->setFixedSize(250, 10);
  auto* bar_row = new QHBoxLayout();
  bar_row->setContentsMargins(40, 10, 40, 10);
  bar_row->addWidget(_bar);
  bar_row->addStretch(1);
  rows->addLayout(bar_row);

  // The buttons' own margins would add up to more than the window's height; the bar's margins keep them apart.
  auto* button_bar = new QHBoxLayout();
  button_bar->setContentsMargins(20, 10, 20, 20);
  button_bar->setSpacing(40);
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  auto* open_button = new QPushButton(QStringLiteral("打开导出位置"), this);
  for (QPushButton* button : {close_button, open_button}) {
    button->setMinimumWidth(50);
    button->setAutoDefault(false);
    button_bar->addWidget(button);
  }
  button_bar->addStretch(1);
  connect(close_button, &QPushButton::clicked, this, &ExportProgressWindow::_on_close);
  connect(open_button, &QPushButton::clicked, this, &ExportProgressWindow::_on_open_dir);
  rows->addStretch(1);
  rows->addLayout(button_bar);

  show_and_grab();
}

void ExportProgressWindow::lock() {
  // A close refused while locked is not remembered, so `unlock` does not close the window by
  // itself.
  _close_locked = true;
}

void ExportProgressWindow::unlock() {
  _close_locked = false;
}

void ExportProgressWindow::set_progress(double progress) {
  if (!(progress > 0)) progress = 0;  // also a NaN
  if (progress > 1) progress = 1;
  // The clamps keep the step between 0 and kBarSteps and keep a NaN away from `lround`. A progress
  // of 0.3337 gives 333.7 and so step 334.
  _bar->setValue(static_cast<int>(std::lround(progress * kBarSteps)));
}

void ExportProgressWindow::set_label(const std::string& label) {
  _label->setText(QString::fromStdString(label));
}

void ExportProgressWindow::_on_close() {
  // Sends a close event just as the title bar does, so the lock holds for the button too.
  QWidget::close();
}

void ExportProgressWindow::closeEvent(QCloseEvent* event) {
  // The lock keeps the user from closing the window of a running export. When the application quits, the
  // export has been stopped already and its window closes with the others: a refusal would cancel the quit and
  // leave the program running with its main window hidden.
  if (_close_locked && !tasks_stopping()) {
    // An ignored event makes Qt leave the window open and undeleted, and since `finish` is not
    // reached the grab stays as well.
    event->ignore();
    alerts::showinfo(this, "提示", "导出正在进行中, 请不要关闭窗口");
    return;
  }
  GrabbingWindow::closeEvent(event);
}

void ExportProgressWindow::_on_open_dir() {
  reveal_dir(_export_dir);
}

}  // namespace tarnwick
