// Coverage arithmetic: spans merged, holes between them, and passes down the timeline page by page.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "harvest/coverage.h"
#include "harvest/reply_tracker.h"
#include "harvest_testing.h"
#include "shell/config.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

// A span whose oldest end is B reaches the start of the timeline, with nothing older left to
// fetch.
constexpr std::int64_t B = kBeginning;

// Spans are {oldest, newest} with both ends included, and a list runs newest first. Times are
// whole milliseconds, so {10, 20} and {21, 30} leave nothing between them and become {10, 30},
// while {22, 30} leaves 21 uncovered and stays apart. One added span may join several: {18, 32}
// reaches into both {30, 40} and {10, 20} and gives {10, 40}.
TEST(Coverage, SpansMerge) {
  struct Case {
    const char* name;
    Spans before;
    Span added;
    Spans after;
  };
  const Case cases[] = {
      {"into nothing", {}, {10, 20}, {{10, 20}}},
      {"apart stays apart, newest first", {{10, 20}}, {30, 40}, {{30, 40}, {10, 20}}},
      {"overlapping", {{10, 20}}, {15, 40}, {{10, 40}}},
      {"touching at a topic", {{10, 20}}, {20, 30}, {{10, 30}}},
      {"the next millisecond", {{10, 20}}, {21, 30}, {{10, 30}}},
      {"a millisecond apart", {{10, 20}}, {22, 30}, {{22, 30}, {10, 20}}},
      {"bridging two", {{30, 40}, {10, 20}}, {18, 32}, {{10, 40}}},
      {"inside one", {{10, 40}}, {15, 20}, {{10, 40}}},
      {"down to the beginning", {{30, 40}, {10, 20}}, {B, 12}, {{30, 40}, {B, 20}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_span(c.before, c.added), c.after) << c.name;
}

TEST(Coverage, HolesAndCompleteness) {
  EXPECT_EQ(holes({}), Spans{});
  // A hole is bounded by the stored times on either side, not by the first missing millisecond:
  // {20, 30} here. Below the oldest span comes one more, down to B, unless that span already
  // reaches B.
  EXPECT_EQ(holes({{30, 40}, {10, 20}}), (Spans{{20, 30}, {B, 10}}));
  EXPECT_EQ(holes({{30, 40}, {B, 20}}), (Spans{{20, 30}}));
  EXPECT_FALSE(is_complete({{30, 40}, {B, 20}}));
  EXPECT_TRUE(is_complete({{B, 40}}));
  EXPECT_EQ(span_at({{30, 40}, {10, 20}}, 25), std::nullopt);
  EXPECT_EQ(span_at({{30, 40}, {10, 20}}, 20), (Span{10, 20}));
  EXPECT_EQ(spans_from_json(spans_to_json({{30, 40}, {B, 20}})), (Spans{{30, 40}, {B, 20}}));
  // Entries that are no object, or have an end that is no number, are dropped one by one; the
  // sound one after them is kept.
  EXPECT_EQ(spans_from_json(Json::parse(R"([{"oldest": "x", "newest": 1}, 3, {"oldest": 5, "newest": 9}])")),
            (Spans{{5, 9}}));
}

TEST(Coverage, ShownAsCompleteOrTheNewestHole) {
  // 2021-03-02 and 2021-05-17, noon in Shanghai.
  const std::int64_t march = 1614657600000, may = 1621224000000;
  EXPECT_EQ(describe_coverage({}), "");
  // Both ends of a planet stored whole: from its oldest stored topic to its newest.
  EXPECT_EQ(describe_coverage({{B, may}}, march), "已完整保存 2021-03-02 至 2021-05-17");
  // Without the oldest stored topic's time there is no date for the beginning, so an ellipsis
  // takes its place.
  EXPECT_EQ(describe_coverage({{B, may}}), "已完整保存 … 至 2021-05-17");
  EXPECT_EQ(describe_coverage({{may, may + 1}, {B, march}}), "缺口: 2021-03-02 — 2021-05-17");
  EXPECT_EQ(describe_coverage({{may, may + 1}}), "缺口: … — 2021-05-17");
}

// One page of a pass: the end time asked for (none: the top), the page size, the topic times received; and the
// stretch the pass has covered afterwards.
struct Page {
  std::optional<std::int64_t> end_time;
  std::vector<std::int64_t> times;
  std::optional<Span> covered;
};

// The end time is exclusive: a page asked for with 75 covers up to 74. It extends the pass only if
// it starts at the oldest time reached so far; otherwise a new stretch begins. With a page size of
// 3, fewer topics mean the end, so the stretch goes down to B.
TEST(Coverage, PassesDownTheTimeline) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
  };
  const Case cases[] = {
      {"pages one after another", {{{}, {100, 95, 90}, Span{90, 100}}, {90, {85, 80, 75}, Span{75, 100}}}},
      {"a short page is the end", {{{}, {100, 95, 90}, Span{90, 100}}, {90, {85}, Span{B, 100}}}},
      {"an empty page is the end", {{{}, {100, 95, 90}, Span{90, 100}}, {90, {}, Span{B, 100}}}},
      {"a page missing in between splits",
       {{{}, {100, 95, 90}, Span{90, 100}}, {75, {70, 65, 60}, Span{60, 74}}, {60, {55, 50, 45}, Span{45, 74}}}},
      {"a page asked again stands on its own",
       {{{}, {100, 95, 90}, Span{90, 100}}, {90, {85, 80, 75}, Span{75, 100}}, {90, {85, 80, 75}, Span{75, 89}}}},
      {"the top again starts a new pass", {{{}, {100, 95, 90}, Span{90, 100}}, {{}, {110, 105, 100}, Span{100, 110}}}},
      {"an empty page out of the pass: nothing older", {{50, {}, Span{B, 49}}}},
      {"a full empty page proves nothing", {{{}, {}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // The pass carries its stretch from page to page, so each case needs a fresh one.
    TimelinePass pass;
    for (std::size_t i = 0; i < c.pages.size(); ++i)
      EXPECT_EQ(pass.page(c.pages[i].end_time, 3, c.pages[i].times), c.pages[i].covered) << c.name << ", page " << i;
  }
}

TEST(Coverage, OnlyThePlanetsWholeTimelineCounts) {
  testing::TempHome home;
  ReplyTracker tracker(std::make_shared<spdlog::logger>("coverage"));
  const std::string api = config().api_url;
  Topics topics = {Json{{"create_time", "2024-03-05T14:00:00.000+0800"}},
                   Json{{"create_time", "2024-03-05T13:00:00.000+0800"}}};
  // 14:00 at +08:00 is 06:00 UTC; the other topic is an hour older. Two topics for count=2 make a
  // full page, which therefore does not reach B.
  const std::int64_t newest = 1709618400000, oldest = newest - 3600000;
  struct Case {
    const char* url;
    bool counts;
  };
  const Case cases[] = {
      {"v2/groups/1001/topics?count=2", true},
      {"v2/groups/1001/topics?scope=all&count=2", true},
      {"v2/groups/1001/topics?scope=digests&count=2", false},
      {"v2/groups/1001/topics?count=2&begin_time=2024-01-01", false},
      {"v2/hashtags/1001/topics?count=2", false},
      {"v2/groups/2002/topics?count=2", false},
      {"v2/groups/1001/topics/sticky", false},
  };
  // All cases share one tracker. The rejected URLs must leave its pass alone, or the page after
  // the loop could not continue from 13:00.
  for (const auto& c : cases) {
    auto covered = tracker.timeline_page(api + c.url, "1001", topics);
    EXPECT_EQ(covered, c.counts ? std::optional<Span>(Span{oldest, newest}) : std::nullopt) << c.url;
  }
  // The next page asks, URL-encoded, for what is older than the oldest topic: the pass goes on to the end.
  auto end = tracker.timeline_page(api + "v2/groups/1001/topics?count=2&end_time=2024-03-05T13%3A00%3A00.000%2B0800",
                                   "1001", {Json{{"create_time", "2024-03-05T12:00:00.000+0800"}}});
  // One topic for count=2 is a short page, so the pass runs from B up to the newest time of its
  // first page.
  EXPECT_EQ(end, (Span{B, newest}));
  EXPECT_EQ(tracker.pass_point(), B);
}

}  // namespace
}  // namespace tarnwick
