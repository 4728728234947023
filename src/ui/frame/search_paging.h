// The search page's paging: pages of records read on background tasks and taken back in the order the reads
// started; it knows no widget, so it is tested without a window.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "db/models.h"
#include "export/export_jobs.h"
#include "shell/background_task.h"

namespace tarnwick {

// One page of records; `error` is set instead when it could not be read. A stored record that does not
// validate is left out and counted in `skipped`: a page of such records alone is not the end of the results.
struct SearchPage {
  TopicType topic_type = TopicType::TALK;
  std::vector<Talk> talks;
  std::vector<Qa> qas;
  int skipped = 0;
  std::exception_ptr error;
  bool empty() const { return talks.empty() && qas.empty() && skipped == 0; }
};

// Reads the records of a filter from `offset`, at most `limit` of them. Runs on a background task.
using PageSource = std::function<SearchPage(const QueryParams& params, int offset, int limit)>;

// What the search page shows for a read that came back.
struct PagingOutcome {
  enum class Kind { Page, Empty, Error };
  Kind kind = Kind::Page;
  SearchPage page;
  // The filter the page was read with and the read's number.
  QueryParams params;
  int read = 0;
  // "已经是第一页了" follows the page: "上一页" was pressed on the first page.
  bool first_page_notice = false;
};

// The search page's paging: the offset, the reads of pages on background tasks ("search_thread") and what
// their results mean. Knows no widget; the page source is injected (the database in the application).
class SearchPaging {
 public:
  static constexpr int page_size = 10;

  // `ready` is called on the reading task each time a page has been read, so that the page is shown the moment
  // it is there; it must only hand the news to the window thread.
  explicit SearchPaging(PageSource source, std::function<void()> ready = {});
  ~SearchPaging();

  // Each starts the read of one page and returns its number. A new search and "首页" read from offset 0,
  // "下一页" from the next page; "上一页" from the previous one, or again from 0 on the first page, noting it.
  // A new search supersedes every read not yet taken: their pages are dropped unseen.
  int search(const QueryParams& params);
  int first(const QueryParams& params);
  int next(const QueryParams& params);
  int previous(const QueryParams& params);
  // The read's page is taken unseen when it comes (the count found nothing, or failed).
  void drop(int read);
  // A held read's page waits, with every read after it, until it is released (the search page shows a page
  // once the count has said there are matches).
  void hold(int read);
  void release(int read);

  // The outcome of the oldest read not yet taken, once it has come and is not held, in the order the reads were
  // started; dropped ones are passed over. An empty page after the first one takes the offset back a page.
  std::optional<PagingOutcome> take();

  // Reads started and not yet taken.
  int pending() const { return static_cast<int>(_reads.size()); }
  int offset() const { return _offset; }

 private:
  struct Read {
    int number = 0;
    bool dropped = false;
    bool held = false;
    QueryParams params;
    std::unique_ptr<BackgroundTask<SearchPage>> task;
  };
  int _start(const QueryParams& params);

  Read* _find(int read);

  PageSource _source;
  std::function<void()> _ready;
  int _offset = 0;
  bool _first_page_notice = false;
  int _started = 0;
  std::deque<Read> _reads;
};

// The application's page source: search_talk / search_qa in the database. A stored record that does not
// validate costs only itself: it is logged by its id and the page shows the others.
SearchPage read_database_page(const QueryParams& params, int offset, int limit);

}  // namespace tarnwick
