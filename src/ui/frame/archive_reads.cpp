#include "ui/frame/archive_reads.h"

#include <QMetaObject>

#include <atomic>
#include <utility>

#include "db/dbms.h"
#include "shell/log.h"

namespace tarnwick {

namespace {

std::atomic<int> g_pending{0};

}  // namespace

int archive_reads_pending() {
  return g_pending;
}

ArchiveReads::ArchiveReads(QObject* owner) : QObject(owner) {}

ArchiveReads::~ArchiveReads() {
  // Results still on their way are never applied now: the queued calls die with this object.
  for (const auto& [kind, running] : _running) g_pending -= running;
  _tasks.clear();
}

bool ArchiveReads::busy(const std::string& kind) const {
  auto it = _running.find(kind);
  return it != _running.end() && it->second > 0;
}

void ArchiveReads::run(const std::string& kind, std::function<void()> work, std::function<void()> apply,
                       std::function<void(const std::exception&)> failed) {
  std::erase_if(_tasks, [](const auto& task) { return task->finished(); });
  const unsigned generation = ++_latest[kind];
  ++_running[kind];
  ++g_pending;
  auto landed = [this, kind, generation, apply = std::move(apply),
                 failed = std::move(failed)](std::exception_ptr error) {
    --g_pending;
    --_running[kind];
    if (_latest[kind] != generation) return;  // a newer read of the same kind is what the page shows
    if (!error) return apply();
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (failed)
        failed(e);
      else
        log_exception(get_logger("archive"), spdlog::level::warn, "读取存档失败", e);
    }
  };
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> before = std::exchange(_last_of_kind[kind], done->get_future().share());
  _tasks.push_back(std::make_unique<BackgroundTask<>>(
      "archive_read", [this, before, done, work = std::move(work), landed = std::move(landed)](BackgroundTask<>&) {
        if (before.valid()) before.wait();
        std::exception_ptr error;
        try {
          with_database(work);
        } catch (...) {
          error = std::current_exception();
        }
        done->set_value();
        // Applied on the window thread, unless the page has gone meanwhile.
        QMetaObject::invokeMethod(
            this, [landed, error] { landed(error); }, Qt::QueuedConnection);
      }));
}

}  // namespace tarnwick
