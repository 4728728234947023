// The busy indicator: a spinner over the main window that holds the input grab while a worker does slow work.
#pragma once

#include <QLabel>
#include <QTimer>

#include <array>
#include <string>

#include "ui/widget/grabbing_window.h"

namespace tarnwick {

// The busy indicator a page puts over the main window while a worker does slow work: the caller's text and a
// turning text spinner, holding the input grab. Closing it, by `close` or from its title bar, destroys it, so
// its owner keeps it in a QPointer and opens a new one when the old one is gone.
class LoadingWindow : public GrabbingWindow {
  Q_OBJECT

 public:
  // Shows the window over `master`, takes the input grab and starts the spinner; returns once it is visible.
  LoadingWindow(QWidget* master, const std::string& text);
  ~LoadingWindow() override;

  // Replaces the first row's text and redraws at once, for callers that go on working before the event loop
  // runs again.
  void update_text(const std::string& text);
  // One spinner step; schedules the next one in 100 ms while the window runs.
  void animate();
  // Stops the spinner and destroys the window, which ends its input grab.
  void close();

  // Vertical bar, slash, em dash, backslash.
  static const std::array<QString, 4> animation_chars;

  QLabel* label = nullptr;
  QLabel* animation_label = nullptr;
  int animation_index = 0;
  bool is_running = false;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _stop();

  QTimer _step;
};

}  // namespace tarnwick
