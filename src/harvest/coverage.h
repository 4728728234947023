// Which stretches of a planet's timeline are stored whole, so a later harvest skips them; spans never overlap
// or touch, and are kept newest first.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// A stretch of a planet's timeline whose topics are all stored: every topic created from `oldest` to `newest`
// (milliseconds since the epoch, both ends included). `oldest` == kBeginning reaches the planet's first topic.
struct Span {
  std::int64_t oldest = 0;
  std::int64_t newest = 0;
  bool operator==(const Span&) const = default;
};
inline constexpr std::int64_t kBeginning = std::numeric_limits<std::int64_t>::min();

// The spans of a planet, newest first, none overlapping or touching another.
using Spans = std::vector<Span>;

// The spans with one more merged in: spans that overlap or touch it become one.
Spans merge_span(Spans spans, const Span& added);
// The stretches between the spans, newest first, each given by the spans around it: `newest` is the oldest end
// of the span above, `oldest` the newest end of the span below (kBeginning when no span reaches the beginning).
Spans holes(const Spans& spans);
// The span that holds the instant, if any.
std::optional<Span> span_at(const Spans& spans, std::int64_t instant);
// True when one span reaches from the planet's beginning up to its newest covered topic.
bool is_complete(const Spans& spans);

// Follows one harvest pass down the planet's full timeline, page by page. A page asks for the topics older than
// its end time (none: the top of the timeline) and proves that its own topics are all there is from its oldest
// topic up to that end time; a page that asks exactly below the pass's oldest topic continues the pass, another
// one starts a new stretch (so a page missing in between splits the coverage). A page with fewer topics than asked for
// is the end of the timeline: the stretch reaches the beginning.
class TimelinePass {
 public:
  // A page received; the stretch this pass has covered so far (to be merged), or nothing when the page proves
  // nothing (an empty page that does not continue the pass).
  std::optional<Span> page(std::optional<std::int64_t> end_time, std::size_t asked,
                           const std::vector<std::int64_t>& topic_times);
  // The oldest topic the pass has reached, if a pass is under way.
  std::optional<std::int64_t> point() const;
  void reset() { _current.reset(); }

 private:
  std::optional<Span> _current;
};

// Spans as stored: [{"oldest": ms or null for the beginning, "newest": ms}]. Entries that are not spans are
// left out.
Json spans_to_json(const Spans& spans);
Spans spans_from_json(const Json& stored);

// The coverage as the download page shows it: "已完整保存 2019-03-03 至 2019-05-01" for a planet stored whole (from
// its oldest stored topic, "…" when that is not known, to its newest), or the newest hole "缺口: 2021-03-02 —
// 2021-05-17" (a hole from the beginning starts with "…"); empty when nothing is covered. Dates in Asia/Shanghai.
std::string describe_coverage(const Spans& spans, std::optional<std::int64_t> oldest_topic = std::nullopt);
// One day as the coverage lines show it ("2021-03-02", Asia/Shanghai); "…" for the beginning.
std::string coverage_date(std::int64_t instant);

}  // namespace tarnwick
