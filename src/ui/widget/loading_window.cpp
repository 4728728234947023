/*
 * Shows a text with a spinner that a single-shot timer turns one character at a time. Each
 * `animate` call starts the timer for the next, so clearing `is_running` and stopping the timer
 * ends the chain. Closing and destruction both go through `_stop`.
 */
#include "ui/widget/loading_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace tarnwick {

const std::array<QString, 4> LoadingWindow::animation_chars = {QStringLiteral("|"), QStringLiteral("/"),
                                                               QStringLiteral("\u2014"), QStringLiteral("\\")};

LoadingWindow::LoadingWindow(QWidget* master, const std::string& text)
    : GrabbingWindow(master, QStringLiteral("处理中"), 250, 100) {
  setAttribute(Qt::WA_DeleteOnClose);

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  label = new QLabel(QString::fromStdString(text), this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  animation_label = new QLabel(this);
  animation_label->setAlignment(Qt::AlignCenter);
  rows->addSpacing(10);
  rows->addWidget(label);
  rows->addSpacing(10 + 5);
  rows->addWidget(animation_label);
  rows->addSpacing(5);
  rows->addStretch(1);

  _step.setSingleShot(true);
  connect(&_step, &QTimer::timeout, this, &LoadingWindow::animate);

  show_and_grab();

  animation_index = 0;
  is_running = true;
  animate();
}

LoadingWindow::~LoadingWindow() {
  _stop();
}

void LoadingWindow::update_text(const std::string& text) {
  label->setText(QString::fromStdString(text));
  // A changed text only posts a layout request, which would wait for the event loop. Activating
  // the layout here gives the label its new size before the repaint.
  if (layout()) layout()->activate();
  repaint();
}

void LoadingWindow::animate() {
  if (!is_running) return;
  animation_label->setText(animation_chars[animation_index]);
  animation_label->repaint();
  // Wraps from the last character to the first: (3 + 1) % 4 is 0.
  animation_index = (animation_index + 1) % static_cast<int>(animation_chars.size());
  _step.start(100);
}

void LoadingWindow::close() {
  _stop();
  QWidget::close();
}

void LoadingWindow::closeEvent(QCloseEvent* event) {
  _stop();
  GrabbingWindow::closeEvent(event);
}

void LoadingWindow::_stop() {
  is_running = false;
  _step.stop();
}

}  // namespace tarnwick
