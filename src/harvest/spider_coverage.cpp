// The harvester's record of how much of the planet's timeline the archive holds: each stored page widens it, a
// hole it fills or the planet's end reached is said in the log.
#include <QDateTime>

#include <algorithm>
#include <atomic>

#include "db/repository.h"
#include "harvest/coverage.h"
#include "harvest/spider.h"
#include "shell/log.h"

namespace tarnwick {

namespace {

// The versions of the coverage writes: rising within the process, and above those of earlier runs.
std::int64_t next_coverage_version() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  std::int64_t seen = last.load();
  while (!last.compare_exchange_weak(seen, std::max(now, seen + 1))) {
  }
  return std::max(now, seen + 1);
}

std::int64_t group_number(const std::string& group_id) {
  try {
    std::size_t used = 0;
    std::int64_t n = std::stoll(group_id, &used);
    return used == group_id.size() ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void Spider::_record_coverage(const Span& span) {
  const std::int64_t group = group_number(_group_id);
  if (group == 0) return;
  if (!_coverage) _coverage = spans_from_json(load_coverage(group));
  Spans after = merge_span(*_coverage, span);
  if (after == *_coverage) return;
  const Spans open = holes(after);
  std::vector<Span> filled;
  for (const auto& hole : holes(*_coverage)) {
    if (hole.oldest == kBeginning) continue;  // the stretch below the oldest page: reached page by page
    if (std::none_of(open.begin(), open.end(),
                     [&](const Span& h) { return h.oldest < hole.newest && hole.oldest < h.newest; }))
      filled.push_back(hole);
  }
  const bool completed = is_complete(after) && !is_complete(*_coverage);
  // Sent after the page's topics are stored. A page that only extends the coverage is sent without waiting for
  // the answer (no round trip for the harvest; the session confirms the last write when it ends); one that
  // fills a hole or completes the planet waits, so that the download page shows it as the line is logged.
  const bool milestone = completed || !filled.empty();
  record_coverage(group, spans_to_json(after), next_coverage_version(), milestone);
  _coverage_unconfirmed = !milestone;
  _coverage = std::move(after);
  for (const auto& hole : filled)
    _logger->info("缺口 {} — {} 已补齐", coverage_date(hole.oldest), coverage_date(hole.newest));
  if (completed) {
    // The planet's oldest topic is stored now: the coverage reaches from it.
    std::optional<std::int64_t> oldest;
    try {
      oldest = oldest_topic_time(group);
    } catch (const std::exception& e) {
      log_exception(get_logger("spider_detail"), spdlog::level::warn, "oldest topic not read", e);
    }
    _logger->info("星球 {} 已完整下载, 已完整保存 {} 至 {}", _planet_name(), coverage_date(oldest.value_or(kBeginning)),
                  coverage_date(_coverage->front().newest));
  }
  if (milestone) ++_coverage_milestones;
}

std::string Spider::_planet_name() {
  if (!_name_of_group) {
    try {
      auto link = find_planet_link_by_group(_group_id);
      _name_of_group = link ? link->name : _group_id;
    } catch (const std::exception& e) {
      log_exception(get_logger("spider_detail"), spdlog::level::warn, "planet name not read", e);
      return _group_id;  // asked again next time
    }
  }
  return *_name_of_group;
}

void Spider::_confirm_coverage() {
  const std::int64_t group = group_number(_group_id);
  if (!_coverage_unconfirmed || !_coverage || group == 0) return;
  try {
    record_coverage(group, spans_to_json(*_coverage), next_coverage_version(), true);
    _coverage_unconfirmed = false;
  } catch (const std::exception& e) {
    log_exception(_logger, spdlog::level::warn, "保存星球存档范围失败", e);
  }
}

std::optional<Span> Spider::_hole_below() const {
  auto point = _tracker.pass_point();
  if (!point || !_coverage) return std::nullopt;
  auto here = span_at(*_coverage, *point);
  const std::int64_t top = here ? here->oldest : *point;
  if (top == kBeginning) return std::nullopt;
  std::int64_t below = kBeginning;
  for (const auto& s : *_coverage)
    if (s.newest < top) below = std::max(below, s.newest);
  return Span{below, top};
}

}  // namespace tarnwick
