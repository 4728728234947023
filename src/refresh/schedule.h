// When a planet is refreshed without the user, and how its last and next runs read in the planet list.
#pragma once

#include <QDateTime>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// The choices of "自动更新", in the order the planet list offers them.
const std::vector<std::pair<Schedule, std::string>>& schedule_choices();
std::string schedule_label(Schedule schedule);

// The time between two runs. TARNWICK_SCHEDULE_HOUR_SECONDS, when set, is how many seconds an hour of the
// schedules lasts: the tests run a 6-hour schedule in seconds.
std::chrono::seconds schedule_interval(Schedule schedule);

// When the planet is next due: none while its schedule is off; now when it has never run; else one interval after
// its last run.
std::optional<QDateTime> next_run(const PlanetLink& link, const QDateTime& now);
bool run_due(const PlanetLink& link, const QDateTime& now);

// "新增 3 条 · 更新 1 条", or what stopped the run ("需要重新登录: 请打开星球并登录").
std::string describe_outcome(const PlanetRun& run);
// "上次: 01-02 18:00 新增 3 条 · 更新 1 条 · 下次: 01-03 00:00"; each part only when there is one.
std::string describe_runs(const PlanetLink& link, const QDateTime& now);

// The outcome of a run the community asked a login for.
inline constexpr const char* kNeedsLogin = "需要重新登录: 请打开星球并登录";

}  // namespace tarnwick
