#pragma once

#include <QApplication>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Receives the URLs the application hands to the desktop (QDesktopServices::setUrlHandler), so no viewer starts.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public Q_SLOTS:
  void open(const QUrl& url) { urls.push_back(url); }
};

// Registers the built-in fonts once, so Chinese text is measured and drawn as in the application.
void use_application_fonts();

// A shown top-level window standing in for the main window.
std::unique_ptr<QWidget> make_master(int x, int y, int width, int height);

// The shown top-level widgets of type T that are still open.
template <typename T>
std::vector<T*> open_windows() {
  std::vector<T*> found;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<T*>(widget); window && window->isVisible()) found.push_back(window);
  }
  return found;
}

// Runs `act` on the first open window of type T as soon as one appears, from the event loop: for windows whose
// constructor or function blocks until they are answered. Returns immediately.
void when_window_appears(const std::function<QWidget*()>& find, std::function<void(QWidget*)> act);

template <typename T>
void when_shown(std::function<void(T*)> act) {
  when_window_appears(
      [] {
        auto found = open_windows<T>();
        return found.empty() ? nullptr : static_cast<QWidget*>(found.front());
      },
      [act = std::move(act)](QWidget* w) { act(static_cast<T*>(w)); });
}

// Stops the waits of when_window_appears that found no window, so they cannot act on a later test's window.
void cancel_window_waits();

// The push buttons of a window, left to right.
std::vector<QPushButton*> buttons_of(const QWidget* window);
QPushButton* button_labelled(const QWidget* window, const QString& label);
std::vector<std::string> labels_of(const QWidget* window);

// Processes events until every page's read of the archive has arrived and been applied, a minute at most;
// whether they all were. The pages read on background tasks, so what they show follows a moment later.
bool settle();

// A real mouse click in the middle of the widget.
void click(QWidget* widget);
// The window manager's close request, as the title bar's close button sends it.
void close_from_title_bar(QWidget* window);

}  // namespace tarnwick::testing

// Readable failure messages for Qt geometry (found by argument-dependent lookup in Qt's namespace).
inline void PrintTo(const QPoint& p, std::ostream* out) {
  *out << "(" << p.x() << ", " << p.y() << ")";
}
inline void PrintTo(const QSize& s, std::ostream* out) {
  *out << s.width() << "x" << s.height();
}
