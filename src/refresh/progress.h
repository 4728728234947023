// What one harvest run has stored so far: the topics new to the archive, those replaced by a changed version and
// those that came again as they were, read from the archive while the run goes on.
#pragma once

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick {

// The archive as a run found it.
struct RunStart {
  std::int64_t group_id = 0;
  QDateTime started;
  std::int64_t stored = 0;  // the planet's topics when the run began
  int saved = 0;            // the harvester's stored-topic count when the run began
};

struct RunCounts {
  int added = 0;
  int updated = 0;
  int duplicates = 0;
};

// Reads the planet's topics now (a database call: on a worker).
RunStart read_run_start(std::int64_t group_id, int saved);
// What the run has stored, with `saved` the harvester's stored-topic count now (a database call: on a worker).
RunCounts read_run_counts(const RunStart& start, int saved);
// "本次: 新增 3 · 更新 1 · 重复 20 · 用时 01:05"
std::string describe_progress(const RunCounts& counts, std::chrono::seconds elapsed);

}  // namespace tarnwick
