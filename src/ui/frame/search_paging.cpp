/*
 * Turns paging requests into background reads and hands their pages back in the order they were
 * asked for. Each request moves the offset and queues a numbered read; its task fetches the page,
 * stores it and then calls the ready callback, after which the owner calls take() until it yields
 * nothing. The tasks work on copies and never touch the queue or the offset, so these need no lock
 * as long as one thread makes all the calls.
 */
#include "ui/frame/search_paging.h"

#include <algorithm>
#include <utility>

#include "db/dbms.h"
#include "db/repository.h"
#include "shell/log.h"

namespace tarnwick {

SearchPaging::SearchPaging(PageSource source, std::function<void()> ready)
    : _source(std::move(source)), _ready(std::move(ready)) {}

SearchPaging::~SearchPaging() = default;

int SearchPaging::search(const QueryParams& params) {
  // Dropped reads stay queued, and count as pending, until their page arrives and take() discards
  // it.
  for (Read& r : _reads) r.dropped = true;
  _offset = 0;
  _first_page_notice = false;
  return _start(params);
}

int SearchPaging::first(const QueryParams& params) {
  _offset = 0;
  return _start(params);
}

int SearchPaging::next(const QueryParams& params) {
  _offset += page_size;
  return _start(params);
}

int SearchPaging::previous(const QueryParams& params) {
  if (_offset == 0)
    _first_page_notice = true;
  else
    _offset = std::max(0, _offset - page_size);
  return _start(params);
}

// Gives null for a read already taken, which makes drop, hold and release on its number do
// nothing.
SearchPaging::Read* SearchPaging::_find(int read) {
  for (Read& r : _reads)
    if (r.number == read) return &r;
  return nullptr;
}

void SearchPaging::drop(int read) {
  if (Read* r = _find(read)) r->dropped = true;
}

void SearchPaging::hold(int read) {
  if (Read* r = _find(read)) r->held = true;
}

void SearchPaging::release(int read) {
  if (Read* r = _find(read)) r->held = false;
}

int SearchPaging::_start(const QueryParams& params) {
  Read read;
  // Numbers start at 1, so 0 matches no read.
  read.number = ++_started;
  read.params = params;
  read.task = std::make_unique<BackgroundTask<SearchPage>>(
      "search_thread", [source = _source, ready = _ready, params, offset = _offset](BackgroundTask<SearchPage>& task) {
        SearchPage page;
        page.topic_type = params.topic_type;
        try {
          page = source(params, offset, page_size);
        } catch (...) {
          // The records are assigned only once read whole, so the page holds none of them here.
          page.error = std::current_exception();
          try {
            throw;
          } catch (const std::exception& e) {
            log_exception(get_logger("search"), spdlog::level::err, "搜索失败", e);
          } catch (...) {
            get_logger("search")->error("搜索失败: 未知错误");
          }
        }
        // The page is stored before the callback runs, since the callback leads to a take() that
        // has to find it.
        task.put(std::move(page));
        if (ready) ready();
      });
  _reads.push_back(std::move(read));
  return _started;
}

std::optional<PagingOutcome> SearchPaging::take() {
  while (!_reads.empty()) {
    Read& front = _reads.front();
    // A dropped read no longer waits for its release; otherwise it would block every read behind
    // it.
    if (front.held && !front.dropped) return std::nullopt;
    auto page = front.task->get_nowait();
    if (!page) return std::nullopt;
    PagingOutcome outcome;
    outcome.params = front.params;
    outcome.read = front.number;
    // Copied out first, because pop_front destroys the read that front refers to.
    const bool dropped = front.dropped;
    _reads.pop_front();
    if (dropped) continue;
    outcome.page = std::move(*page);
    if (outcome.page.error) {
      outcome.kind = PagingOutcome::Kind::Error;
      _first_page_notice = false;
    } else if (outcome.page.empty()) {
      outcome.kind = PagingOutcome::Kind::Empty;
      // With 30 matches, two quick presses of next from offset 20 move it to 40; both pages come
      // back empty and return it to 20.
      if (_offset > 0) _offset -= page_size;
      _first_page_notice = false;
    } else {
      outcome.first_page_notice = std::exchange(_first_page_notice, false);
    }
    return outcome;
  }
  return std::nullopt;
}

namespace {

// The records of the cursor that validate; one that does not is logged by its id and left out of the page.
template <typename T>
std::vector<T> readable_records(Cursor<T> cursor, int& skipped) {
  std::vector<T> records;
  auto skip = [&skipped](const Json& doc, const ValidationError& error) {
    log_unreadable_topic("search", doc, error);
    // Counting into the page's skipped keeps a page of unreadable records from passing for an
    // empty one, which would move the offset back.
    ++skipped;
  };
  while (auto record = cursor.next_readable(skip)) records.push_back(std::move(*record));
  return records;
}

}  // namespace

SearchPage read_database_page(const QueryParams& p, int offset, int limit) {
  return with_database([&] {
    SearchPage page;
    page.topic_type = p.topic_type;
    const SearchKeyword keyword(p.keyword, p.include_comments);
    if (p.topic_type == TopicType::QA)
      page.qas = readable_records(search_qa(keyword, offset, limit, p.group_id), page.skipped);
    else
      page.talks = readable_records(search_talk(keyword, offset, limit, p.group_id, p.only_owner), page.skipped);
    return page;
  });
}

}  // namespace tarnwick
