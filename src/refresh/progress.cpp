/*
 * Measures a run by the difference between two readings: read_run_start keeps the totals at the
 * beginning, read_run_counts sets the current ones against them, and describe_progress puts the
 * result into words.
 */
#include "refresh/progress.h"

#include <algorithm>
#include <cstdio>

#include "db/repository.h"

namespace tarnwick {

RunStart read_run_start(std::int64_t group_id, int saved) {
  RunStart start;
  start.group_id = group_id;
  start.started = QDateTime::currentDateTimeUtc();
  start.stored = count_planet_topics(group_id);
  start.saved = saved;
  return start;
}

// With 100 topics and saved at 5 to begin with, then 103 topics, 1 replaced and saved at 29, this
// gives 3 added, 1 updated and 29 - 5 - 3 - 1 = 20 duplicates.
RunCounts read_run_counts(const RunStart& start, int saved) {
  RunCounts counts;
  counts.added = static_cast<int>(std::max<std::int64_t>(0, count_planet_topics(start.group_id) - start.stored));
  counts.updated = static_cast<int>(count_replaced_since(start.group_id, start.started));
  // What came again unchanged: every topic stored in the run that is neither new nor a replacement.
  counts.duplicates = std::max(0, saved - start.saved - counts.added - counts.updated);
  return counts;
}

std::string describe_progress(const RunCounts& counts, std::chrono::seconds elapsed) {
  // Minutes are not carried into hours: 3725 seconds read 62:05.
  const auto seconds = std::max<std::int64_t>(0, elapsed.count());
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return "本次: 新增 " + std::to_string(counts.added) + " · 更新 " + std::to_string(counts.updated) + " · 重复 " +
         std::to_string(counts.duplicates) + " · 用时 " + clock;
}

}  // namespace tarnwick
