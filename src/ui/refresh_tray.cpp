/*
 * Keeps the archive current while the application is open, with one refresh run at a time and its
 * state in the tray. A timer or the menu triggers a read of the planets; the answer rebuilds the
 * menu and, if nothing stands in the way, starts a background run. The worker queues one outcome
 * per planet, a second timer collects them on the window's side, and the end of the run leads to
 * the notification and a new look at the planets. The run pointer marks a run under way, while the
 * mutex guards the refresher pointer, since a stop may come from another thread.
 */
#include "ui/refresh_tray.h"

#include <QApplication>
#include <QIcon>

#include <algorithm>

#include "db/repository.h"
#include "refresh/harvest_lock.h"
#include "refresh/schedule.h"
#include "shell/config.h"
#include "shell/log.h"
#include "ui/app.h"
#include "ui/frame/archive_reads.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/search_frame.h"

namespace tarnwick {

std::chrono::milliseconds schedule_check_interval() {
  // A sixtieth of an hour of the schedules: a minute, or a second when the tests make an hour two seconds.
  const auto hour = schedule_interval(Schedule::Every6Hours) / 6;
  // A six-hour interval gives 60000 ms, exactly the upper bound. A two-second hour gives at most
  // 33 ms and is raised to one second, so the timer never spins on a tiny or zero interval.
  return std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(hour / 60),
                                               std::chrono::seconds(1), std::chrono::minutes(1));
}

// Counts planets that were refreshed, even those with nothing new. Outcomes of 2 added and 1
// updated, of 0 and 0, and one not refreshed give "2 个星球 · 2 条新帖子 · 1 条更新".
std::string notification_text(const std::vector<PlanetOutcome>& outcomes) {
  int planets = 0, added = 0, updated = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.run.status != PlanetRun::Status::Refreshed) continue;
    ++planets;
    added += outcome.run.added;
    updated += outcome.run.updated;
  }
  if (added + updated == 0) return "";
  return std::to_string(planets) + " 个星球 · " + std::to_string(added) + " 条新帖子 · " + std::to_string(updated) +
         " 条更新";
}

RefreshScheduler::RefreshScheduler(App* app, Spider::SessionFactory browsers)
    : QObject(app), _app(app), _browsers(std::move(browsers)), _reads(new ArchiveReads(this)) {
  // Made without a parent, as a QMenu accepts only a widget, so the destructor deletes it. It
  // exists even where there is no tray, which keeps the actions usable.
  _menu = new QMenu();
  _menu->setAccessibleName(QStringLiteral("托盘菜单"));
  _refresh_all = _menu->addAction(QStringLiteral("立即更新全部"));
  connect(_refresh_all, &QAction::triggered, this, &RefreshScheduler::refresh_all_now);
  QAction* show = _menu->addAction(QStringLiteral("显示主窗口"));
  connect(show, &QAction::triggered, this, [this] {
    _app->showNormal();
    _app->raise();
    _app->activateWindow();
  });
  QAction* quit = _menu->addAction(QStringLiteral("退出"));
  connect(quit, &QAction::triggered, _app, &App::on_quit);
  // Without a system tray _tray stays null, and the later uses of it test for that.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    _tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
    _tray->setToolTip(QString::fromStdString(config().app_name));
    _tray->setContextMenu(_menu);
    // The notification names what came; clicking it shows the search page over it.
    connect(_tray, &QSystemTrayIcon::messageClicked, this, [this] {
      _app->showNormal();
      _app->raise();
      _app->_select_frame_by_name("search");
      if (_app->search_frame) _app->search_frame->show_newest(_notified_planet);
    });
    _tray->show();
    // The window may be hidden in the tray: a box closed meanwhile must not end the application, which ends by
    // the window's quit alone.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  _update_menu();

  _check_timer.setInterval(static_cast<int>(schedule_check_interval().count()));
  connect(&_check_timer, &QTimer::timeout, this, &RefreshScheduler::_check);
  _check_timer.start();
  // Runs for the scheduler's whole life; _poll_run returns at once while there is no run.
  _poll_timer.setInterval(200);
  connect(&_poll_timer, &QTimer::timeout, this, &RefreshScheduler::_poll_run);
  _poll_timer.start();
  // A run that fell due while the computer slept or the application was closed runs once, soon after start.
  QTimer::singleShot(std::min<int>(static_cast<int>(schedule_check_interval().count()), 10000), this,
                     &RefreshScheduler::_check);
}

RefreshScheduler::~RefreshScheduler() {
  // The stop goes out before the join below, so the worker can leave its loop instead of working
  // through the remaining planets.
  stop_run();
  _run.reset();  // joined
  delete _menu;
}

bool RefreshScheduler::tray_available() const {
  return _tray != nullptr;
}

// Only asks: the worker sees it before its next planet, and _run stays set until _finish_run. The
// lock keeps the pointer from being replaced while another thread uses it; without a run this does
// nothing.
void RefreshScheduler::stop_run() {
  std::lock_guard lock(_refresher_lock);
  if (_refresher) _refresher->stop();
}

void RefreshScheduler::_check() {
  if (tasks_stopping()) return;
  _reads->read<std::vector<PlanetLink>>(
      "links", [] { return list_planet_links(); },
      [this](std::vector<PlanetLink> links) { _apply_links(std::move(links), true, false); },
      [](const std::exception& e) {
        // A failed read is only logged: the menu keeps the planets of the last good read, and the
        // timer tries again.
        log_exception(get_logger("refresh"), spdlog::level::warn, "读取星球的自动更新失败", e);
      });
}

