#pragma once

#include <QWidget>

#include <functional>
#include <vector>

namespace tarnwick::testing {

// One picture: `make` opens the window over the stand-in main window and returns it; the program deletes it.
struct Renderer {
  const char* name;
  std::function<QWidget*(QWidget* main)> make;
};

// A page's own pictures, registered from its own file of the screenshot program by a static object:
//   static const ScreenshotSet pictures({{"download_empty", [](QWidget* m) { ... }}});
struct ScreenshotSet {
  explicit ScreenshotSet(std::vector<Renderer> more);
};

// Starts the screenshot program's own database server on first use (the pages read stored data).
void ensure_screenshot_database();
// A new main window showing the named page ("download", "search", ...), over that database.
QWidget* main_window_on(const char* page);

}  // namespace tarnwick::testing
