// A refresh run: what a user does to bring a planet up to date, done without the user in a browser without a
// window on the same profile, one planet after another, each outcome stored with its planet link.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "db/models.h"
#include "harvest/spider.h"

namespace tarnwick {

struct PlanetOutcome {
  std::string name;
  std::int64_t group_id = 0;
  PlanetRun run;
};

// Runs refreshes with a harvester of its own (the application's harvests and its runs never share one).
class Refresher {
 public:
  // log_handler receives the harvester's lines; factory makes its browser sessions (the default: chromedriver and
  // a headless browser).
  explicit Refresher(std::shared_ptr<spdlog::sinks::sink> log_handler = nullptr,
                     Spider::SessionFactory factory = nullptr);

  // Refreshes one planet and stores the outcome with its link; blocking, on a worker. The caller holds the
  // harvest lock.
  PlanetOutcome refresh(const PlanetLink& link);
  // Ends the run under way (its outcome reads as interrupted) and every later one; from any thread.
  void stop();
  bool stopping() const { return _stopping; }
  // The run under way has a browser open.
  bool busy() const { return _spider.browser() != nullptr; }

 private:
  Spider _spider;
  std::atomic<bool> _stopping{false};
};

// The planets a run refreshes: those named (each name once, in the order given; unknown names in `unknown`), or
// when none is named, every planet whose schedule is due now.
std::vector<PlanetLink> planets_to_refresh(const std::vector<PlanetLink>& links, const std::vector<std::string>& names,
                                           const QDateTime& now, std::vector<std::string>* unknown = nullptr);

// "测试星球: 新增 3 条 · 更新 1 条", or the planet and what stopped its run.
std::string outcome_line(const PlanetOutcome& outcome);

// The exit status of `tarnwick --refresh` for these outcomes: 0 when every planet was refreshed, 3 when one needs a
// login (and none failed otherwise), 1 on another failure.
int refresh_exit_status(const std::vector<PlanetOutcome>& outcomes);

}  // namespace tarnwick
