/*
 * Carries a window from construction through showing and grabbing to a single finish. An accepted
 * close event and a subclass's answer button meet in `finish`, which `_closed` lets through once.
 * Its `closed` signal ends the nested loop in `wait_closed`.
 */
#include "ui/widget/grabbing_window.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QPointer>

#include "ui/widget/window_support.h"

namespace tarnwick {

GrabbingWindow::GrabbingWindow(QWidget* master, const QString& title, int width, int height, Qt::WindowFlags flags)
    : QWidget(master, flags) {
  setWindowTitle(title);
  setFixedSize(width, height);
  move(centred_over(master, width, height));
}

GrabbingWindow::~GrabbingWindow() {
  InputGrab::instance().release(this);
}

bool GrabbingWindow::show_and_grab() {
  show_and_wait_visible(this);
  if (_closed) return false;  // answered or closed while it was being shown
  take_grab();
  return true;
}

void GrabbingWindow::take_grab() {
  InputGrab::instance().set(this);
}

void GrabbingWindow::finish() {
  if (_closed) return;
  _closed = true;
  InputGrab::instance().release(this);
  Q_EMIT closed();
}

bool GrabbingWindow::wait_closed() {
  if (_closed) return true;
  QPointer<GrabbingWindow> self(this);
  QEventLoop loop;
  connect(this, &GrabbingWindow::closed, &loop, &QEventLoop::quit);
  // Deletion without a close event emits no `closed`, so this second connection keeps the loop
  // from waiting forever.
  connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
  loop.exec();
  return !self.isNull();
}

void GrabbingWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  finish();
}

}  // namespace tarnwick
