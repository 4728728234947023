/*
 * Keeps a list of millisecond ranges of a timeline that are stored and works out which are
 * missing. A TimelinePass turns received pages into a growing span, merge_span folds such a span
 * into the list, and the reading functions answer from that list. They take it as merge_span
 * leaves it, newest first with no two spans touching, and don't check this. Pages must reach a
 * pass in the order they were asked, since each is judged against the oldest instant reached so
 * far.
 */
#include "harvest/coverage.h"

#include <QDateTime>

#include <algorithm>

#include "shell/utils.h"

namespace tarnwick {

Spans merge_span(Spans spans, const Span& added) {
  Span merged = added;
  Spans out;
  // One walk is enough because the incoming spans don't touch each other: a span already put aside
  // can't lie between the new one and a span absorbed later.
  for (const auto& s : spans) {
    // Whole milliseconds: [10, 20] and [21, 30] leave nothing between them.
    if (s.oldest <= merged.newest + 1 && merged.oldest <= s.newest + 1) {
      merged.oldest = std::min(merged.oldest, s.oldest);
      merged.newest = std::max(merged.newest, s.newest);
    } else {
      out.push_back(s);
    }
  }
  out.push_back(merged);
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.newest > b.newest; });
  return out;
}

Spans holes(const Spans& spans) {
  Spans out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Nothing lies below a span that reaches the beginning. Spans [50, 90] and [10, 20] give the
    // holes {20, 50} and {kBeginning, 10}.
    if (spans[i].oldest == kBeginning) break;
    out.push_back(Span{i + 1 < spans.size() ? spans[i + 1].newest : kBeginning, spans[i].oldest});
  }
  return out;
}

std::optional<Span> span_at(const Spans& spans, std::int64_t instant) {
  for (const auto& s : spans)
    if (s.oldest <= instant && instant <= s.newest) return s;
  return std::nullopt;
}

bool is_complete(const Spans& spans) {
  return spans.size() == 1 && spans.front().oldest == kBeginning;
}

std::optional<Span> TimelinePass::page(std::optional<std::int64_t> end_time, std::size_t asked,
                                       const std::vector<std::int64_t>& topic_times) {
  // With [100, 200] reached, end time 100 continues the pass: topics 60 and 80, two asked, stretch
  // it to [60, 200]. After a reset the same page gives [60, 99], which merge_span joins to [100,
  // 200].
  const bool continues = end_time && _current && *end_time == _current->oldest;
  if (!continues && end_time) _current.reset();  // a page skipped, or one from elsewhere: a new stretch begins
  if (!end_time) _current.reset();               // the top again: a new pass
  const bool last = topic_times.size() < asked;
  // A page asked below an end time holds the newest topics older than it: nothing lies between them and it.
  if (!_current && end_time) _current = Span{*end_time - 1, *end_time - 1};
  if (topic_times.empty()) {
    if (!_current) return std::nullopt;
    if (last) _current->oldest = kBeginning;
    return _current;
  }
  auto [oldest, newest] = std::minmax_element(topic_times.begin(), topic_times.end());
  if (!_current) _current = Span{*oldest, *newest};
  _current->oldest = last ? kBeginning : std::min(_current->oldest, *oldest);
  _current->newest = std::max(_current->newest, *newest);
  return _current;
}

std::optional<std::int64_t> TimelinePass::point() const {
  if (!_current) return std::nullopt;
  return _current->oldest;
}

Json spans_to_json(const Spans& spans) {
  Json out = Json::array();
  for (const auto& s : spans)
    out.push_back(Json{{"oldest", s.oldest == kBeginning ? Json(nullptr) : Json(s.oldest)}, {"newest", s.newest}});
  return out;
}

Spans spans_from_json(const Json& stored) {
  Spans spans;
  if (!stored.is_array()) return spans;
  for (const auto& item : stored) {
    const Json* oldest = find_path(item, "oldest");
    const Json* newest = find_path(item, "newest");
    if (!oldest || !newest || !newest->is_number_integer() || !(oldest->is_null() || oldest->is_number_integer()))
      continue;
    // Merging one by one restores order and separation, however the stored entries are arranged.
    spans = merge_span(std::move(spans),
                       Span{oldest->is_null() ? kBeginning : oldest->get<std::int64_t>(), newest->get<std::int64_t>()});
  }
  return spans;
}

std::string coverage_date(std::int64_t instant) {
  if (instant == kBeginning) return "…";
  return QDateTime::fromMSecsSinceEpoch(instant, UTC()).toTimeZone(CST()).toString("yyyy-MM-dd").toStdString();
}

std::string describe_coverage(const Spans& spans, std::optional<std::int64_t> oldest_topic) {
  if (spans.empty()) return "";
  if (is_complete(spans))
    return "已完整保存 " + coverage_date(oldest_topic.value_or(kBeginning)) + " 至 " +
           coverage_date(spans.front().newest);
  // front() needs at least one hole: if the newest span reached the beginning it would be the only
  // one, and is_complete has already caught that.
  const Span hole = holes(spans).front();
  return "缺口: " + coverage_date(hole.oldest) + " — " + coverage_date(hole.newest);
}

}  // namespace tarnwick
