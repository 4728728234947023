// The download page: it owns the application's one harvester and shows its live log.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harvest/spider.h"
#include "refresh/progress.h"
#include "shell/background_task.h"
#include "shell/queue.h"
#include "shell/queue_handler.h"
#include "shell/queue_poller.h"
#include "ui/frame/archive_reads.h"
#include "ui/frame/pages.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/widget/log_box.h"

namespace tarnwick {

// A record as the download page's log box shows it: "HH:MM:SS - INFO  - message", local time, the level name
// padded to five characters, and the details of a failure on the lines after the message.
std::string format_log_line(const LogRecord& record);

// The download page: the planet chooser, the four harvest buttons, and the harvester's live log.
// It owns the application's one harvester and runs each harvest on a background task named "spider".
class DownloadFrame : public PageFrame {
  Q_OBJECT
 public:
  // `browser_factory` makes the harvester's browser sessions; the default starts chromedriver and the browser.
  explicit DownloadFrame(QWidget* master, Spider::SessionFactory browser_factory = nullptr);
  ~DownloadFrame() override;

  // Closing the main window: a harvest with an open browser is stopped (its browser quit) first, and the
  // window thread waits until the harvest thread has ended, so no browser outlives the application.
  void stop_harvest_for_quit();
  // True from the moment a harvest thread starts until its browser has quit: the browser's profile and the
  // workspace are in use meanwhile.
  bool browser_open() const;

  Spider& spider() const { return *_spider; }
  // Called on the harvest thread when a refresh run holds the browser's profile as the user opens a planet: the
  // application ends its own run, so that the user's harvest goes first.
  std::function<void()> before_user_harvest;

  void _on_open();
  void _on_start();
  void _on_pause();
  void _on_stop();
  // Writes every queued record to the log box; polled every 100 ms for the life of the page.
  void _poll_log_queue();
  // Shows the planets' coverage again when a harvest has ended, filled a hole or completed a planet since the
  // last look; polled with the log.
  void _poll_coverage();
  // Says in the log when the database server stopped and came back, and shows a box when it cannot be started
  // again or when a full disk has paused the harvest; polled with the log.
  void _watch_faults();
  // While a harvest runs (and once after it ends), reads what it has stored on a background task into the
  // progress label; every second.
  void _poll_progress();

  PlanetLinksFrame* links_frame = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* pause_button = nullptr;
  QPushButton* stop_button = nullptr;
  QPushButton* clear_button = nullptr;
  // What the harvest under way has stored: "本次: 新增 N · 更新 M · 重复 K · 用时 mm:ss".
  QLabel* progress_label = nullptr;
  CTkLogBox* log_box = nullptr;

 private:
  void _build_layout();
  void _show_hint(const std::string& message);
  void _join_threads();

  std::shared_ptr<Queue<LogRecord>> _log_queue;
  std::shared_ptr<QueueHandler> _queue_handler;
  std::unique_ptr<Spider> _spider;
  // Set before the harvest thread starts and cleared when `start` has returned.
  std::atomic<bool> _harvest_running{false};
  std::atomic<int> _harvests_ended{0};
  std::atomic<bool> _abandon_wait{false};  // a harvest waiting for a refresh run gives up (quit, "退出下载")
  int _coverage_seen = 0;
  int _disk_full_seen = 0;  // full-disk pauses already shown in a box  // harvests ended and coverage milestones when
                            // the coverage was last shown
  std::unique_ptr<BackgroundTask<>> _harvest;
  std::vector<std::unique_ptr<BackgroundTask<>>> _stop_tasks;
  QueuePoller _log_poll{this};
  ArchiveReads* _reads = nullptr;
  QTimer _progress_timer;
  QElapsedTimer _progress_clock;
  bool _progress_shown = false;  // a harvest's progress is still to be read once more
  std::mutex _run_start_lock;
  std::optional<RunStart> _run_start;  // read by the harvest thread before its browser starts
};

}  // namespace tarnwick
