/*
 * Carries an export from a background count to a background job and back. start() hands the total
 * to _start_counted(), which asks, makes the folder and launches the job. From then on the job
 * reports only through the task's message queue, which _watch_progress_queue() drains at each poll
 * until the task has finished and nothing is left. The progress window can disappear meanwhile, so
 * the poll tests its pointer before each use.
 */
#include "ui/widget/bulk_export.h"

#include <system_error>

#include "export/output_files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("export");
}

}  // namespace

BulkExport::BulkExport(QWidget* page) : QObject(page), _page(page), _reads(new ArchiveReads(this)), _poller(this) {}

// Members are destroyed in reverse order of declaration, so the poller goes before the task it
// watches; _reads is a child object and is deleted later by QObject.
BulkExport::~BulkExport() = default;

bool BulkExport::refuse_if_running() {
  if (!running()) return false;
  alerts::showinfo(_page->window(), "提示", "导出正在进行中, 请稍后再试");
  return true;
}

void BulkExport::start(Steps steps) {
  if (refuse_if_running()) return;
  // Shared because the completion callback needs the steps after this function has returned. The
  // count function is copied out for the worker, so moving the steps on later does not disturb it.
  auto shared = std::make_shared<Steps>(std::move(steps));
  _reads->read<std::int64_t>(
      "count", [count = shared->count] { return count(); },
      [this, shared](std::int64_t total) { _start_counted(std::move(*shared), total); },
      [this](const std::exception& e) {
        QWidget* master = _page->window();
        if (dynamic_cast<const InvalidValueError*>(&e)) {
          alerts::showerror(master, "错误", e.what());
          return;
        }
        log_exception(logger(), spdlog::level::err, "统计帖子失败", e);
        alerts::showerror(master, "错误", failure_message("统计帖子失败", e));
      });
}

void BulkExport::_start_counted(Steps steps, std::int64_t total) {
  QWidget* master = _page->window();
  // Tested before the question and the folder, so an empty selection leaves nothing on disk.
  if (total == 0) {
    alerts::showinfo(master, "提示", "没有找到任何帖子");
    return;
  }
  if (!steps.confirm(total)) return;

  fs::path folder;
  try {
    folder = create_new_folder(config().export_dir(), current_datetime_str_2() + "-批量导出");
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "无法创建导出文件夹", e);
    alerts::showerror(master, "错误", failure_message("无法创建导出文件夹", e));
    return;
  }

  _progress_window = new ExportProgressWindow(_page, folder);
  _progress_window->lock();
  // A message left from an earlier run would otherwise be shown as this run's failure.
  _failure.clear();
  ExportRequest request = steps.request;
  request.topic_count = total;
  request.done_text = steps.done_text(total);
  // The task's function owns copies of the request and folder and takes over the run step, as this
  // function returns while the job is still working.
  _task = std::make_unique<BackgroundTask<ProgressMessage>>(
      "export_thread", [request, folder, run = std::move(steps.run)](BackgroundTask<ProgressMessage>& task) {
        task.put({0.0, "正在导出" + std::to_string(request.topic_count) + "个帖子，请稍候..."});
        // The job clears its flag after its last message; the task's end says the same to the poll.
        ExportJob job(request, task.queue(), std::make_shared<std::atomic<bool>>(true));
        job.set_stop_check([&task] { return task.stop_requested(); });
        job.set_failure_text(failure_text);
        run(job, folder);
      });
  _poller.start([this] { return _watch_progress_queue(); });
}

bool BulkExport::_watch_progress_queue() {
  if (!_task) return false;
  // Finished is read before the queue: the job puts its last message before the task finishes.
  const bool finished = _task->finished();
  while (auto message = _task->get_nowait()) {
    if (message->failed) _failure = message->label;
    // Messages are still taken after the window is gone: the poll ends only on an empty queue, and
    // a failure must still be noted.
    if (!_progress_window) continue;
    _progress_window->set_progress(message->fraction);
    _progress_window->set_label(message->label);
  }
  if (!finished || !_task->empty()) return true;
  // Stopped before a box opens its own event loop, in which this poll must not run again.
  _poller.stop();
  if (_progress_window) _progress_window->unlock();
  // A failure the job reported itself is more exact, so the general text is used only when there
  // is none.
  if (_task->failure() && _failure.empty()) _failure = "导出失败: 程序内部错误，详细信息已写入日志";
  if (!_failure.empty()) {
    QWidget* over = _progress_window ? static_cast<QWidget*>(_progress_window) : _page->window();
    alerts::showerror(over, "错误", _failure);
  }
  return false;
}

}  // namespace tarnwick
