// What a page shows from the archive, read on a background task and applied on the window thread when it
// arrives: a database server that is slow, gone or being started again never holds the window.
#pragma once

#include <QObject>

#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/background_task.h"

namespace tarnwick {

// A page's reads of the archive. Each runs on a task of its own, through with_database (so it waits for a server
// that is being started again); its result is applied on the window thread by the page's callback. Work of one
// kind is done in the order it was asked for, and a newer read of a kind supersedes an older one, whose result is
// dropped unseen.
// Destroying the reads (with their page) stops waiting for them: nothing is applied afterwards.
class ArchiveReads : public QObject {
 public:
  explicit ArchiveReads(QObject* owner);
  ~ArchiveReads() override;

  template <typename T>
  void read(const std::string& kind, std::function<T()> work, std::function<void(T)> apply,
            std::function<void(const std::exception&)> failed) {
    auto result = std::make_shared<std::optional<T>>();
    run(
        kind, [result, work = std::move(work)] { *result = work(); },
        [result, apply = std::move(apply)] { apply(std::move(**result)); }, std::move(failed));
  }
  // Work whose only result is that it was done (a write); `done` runs on the window thread.
  void run(const std::string& kind, std::function<void()> work, std::function<void()> done,
           std::function<void(const std::exception&)> failed);
  // Whether a read of this kind is under way.
  bool busy(const std::string& kind) const;

 private:
  std::map<std::string, unsigned> _latest;
  std::map<std::string, int> _running;  // under way or waiting to be applied, by kind
  // The work of one kind is done in the order it was asked for (two choices stamp the links in that order).
  std::map<std::string, std::shared_future<void>> _last_of_kind;
  std::vector<std::unique_ptr<BackgroundTask<>>> _tasks;
};

// Whether any page's read of the archive is still under way or waiting to be applied (tests settle on it).
int archive_reads_pending();

}  // namespace tarnwick
