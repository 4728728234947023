#include "refresh/refresh_run.h"

#include <algorithm>

#include "db/dbms.h"
#include "db/repository.h"
#include "platform/files.h"
#include "refresh/progress.h"
#include "refresh/schedule.h"
#include "shell/config.h"
#include "shell/log.h"

namespace tarnwick {

namespace {

// A failure's own text when it is ours (Chinese); the driver's English stays in the log.
std::string readable_reason(const std::string& text) {
  const bool ours = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (ours) return text;
  return "无法打开星球, 请检查网络连接和社区是否可用";
}

}  // namespace

Refresher::Refresher(std::shared_ptr<spdlog::sinks::sink> log_handler, Spider::SessionFactory factory)
    : _spider(std::move(log_handler), std::move(factory)) {
  _spider.set_unattended(true);
}

void Refresher::stop() {
  _stopping = true;
  _spider.stop();
}

PlanetOutcome Refresher::refresh(const PlanetLink& link) {
  auto logger = get_logger("refresh");
  PlanetOutcome outcome;
  outcome.name = link.name;
  try {
    outcome.group_id = std::stoll(link.group_id());
  } catch (const std::exception&) {
  }
  PlanetRun& run = outcome.run;
  if (_stopping) {
    run.status = PlanetRun::Status::Failed;
    run.reason = "已中断";
    run.time = QDateTime::currentDateTimeUtc();
    return outcome;
  }
  logger->info("开始更新星球 {}", link.name);
  try {
    const RunStart start = with_database([&] { return read_run_start(outcome.group_id, _spider.saved_topics()); });
    _spider.start(link.link, std::filesystem::absolute(config().download_dir() / utf8_path(link.group_id())));
    const RunCounts counts = with_database([&] { return read_run_counts(start, _spider.saved_topics()); });
    run.added = counts.added;
    run.updated = counts.updated;
    switch (_spider.last_end()) {
      case Spider::SessionEnd::Done:
        run.status = PlanetRun::Status::Refreshed;
        break;
      case Spider::SessionEnd::LoginRequired:
        run.status = PlanetRun::Status::NeedsLogin;
        run.reason = kNeedsLogin;
        break;
      case Spider::SessionEnd::Failed:
        run.status = PlanetRun::Status::Failed;
        run.reason = readable_reason(_spider.last_failure());
        break;
      case Spider::SessionEnd::Stopped:
        run.status = PlanetRun::Status::Failed;
        run.reason = "已中断";
        break;
    }
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "更新星球 " + link.name + " 失败", e);
    run.status = PlanetRun::Status::Failed;
    run.reason = readable_reason(e.what());
  }
  run.time = QDateTime::currentDateTimeUtc();
  try {
    with_database([&] { record_planet_run(link.name, run); });
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "保存星球 " + link.name + " 的更新结果失败", e);
  }
  logger->info("{}", outcome_line(outcome));
  return outcome;
}

std::vector<PlanetLink> planets_to_refresh(const std::vector<PlanetLink>& links, const std::vector<std::string>& names,
                                           const QDateTime& now, std::vector<std::string>* unknown) {
  std::vector<PlanetLink> chosen;
  if (names.empty()) {
    for (const auto& link : links)
      if (run_due(link, now)) chosen.push_back(link);
    return chosen;
  }
  for (const auto& name : names) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const PlanetLink& l) { return l.name == name; })) continue;
    auto found = std::find_if(links.begin(), links.end(), [&](const PlanetLink& l) { return l.name == name; });
    if (found != links.end())
      chosen.push_back(*found);
    else if (unknown)
      unknown->push_back(name);
  }
  return chosen;
}

std::string outcome_line(const PlanetOutcome& outcome) {
  return outcome.name + ": " + describe_outcome(outcome.run);
}

int refresh_exit_status(const std::vector<PlanetOutcome>& outcomes) {
  int status = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.run.status == PlanetRun::Status::Failed) return 1;
    if (outcome.run.status == PlanetRun::Status::NeedsLogin) status = 3;
  }
  return status;
}

}  // namespace tarnwick
