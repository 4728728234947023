// The archive kept current while the application runs: due refresh runs started by themselves, the tray icon with
// the planets' state and "立即更新全部", and one desktop notification per run that counts what came.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/models.h"
#include "harvest/spider.h"
#include "refresh/refresh_run.h"
#include "shell/background_task.h"

namespace tarnwick {

class App;
class ArchiveReads;

// How often the planets are looked at for a due run: a minute, shorter when the tests shorten the hour.
std::chrono::milliseconds schedule_check_interval();
// "3 个星球 · 27 条新帖子 · 5 条更新"; empty when nothing came.
std::string notification_text(const std::vector<PlanetOutcome>& outcomes);

class RefreshScheduler : public QObject {
  Q_OBJECT
 public:
  // `browsers` makes the runs' browser sessions (the default: chromedriver and a headless browser).
  RefreshScheduler(App* app, Spider::SessionFactory browsers = nullptr);
  ~RefreshScheduler() override;

  // "立即更新全部": every planet, now, unless a run or the user's harvest is under way.
  void refresh_all_now();
  // Ends the run under way (the user's harvest goes first, or the application quits); from any thread.
  void stop_run();
  bool run_under_way() const { return _run != nullptr; }
  // A planet has a schedule (closing the window then keeps the application in the tray).
  bool any_scheduled() const { return _any_scheduled; }
  bool tray_available() const;
  QSystemTrayIcon* tray() const { return _tray; }
  QMenu* tray_menu() const { return _menu; }
  QAction* refresh_all_action() const { return _refresh_all; }
  // Runs ended so far (tests settle on it).
  int runs_finished() const { return _runs_finished; }

  // Reads the planets and starts a run of the due ones; on the timer, the first time soon after start.
  void _check();
  // Takes the outcomes of the run under way; when it has ended, notifies and shows the planets again.
  void _poll_run();

 private:
  void _apply_links(std::vector<PlanetLink> links, bool start_due, bool all);
  void _start_run(std::vector<PlanetLink> planets);
  void _update_menu();
  void _finish_run();

  App* _app;
  Spider::SessionFactory _browsers;
  ArchiveReads* _reads;
  QTimer _check_timer;
  QTimer _poll_timer;
  QSystemTrayIcon* _tray = nullptr;
  QMenu* _menu = nullptr;
  QAction* _refresh_all = nullptr;
  std::vector<QAction*> _planet_actions;
  std::vector<PlanetLink> _links;
  bool _any_scheduled = false;
  std::mutex _refresher_lock;
  std::shared_ptr<Refresher> _refresher;  // of the run under way
  std::unique_ptr<BackgroundTask<PlanetOutcome>> _run;
  std::vector<PlanetOutcome> _outcomes;
  // The planet the last notification's new topics came to; empty when they came to several.
  std::string _notified_planet;
  int _runs_finished = 0;
};

}  // namespace tarnwick
