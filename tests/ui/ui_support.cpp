/*
 * Drives widgets for the UI tests: it opens a master window, finds buttons, clicks, and waits.
 * when_window_appears has to be called before a call that blocks in a window, because its timer
 * does the work from inside that window's event loop. The timers share one parent object, through
 * which cancel_window_waits ends those still looking. button_labelled and labels_of both use the
 * left-to-right order of buttons_of.
 */
#include "ui_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ui/app_font.h"
#include "ui/frame/archive_reads.h"

namespace tarnwick::testing {

void use_application_fonts() {
  static bool done = [] {
    register_application_fonts();
    return true;
  }();
  (void)done;
}

std::unique_ptr<QWidget> make_master(int x, int y, int width, int height) {
  auto master = std::make_unique<QWidget>();
  master->setWindowTitle("master");
  master->resize(width, height);
  master->move(x, y);
  master->show();
  if (!QTest::qWaitForWindowExposed(master.get())) ADD_FAILURE() << "master window not shown";
  return master;
}

namespace {

QObject& pending_waits() {
  static QObject* holder = new QObject(qApp);
  return *holder;
}

}  // namespace

void cancel_window_waits() {
  // Deleted at once and not with deleteLater, so no action can fire after this returns.
  for (QTimer* poll : pending_waits().findChildren<QTimer*>()) delete poll;
}

void when_window_appears(const std::function<QWidget*()>& find, std::function<void(QWidget*)> act) {
  auto* poll = new QTimer(&pending_waits());
  // Counts the misses: at 10 ms a tick the 501st, after about five seconds, ends the wait.
  auto waited = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, qApp, [poll, find, act = std::move(act), waited] {
    QWidget* window = find();
    if (!window) {
      // Stop looking after a while: the call under test then fails instead of the poll running forever.
      if (++*waited > 500) poll->deleteLater();
      return;
    }
    // Stopped before act, which may run an event loop of its own in which another tick would call
    // act again.
    poll->stop();
    poll->deleteLater();
    act(window);
  });
  poll->start(10);
}

std::vector<QPushButton*> buttons_of(const QWidget* window) {
  auto found = window->findChildren<QPushButton*>();
  std::vector<QPushButton*> buttons(found.begin(), found.end());
  // Buttons may sit in different parents, so their x is compared in the window's coordinates.
  std::sort(buttons.begin(), buttons.end(), [window](QPushButton* a, QPushButton* b) {
    return a->mapTo(window, QPoint(0, 0)).x() < b->mapTo(window, QPoint(0, 0)).x();
  });
  return buttons;
}

QPushButton* button_labelled(const QWidget* window, const QString& label) {
  for (QPushButton* button : buttons_of(window)) {
    if (button->text() == label) return button;
  }
  ADD_FAILURE() << "no button " << label.toStdString();
  return nullptr;
}

std::vector<std::string> labels_of(const QWidget* window) {
  std::vector<std::string> labels;
  for (QPushButton* button : buttons_of(window)) labels.push_back(button->text().toStdString());
  return labels;
}

bool settle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (archive_reads_pending() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs what the last read may have left in the queue.
  QCoreApplication::processEvents();
  return true;
}

void click(QWidget* widget) {
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

void close_from_title_bar(QWidget* window) {
  // The handle is null until the native window has been created, so the window has to be shown
  // first.
  window->windowHandle()->close();
}

}  // namespace tarnwick::testing
