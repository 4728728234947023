// The settings page: the user's settings in one column, and the workspace move.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "db/workspace_move.h"
#include "shell/background_task.h"
#include "shell/queue_poller.h"
#include "ui/frame/pages.h"
#include "ui/widget/loading_window.h"

namespace tarnwick {

// The settings page: the user's settings in one scrollable column, and the workspace move.
class SettingFrame : public PageFrame {
  Q_OBJECT
 public:
  // Asks for a directory: (parent, title, starting directory); an empty answer is a cancel.
  using DirectoryChooser = std::function<QString(QWidget*, const QString&, const QString&)>;
  // A message of the move's worker: "progress", "success" or "error", and its text.
  using Task = std::pair<std::string, std::string>;

  explicit SettingFrame(QWidget* master);
  // Waits for a running move and its bookkeeping: stopping it half-way would leave the archive split between
  // two places.
  ~SettingFrame() override;

  void _on_save();
  void _choose_workspace();
  void _open_setting_help();
  // Takes the move's messages; answers whether to poll again.
  bool _poll_task_queue();
  // The move's background task: the move, then the settings file and the lock at the new place.
  static void _async_migrate_workspace(BackgroundTask<Task>& task, const std::string& destination,
                                       const WorkspaceMoveOptions& options);

  // Whether the harvester's browser is open; a move is refused while it is.
  void set_browser_running_check(std::function<bool()> check) { _browser_running = std::move(check); }
  void set_directory_chooser(DirectoryChooser chooser) { _choose_directory = std::move(chooser); }
  void set_move_options(WorkspaceMoveOptions options) { _move_options = std::move(options); }
  bool migrating() const { return _migrating; }

  QPushButton* workspace_button = nullptr;
  QLabel* workspace_label = nullptr;
  QLineEdit* text_font_size_entry = nullptr;
  QLineEdit* time_login_wait_entry = nullptr;
  QCheckBox* allow_download_duplicates_check = nullptr;
  QCheckBox* skip_download_files_check = nullptr;
  QCheckBox* skip_download_images_check = nullptr;
  QCheckBox* skip_download_images_in_comments_check = nullptr;
  QLineEdit* sift_file_types_entry = nullptr;
  QCheckBox* allow_automatic_download_check = nullptr;
  QLineEdit* time_wait_scratch_entry = nullptr;
  QLineEdit* stop_after_duplicate_count_entry = nullptr;
  QCheckBox* enable_automatic_refresh_latest_check = nullptr;
  // "登录系统时启动": the autostart entry is written or removed when the settings are saved.
  QCheckBox* start_at_login_check = nullptr;
  QLineEdit* threshold_automatic_refresh_latest_entry = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* help_button = nullptr;

  QPointer<LoadingWindow> loading_window;

 private:
  void _build(QWidget* column);
  void _close_loading_window();

  DirectoryChooser _choose_directory;
  std::function<bool()> _browser_running;
  WorkspaceMoveOptions _move_options;
  std::unique_ptr<BackgroundTask<Task>> _move;
  QueuePoller _poll{this};
  bool _migrating = false;
};

}  // namespace tarnwick
