// The windows of a bulk export: the question of how to export, then the progress window that refuses to close
// while the export runs.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ui/widget/grabbing_window.h"

namespace tarnwick {

// Asks whether to export `total_count` topics one document each or merged into one. Shown, modal, on
// construction; Return confirms and Escape cancels. The object outlives its window: its owner frees it.
class ExportConfirmDialog : public GrabbingWindow {
  Q_OBJECT

 public:
  ExportConfirmDialog(QWidget* parent, long long total_count);

  // Waits, with the event loop running, until the dialog is gone; (confirmed, merge), or (false, false) when it
  // was closed without an answer.
  std::pair<bool, bool> get_result();

  // (confirmed, merge) once answered.
  std::optional<std::pair<bool, bool>> result;
  // The merge choice of the two radio buttons; false (one document per topic) at start.
  bool merge_var = false;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _on_confirm();
  void _on_cancel();

  QRadioButton* _separate = nullptr;
  QRadioButton* _merged = nullptr;
};

// A bulk export's progress: a label, a bar, "关闭" and "打开导出位置". While locked it refuses to close and says
// why, except once the application quits. Closing it destroys it; the page keeps it in a QPointer.
class ExportProgressWindow : public GrabbingWindow {
  Q_OBJECT

 public:
  ExportProgressWindow(QWidget* master, std::filesystem::path export_dir);

  // From now on a close request is refused (unless the application is quitting).
  void lock();
  // From now on a close request closes the window.
  void unlock();
  bool is_locked() const { return _close_locked; }
  // The bar's fraction: 0 empty, 1 full; values beyond either end stay at that end.
  void set_progress(double progress);
  void set_label(const std::string& label);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _on_close();
  void _on_open_dir();

  std::filesystem::path _export_dir;
  bool _close_locked = false;
  QLabel* _label = nullptr;
  QProgressBar* _bar = nullptr;
};

}  // namespace tarnwick
