#include "ui/widget/window_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace tarnwick {

namespace {

// The events a window holding the grab keeps from the others: everything the user does with mouse and keyboard.
// Leave events pass so that a button under the pointer when the grab starts does not stay highlighted.
bool is_user_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::Enter:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
      return true;
    default:
      return false;
  }
}

// The widget an event is meant for: the receiver itself, or for a shortcut or action the widget it belongs to.
QWidget* owning_widget(QObject* object) {
  for (; object; object = object->parent()) {
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget;
    if (object->isWindowType()) return nullptr;  // the window's own handler passes the event on to a widget
  }
  return nullptr;
}

// Whether `widget` lies inside `holder`, also through windows of its own (a drop-down list's popup).
bool inside(const QWidget* widget, const QWidget* holder) {
  for (; widget; widget = widget->parentWidget()) {
    if (widget == holder) return true;
  }
  return false;
}

}  // namespace

InputGrab& InputGrab::instance() {
  static InputGrab* grab = new InputGrab();  // lives as long as the process; the filter is removed with qApp
  return *grab;
}

void InputGrab::set(QWidget* window) {
  if (!window) return;
  release(window);
  _holders.emplace_back(window);
  if (!_installed && qApp) {
    qApp->installEventFilter(this);
    _installed = true;
  }
}

void InputGrab::release(QWidget* window) {
  _holders.erase(std::remove_if(_holders.begin(), _holders.end(),
                                [window](const QPointer<QWidget>& held) { return held.isNull() || held == window; }),
                 _holders.end());
}

void InputGrab::prune() const {
  _holders.erase(
      std::remove_if(_holders.begin(), _holders.end(), [](const QPointer<QWidget>& held) { return held.isNull(); }),
      _holders.end());
}

QWidget* InputGrab::current() const {
  prune();
  // A hidden holder never blocks the application: it could not be answered.
  for (auto it = _holders.rbegin(); it != _holders.rend(); ++it) {
    if ((*it)->isVisible()) return it->data();
  }
  return nullptr;
}

bool InputGrab::eventFilter(QObject* watched, QEvent* event) {
  if (!is_user_input(event->type()) || _holders.empty()) return false;
  QWidget* holder = current();
  if (!holder) return false;
  QWidget* target = owning_widget(watched);
  if (!target) return false;
  return !inside(target, holder);
}

QRect screen_rect(const QWidget* widget) {
  if (widget->isWindow()) return QRect(widget->pos(), widget->size());
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

int floor_div(int a, int b) {
  int q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

QPoint centred_over(const QWidget* master, int width, int height) {
  QRect area;
  if (master) {
    area = screen_rect(master);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->geometry();
  }
  return QPoint(area.x() + floor_div(area.width() - width, 2), area.y() + floor_div(area.height() - height, 2));
}

bool show_and_wait_visible(QWidget* window) {
  window->show();
  window->raise();
  QPointer<QWidget> alive(window);  // an owner may destroy the window while the loop runs
  auto exposed = [alive] { return alive && alive->windowHandle() && alive->windowHandle()->isExposed(); };
  if (exposed()) return true;
  // Input that arrives meanwhile stays queued and is delivered (or blocked by the grab) afterwards.
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer waited;
  waited.start();
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!alive || exposed() || waited.elapsed() > 2000) loop.quit();
  });
  poll.start(5);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return exposed();
}

void force_focus(QWidget* window) {
  window->raise();
  window->activateWindow();
  window->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace tarnwick
