/*
 * Shows a fixed-size message that takes the input grab once it is visible. A close deletes the
 * object, so it has to be created with new.
 */
#include "ui/widget/modal_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "ui/widget/window_support.h"

namespace tarnwick {

ModalWindow::ModalWindow(QWidget* master, const std::string& title, const std::string& message)
    : QWidget(master, Qt::Dialog) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(title));
  setFixedSize(300, 150);
  move(centred_over(master, 300, 150));

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 20, 0, 20);
  label = new QLabel(QString::fromStdString(message), this);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setWordWrap(true);
  rows->addWidget(label);
  rows->addStretch(1);

  show_and_wait_visible(this);
  InputGrab::instance().set(this);
}

ModalWindow::~ModalWindow() {
  InputGrab::instance().release(this);
}

void ModalWindow::close() {
  // Released in closeEvent and the destructor too: the title bar bypasses this method, and a
  // direct delete bypasses both. A repeated release finds nothing to remove.
  InputGrab::instance().release(this);
  QWidget::close();
}

void ModalWindow::closeEvent(QCloseEvent* event) {
  InputGrab::instance().release(this);
  event->accept();
}

}  // namespace tarnwick
