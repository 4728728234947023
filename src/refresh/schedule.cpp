#include "refresh/schedule.h"

#include <QTimeZone>

#include <cstdlib>

namespace tarnwick {

namespace {

QString short_time(const QDateTime& instant) {
  return instant.toTimeZone(QTimeZone("Asia/Shanghai")).toString(QStringLiteral("MM-dd HH:mm"));
}

}  // namespace

const std::vector<std::pair<Schedule, std::string>>& schedule_choices() {
  static const std::vector<std::pair<Schedule, std::string>> choices = {{Schedule::Off, "关闭"},
                                                                        {Schedule::Every6Hours, "每6小时"},
                                                                        {Schedule::Daily, "每天"},
                                                                        {Schedule::Weekly, "每周"}};
  return choices;
}

std::string schedule_label(Schedule schedule) {
  for (const auto& [value, label] : schedule_choices())
    if (value == schedule) return label;
  return "关闭";
}

std::chrono::seconds schedule_interval(Schedule schedule) {
  std::int64_t hour = 3600;
  if (const char* shortened = std::getenv("TARNWICK_SCHEDULE_HOUR_SECONDS")) {
    char* end = nullptr;
    const long long value = std::strtoll(shortened, &end, 10);
    if (end && *end == '\0' && value > 0) hour = value;
  }
  switch (schedule) {
    case Schedule::Every6Hours:
      return std::chrono::seconds(6 * hour);
    case Schedule::Daily:
      return std::chrono::seconds(24 * hour);
    case Schedule::Weekly:
      return std::chrono::seconds(7 * 24 * hour);
    case Schedule::Off:
      break;
  }
  return std::chrono::seconds(0);
}

std::optional<QDateTime> next_run(const PlanetLink& link, const QDateTime& now) {
  if (link.schedule == Schedule::Off) return std::nullopt;
  if (!link.last_run) return now;
  return link.last_run->time.addSecs(schedule_interval(link.schedule).count());
}

bool run_due(const PlanetLink& link, const QDateTime& now) {
  auto next = next_run(link, now);
  return next && *next <= now;
}

std::string describe_outcome(const PlanetRun& run) {
  switch (run.status) {
    case PlanetRun::Status::Refreshed:
      return "新增 " + std::to_string(run.added) + " 条 · 更新 " + std::to_string(run.updated) + " 条";
    case PlanetRun::Status::NeedsLogin:
      return kNeedsLogin;
    case PlanetRun::Status::Failed:
      break;
  }
  return "失败: " + (run.reason.empty() ? std::string("未知错误") : run.reason);
}

std::string describe_runs(const PlanetLink& link, const QDateTime& now) {
  std::string text;
  if (link.last_run)
    text = "上次: " + short_time(link.last_run->time).toStdString() + " " + describe_outcome(*link.last_run);
  if (auto next = next_run(link, now)) {
    if (!text.empty()) text += " · ";
    text += "下次: " + (*next <= now ? std::string("即将开始") : short_time(*next).toStdString());
  }
  return text;
}

}  // namespace tarnwick
