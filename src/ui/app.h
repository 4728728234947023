// The root windows: the main window with its pages, the splash screen and the invisible master of the
// start-up error box.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>
#include <string>

#include "harvest/spider.h"
#include "shell/background_task.h"

namespace tarnwick {

class DownloadFrame;
class SearchFrame;
class ExportFrame;
class SettingFrame;
class HelpFrame;
class RefreshScheduler;

// The base of both root windows: switches the application to its light appearance.
class BaseApp : public QWidget {
  Q_OBJECT
 public:
  explicit BaseApp(QWidget* parent = nullptr);
  void _center_window(int width, int height);
};

// An invisible root window, the master of the start-up error box.
class HiddenApp : public BaseApp {
  Q_OBJECT
 public:
  HiddenApp();
};

// Shown while the main window is built.
class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SplashScreen(QWidget* parent = nullptr);
  void update_progress(double fraction);
  void _center_window();

  QLabel* label;
  QProgressBar* progress_bar;
};

// The main window: a grey sidebar with five entries and the page it shows.
class App : public BaseApp {
  Q_OBJECT
 public:
  // `browser_factory` makes the harvester's browser sessions; the default starts chromedriver and the browser.
  explicit App(Spider::SessionFactory browser_factory = nullptr);
  ~App() override;

  void _select_frame_by_name(const std::string& name);
  // Stops an open harvest first, then every background task (waiting for them behind a busy window), then
  // closes the window, which ends the event loop.
  void on_quit();
  void _start_update_check();
  // The name of the page shown, empty when none.
  std::string current_frame() const;

  QFrame* sidebar_frame = nullptr;
  QPushButton* download_btn = nullptr;
  QPushButton* search_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QPushButton* setting_btn = nullptr;
  QPushButton* help_btn = nullptr;
  DownloadFrame* download_frame = nullptr;
  SearchFrame* search_frame = nullptr;
  ExportFrame* export_frame = nullptr;
  SettingFrame* setting_frame = nullptr;
  HelpFrame* help_frame = nullptr;
  // Due refresh runs, the tray icon and the notifications.
  RefreshScheduler* scheduler = nullptr;

  // Started at login: the window stays hidden and the application waits in the tray (shown when there is none).
  void start_in_tray();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_sidebar();
  QPushButton* _make_entry(const QString& label, const std::string& name, int row);
  void _advance_splash(double fraction);
  // Closing the window while a planet has a schedule: asked once whether to go on in the tray. True when the
  // window is to be hidden instead of closed.
  bool _keep_in_tray();
  // Asks every background task to stop and waits for them behind a busy window.
  void _stop_background_work();

  SplashScreen* _splash = nullptr;
  std::unique_ptr<BackgroundTask<>> _update_check;
  bool _quitting = false;
};

// Stylesheet colour of an X11 grey.
QString gray_css(int percent);

}  // namespace tarnwick
