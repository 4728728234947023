// A window the user has to deal with before anything else: while it is shown it holds the application's input
// grab, so the pages behind it stay still until it is answered or closed.
#pragma once

#include <QString>
#include <QWidget>

namespace tarnwick {

// The base of every window that takes the input grab (message boxes, the export dialogs, the busy indicator, the
// add-link form, the plain notice). A window is whole only once its subclass's constructor has built it, so the
// base only sizes and centres it; the subclass shows it and takes the grab last, with `show_and_grab`.
//
// A window is finished once: by its title bar or QWidget::close (closeEvent), or by `finish` from an answer
// button of a window that outlives its screen time. Finishing lets go of the grab and emits `closed`. A subclass
// that refuses a close request overrides closeEvent and calls this one only when it accepts.
class GrabbingWindow : public QWidget {
  Q_OBJECT

 public:
  ~GrabbingWindow() override;

  bool is_closed() const { return _closed; }

 Q_SIGNALS:
  void closed();

 protected:
  // A fixed width × height window titled `title`, transient for `master`, centred over it (over the screen
  // when there is no master).
  GrabbingWindow(QWidget* master, const QString& title, int width, int height, Qt::WindowFlags flags = Qt::Dialog);

  // Shows the window, waits until the window system shows it, and takes the grab unless the window was
  // finished meanwhile. Returns whether it took the grab.
  bool show_and_grab();
  // Takes the grab now (moving to the top of the holders if it held it already).
  void take_grab();
  // Lets go of the grab, marks the window finished and emits `closed`; later calls change nothing.
  void finish();
  // Waits, with the event loop running, until the window is finished or destroyed. Returns false when it was
  // destroyed meanwhile (its master went first): `this` must not be used then.
  bool wait_closed();

  void closeEvent(QCloseEvent* event) override;

 private:
  bool _closed = false;
};

}  // namespace tarnwick
