// When a planet is due, how its schedule is read from a stored link, and how its runs read in the planet list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/processes.h"
#include "refresh/progress.h"
#include "refresh/schedule.h"
#include "shell/config.h"

namespace tarnwick {
namespace {

const std::string kLink = "https://wx.zsxq.com/group/1001";

// 2024-03-05 14:00 in Shanghai.
QDateTime at(int hour, int day = 5) {
  // The hour is Shanghai wall-clock time but the value returned is UTC, so at(14) is 06:00 UTC on
  // 5 March. The texts checked further down show 14:00 again, so they also prove the conversion
  // back.
  return QDateTime(QDate(2024, 3, day), QTime(hour, 0), QTimeZone("Asia/Shanghai")).toUTC();
}

// The counts are fixed at 3 added and 1 updated; the round trip through a stored link and the
// described texts both expect exactly these numbers.
PlanetRun run_at(const QDateTime& time, PlanetRun::Status status = PlanetRun::Status::Refreshed) {
  PlanetRun run;
  run.time = time;
  run.status = status;
  run.added = 3;
  run.updated = 1;
  return run;
}

TEST(Schedule, StoredLinksReadTheirScheduleAndLastRunOrOff) {
  struct Case {
    const char* what;
    Json document;
    Schedule schedule;
    bool has_run;
  };
  // The run is stored through its own to_document, so reading it back checks that writer and
  // reader agree.
  const Json run = run_at(at(14)).to_document();
  const Case cases[] = {
      {"a record of before schedules", {{"name", "星球"}, {"link", kLink}}, Schedule::Off, false},
      {"every 6 hours", {{"name", "星球"}, {"link", kLink}, {"schedule", "6h"}}, Schedule::Every6Hours, false},
      {"weekly, with a run",
       {{"name", "星球"}, {"link", kLink}, {"schedule", "week"}, {"last_run", run}},
       Schedule::Weekly,
       true},
      {"an unknown schedule", {{"name", "星球"}, {"link", kLink}, {"schedule", "hourly"}}, Schedule::Off, false},
      {"a schedule that is not a text", {{"name", "星球"}, {"link", kLink}, {"schedule", 6}}, Schedule::Off, false},
      {"a run without a time",
       {{"name", "星球"}, {"link", kLink}, {"schedule", "day"}, {"last_run", {{"status", "refreshed"}}}},
       Schedule::Daily,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanetLink link(c.document);
    EXPECT_EQ(link.schedule, c.schedule);
    // The link must stay readable when its run is not: a last_run without a time is dropped, while
    // the daily schedule beside it is kept.
    EXPECT_EQ(link.last_run.has_value(), c.has_run);
    // Written back, the schedule stays as read.
    EXPECT_EQ(PlanetLink(link.to_document()).schedule, c.schedule);
  }
  // There is no schedule key here, so this also shows that a run is read whether or not the planet
  // has a schedule.
  PlanetLink read(Json{{"name", "星球"}, {"link", kLink}, {"last_run", run}});
  ASSERT_TRUE(read.last_run);
  EXPECT_EQ(read.last_run->time, at(14));
  EXPECT_EQ(read.last_run->added, 3);
  EXPECT_EQ(read.last_run->updated, 1);
}

TEST(Schedule, NextRunIsOneIntervalAfterTheLastAndNeverRunIsDueNow) {
  PlanetLink link("星球", kLink);
  const QDateTime now = at(20);
  EXPECT_FALSE(next_run(link, now));  // off
  EXPECT_FALSE(run_due(link, now));
  link.schedule = Schedule::Every6Hours;
  // A planet that never ran gets the passed time itself as its next run, which makes it due at
  // whatever moment is asked about.
  EXPECT_EQ(next_run(link, now), now);  // never run
  EXPECT_TRUE(run_due(link, now));
  link.last_run = run_at(at(14, 5));
  // 14:00 plus six hours is 20:00, exactly now. A run is due from that very second on, and one
  // second earlier it is not.
  EXPECT_EQ(next_run(link, now), at(20));
  EXPECT_TRUE(run_due(link, now));
  EXPECT_FALSE(run_due(link, now.addSecs(-1)));
  // The next run is worked out from the last run and the current schedule at each call, so a
  // changed schedule moves it at once: from 14:00 on the 5th to the 6th for daily, to the 12th for
  // weekly.
  link.schedule = Schedule::Daily;
  EXPECT_EQ(next_run(link, now), at(14, 6));
  link.schedule = Schedule::Weekly;
  EXPECT_EQ(next_run(link, now), at(14, 12));
  // Missed runs are one run: after a week away a 6-hour schedule is due once, its next one interval later.
  link.schedule = Schedule::Every6Hours;
  EXPECT_TRUE(run_due(link, at(14, 12)));
  link.last_run = run_at(at(14, 12));
  // One hour after the catch-up run at 14:00 nothing is due; the next run falls at 20:00.
  EXPECT_FALSE(run_due(link, at(15, 12)));
}

TEST(Schedule, TheTestsMayShortenTheHour) {
  // The variable is read at each call, so setting it here takes effect within the running process:
  // 6 hours of 2 seconds are 12 seconds.
  set_environment_variable("TARNWICK_SCHEDULE_HOUR_SECONDS", "2");
  EXPECT_EQ(schedule_interval(Schedule::Every6Hours).count(), 12);
  EXPECT_EQ(schedule_interval(Schedule::Weekly).count(), 7 * 24 * 2);
  // A value that is not a number falls back to the real hour of 3600 seconds.
  set_environment_variable("TARNWICK_SCHEDULE_HOUR_SECONDS", "soon");
  EXPECT_EQ(schedule_interval(Schedule::Every6Hours).count(), 6 * 3600);
  // The environment is shared by the whole process; left set, it would shorten the intervals other
  // tests count in real hours.
  unset_environment_variable("TARNWICK_SCHEDULE_HOUR_SECONDS");
  EXPECT_EQ(schedule_interval(Schedule::Daily).count(), 24 * 3600);
  EXPECT_EQ(schedule_interval(Schedule::Off).count(), 0);
}

TEST(Schedule, RunsAndProgressReadAsTheUserSeesThem) {
  PlanetLink link("星球", kLink);
  const QDateTime now = at(16);
  EXPECT_EQ(describe_runs(link, now), "");
  link.schedule = Schedule::Every6Hours;
  // Without a last run only the part about the next one is shown, and a planet due now reads as
  // about to start instead of giving a time.
  EXPECT_EQ(describe_runs(link, now), "下次: 即将开始");
  link.last_run = run_at(at(14));
  EXPECT_EQ(describe_runs(link, now), "上次: 03-05 14:00 新增 3 条 · 更新 1 条 · 下次: 03-05 20:00");
  // The run still carries its counts of 3 and 1, but they are shown only for a refreshed one; here
  // the request to log in takes their place.
  link.last_run = run_at(at(14), PlanetRun::Status::NeedsLogin);
  EXPECT_EQ(describe_runs(link, now), "上次: 03-05 14:00 需要重新登录: 请打开星球并登录 · 下次: 03-05 20:00");
  link.last_run = run_at(at(14), PlanetRun::Status::Failed);
  link.last_run->reason = "无法连接社区";
  // Switching the schedule off removes the next-run part, while the last run and its reason stay
  // visible.
  link.schedule = Schedule::Off;
  EXPECT_EQ(describe_runs(link, now), "上次: 03-05 14:00 失败: 无法连接社区");

  // The three numbers are added, updated and repeated, in that order, and 65 seconds read as one
  // minute and five seconds.
  EXPECT_EQ(describe_progress({3, 1, 20}, std::chrono::seconds(65)), "本次: 新增 3 · 更新 1 · 重复 20 · 用时 01:05");
  EXPECT_EQ(describe_progress({}, std::chrono::seconds(0)), "本次: 新增 0 · 更新 0 · 重复 0 · 用时 00:00");
}

}  // namespace
}  // namespace tarnwick
