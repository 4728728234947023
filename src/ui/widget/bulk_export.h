// One bulk export from the button to the unlocked progress window, shared by the export and search pages.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "export/export_jobs.h"
#include "shell/background_task.h"
#include "shell/queue_poller.h"
#include "ui/frame/archive_reads.h"
#include "ui/widget/export_windows.h"

namespace tarnwick {

// One bulk export from the press of the page's button to the unlocked progress window, for the export page and
// the search page alike: count → confirm → folder → progress window → job on a background task → unlock. The
// pages pass in what differs between them: how to count, how to ask, which job to run and its end message.
class BulkExport : public QObject {
 public:
  struct Steps {
    // Counts the topics, on a background task; a failure is shown in a box and nothing starts.
    std::function<std::int64_t()> count;
    // Asks the user about `total` topics; false: nothing is created.
    std::function<bool(std::int64_t total)> confirm;
    // Runs the job on the task's thread, writing into the folder made for it.
    std::function<void(ExportJob& job, const std::filesystem::path& folder)> run;
    // The request the job reads; its topic count is set from `count`.
    ExportRequest request;
    // The end message for `total` topics (the pages word it differently).
    std::function<std::string(std::int64_t total)> done_text;
  };

  explicit BulkExport(QWidget* page);
  // Stops a running job and waits for it.
  ~BulkExport() override;

  // The whole flow; every refusal and failure is said in a box over the page's window.
  void start(Steps steps);
  // While a job runs: says so in a box and answers true, so the page starts nothing.
  bool refuse_if_running();
  bool running() const { return _reads->busy("count") || (_task && !_task->done()); }
  ExportProgressWindow* progress_window() const { return _progress_window; }

 private:
  bool _watch_progress_queue();
  // The flow once the topics are counted: confirm, folder, progress window, job.
  void _start_counted(Steps steps, std::int64_t total);

  QWidget* _page;
  ArchiveReads* _reads;
  std::unique_ptr<BackgroundTask<ProgressMessage>> _task;
  QPointer<ExportProgressWindow> _progress_window;
  QueuePoller _poller;
  std::string _failure;
};

}  // namespace tarnwick
