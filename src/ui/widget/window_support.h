// Window placement and the application's input grab, done by the application itself so it behaves the same on
// every platform and window manager.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <vector>

namespace tarnwick {

// The application's input grab: while a window holds it, every other window of the application stops taking
// mouse and keyboard input. Window-manager requests (a title bar's close) still reach every window, so closing
// the main window behind a busy window ends the application cleanly.
//
// Realised as an application-wide event filter rather than QWidget::grabMouse/grabKeyboard: a pointer grab on
// X11 also takes the title bars and the other programs' windows away from the user, and window modality would
// refuse the main window's close. The filter works the same on X11, Wayland, offscreen and the other platforms.
//
// Holders stack: a message box over a busy window takes the grab, and when it lets go the grab returns to the
// window below it if that one is still shown, so the pages stay blocked while an export runs.
class InputGrab : public QObject {
  Q_OBJECT

 public:
  static InputGrab& instance();

  // `window` takes the grab (moving to the top if it held it already).
  void set(QWidget* window);
  // `window` lets go; a window that does not hold the grab changes nothing.
  void release(QWidget* window);
  // The shown window that holds the grab now, or null.
  QWidget* current() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  InputGrab() = default;
  void prune() const;

  mutable std::vector<QPointer<QWidget>> _holders;
  bool _installed = false;
};

// Where `widget` sits on the screen, as the window system reports it: for a window the position of its frame and
// the size of its contents (the same convention move() and resize() follow), for an inner widget its on-screen
// rectangle.
QRect screen_rect(const QWidget* widget);

// a // b rounded toward minus infinity.
int floor_div(int a, int b);

// Top-left corner that centres a width × height window over `master` (rounding down); the master's window's
// screen centre when there is no master.
QPoint centred_over(const QWidget* master, int width, int height);

// Shows the window and keeps the event loop running until the window system shows it, at most a short while
// (a window manager may never map a window on a hidden desktop). Returns whether it became visible.
bool show_and_wait_visible(QWidget* window);

// Raises the window, makes it active and gives it the keyboard focus.
void force_focus(QWidget* window);

}  // namespace tarnwick