// Differs from _check by the last flag, which takes planets whether due or not. The other
// conditions of _apply_links still hold, so during a run or with the harvester's browser open it
// only refreshes the menu.
void RefreshScheduler::refresh_all_now() {
  _reads->read<std::vector<PlanetLink>>(
      "links", [] { return list_planet_links(); },
      [this](std::vector<PlanetLink> links) { _apply_links(std::move(links), true, true); },
      [](const std::exception& e) { log_exception(get_logger("refresh"), spdlog::level::warn, "读取星球失败", e); });
}

void RefreshScheduler::_apply_links(std::vector<PlanetLink> links, bool start_due, bool all) {
  // The list, the schedule flag and the menu are brought up to date before the conditions below,
  // so they are current even when no run may start.
  _links = std::move(links);
  _any_scheduled = std::any_of(_links.begin(), _links.end(), [](const auto& l) { return l.schedule != Schedule::Off; });
  _update_menu();
  if (!start_due || _run || tasks_stopping()) return;
  // A user's harvest goes first: a due run waits for the next look.
  if (_app->download_frame && _app->download_frame->browser_open()) return;
  // One moment for the whole list, so all planets are judged against the same time.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  std::vector<PlanetLink> planets;
  for (const auto& link : _links)
    if ((all || run_due(link, now)) && planet_link_usable(link)) planets.push_back(link);
  if (!planets.empty()) _start_run(std::move(planets));
}

void RefreshScheduler::_start_run(std::vector<PlanetLink> planets) {
  // Shared between the member, through which stop_run reaches it, and the worker's lambda, so
  // clearing the member cannot destroy it under the worker.
  auto refresher = std::make_shared<Refresher>(nullptr, _browsers);
  {
    std::lock_guard lock(_refresher_lock);
    _refresher = refresher;
  }
  _outcomes.clear();
  _refresh_all->setEnabled(false);
  _run = std::make_unique<BackgroundTask<PlanetOutcome>>(
      "refresh", [refresher, planets = std::move(planets)](BackgroundTask<PlanetOutcome>& task) {
        // The user's harvest or `tarnwick --refresh` holds the profile: this run is left to the next look.
        HarvestLock lock;
        // A run that gets no lock ends without outcomes, so it brings no notification.
        if (!lock.try_lock()) {
          get_logger("refresh")->info("另一个下载正在进行, 自动更新稍后再试");
          return;
        }
        for (const auto& planet : planets) {
          // Two ways to stop: a request to the task itself, or stop_run through the refresher.
          // Both are looked at between planets, and outcomes already queued are kept.
          if (task.stop_requested() || refresher->stopping()) break;
          task.put(refresher->refresh(planet));
        }
      });
}

void RefreshScheduler::_poll_run() {
  if (!_run) return;
  // Passes the application's shutdown on to the refresher; asking again at each poll until the
  // worker ends is intended to be harmless repetition.
  if (tasks_stopping()) stop_run();
  while (auto outcome = _run->get_nowait()) _outcomes.push_back(std::move(*outcome));
  if (_run->done()) _finish_run();
}

void RefreshScheduler::_finish_run() {
  // Cleared before the new look at the end, because _apply_links starts nothing while _run is set.
  _run.reset();
  {
    std::lock_guard lock(_refresher_lock);
    _refresher.reset();
  }
  _refresh_all->setEnabled(true);
  ++_runs_finished;
  const std::string text = notification_text(_outcomes);
  // One notification per run, counts only, and none when nothing came. A click shows the newest topics of the
  // planet that got them, or of all when several did.
  _notified_planet.clear();
  int planets_with_new = 0;
  for (const auto& outcome : _outcomes) {
    if (outcome.run.status != PlanetRun::Status::Refreshed || outcome.run.added + outcome.run.updated == 0) continue;
    ++planets_with_new;
    _notified_planet = outcome.name;
  }
  // The loop leaves the last planet that got something, which is right only if it was the sole
  // one. With news for A and B the name is B at this point and is cleared, so a click shows all.
  if (planets_with_new != 1) _notified_planet.clear();
  if (!text.empty() && _tray)
    _tray->showMessage(QString::fromStdString(config().app_name), QString::fromStdString(text));
  if (!_outcomes.empty() && _app->download_frame)
    _app->download_frame->links_frame->refresh_options(_app->download_frame->links_frame->selected_text());
  _check();  // the menu shows the new runs
}

void RefreshScheduler::_update_menu() {
  for (QAction* action : _planet_actions) {
    _menu->removeAction(action);
    delete action;
  }
  // The actions are deleted by now; pointers left here would be deleted again at the next rebuild.
  _planet_actions.clear();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // With the old planet lines gone this is "立即更新全部". Inserting each line before this same action
  // keeps the planets in list order above the fixed entries.
  QAction* first = _menu->actions().isEmpty() ? nullptr : _menu->actions().front();
  for (const auto& link : _links) {
    std::string text = link.name + " · 自动更新: " + schedule_label(link.schedule);
    const std::string runs = describe_runs(link, now);
    if (!runs.empty()) text += " · " + runs;
    auto* action = new QAction(QString::fromStdString(text), _menu);
    // The lines only report state, so they cannot be chosen.
    action->setEnabled(false);
    _menu->insertAction(first, action);
    _planet_actions.push_back(action);
  }
  if (!_links.empty()) {
    QAction* separator = new QAction(_menu);
    separator->setSeparator(true);
    _menu->insertAction(first, separator);
    // Tracked with the planet lines so that the next rebuild removes the separator too.
    _planet_actions.push_back(separator);
  }
  if (_tray) {
    std::string tip = config().app_name;
    if (_run) tip += " · 正在更新";
    _tray->setToolTip(QString::fromStdString(tip));
  }
}

}  // namespace tarnwick
