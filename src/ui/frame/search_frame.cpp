/*
 * Searches and exports stored topics on worker threads and shows the outcome on the window thread.
 * _start_search() hands a worker a snapshot of the controls and the current offset;
 * _watch_search_result() takes the finished page from _result_queue and passes it to _show_page()
 * unless that search was dropped. An export counts the matches, asks for confirmation and creates
 * a folder, then reports through _progress_queue and _export_errors until _export_running is
 * cleared. The workers hold values and shared pointers, not the page, and leave all widgets to the
 * window thread.
 */
#include "ui/frame/search_frame.h"

#include <QApplication>
#include <QHBoxLayout>

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "db/errors.h"
#include "db/repository.h"
#include "export/articles.h"
#include "export/output_files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/palette.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/loading_window.h"
#include "ui/widget/topic_card.h"

namespace tarnwick {

namespace {

// The server's code for a $regex it cannot compile.
constexpr int kInvalidRegex = 51091;

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("search");
}

// A background thread with a name that shows in debuggers; it does not keep the application alive.
void start_background_thread(const char* name, std::function<void()> body) {
  // Nothing joins a detached thread, so the body must own or share whatever it uses, and an
  // exception that left it would end the program. The name is kept as a bare pointer and has to
  // outlive the start, as a string literal does.
  std::thread([name, body = std::move(body)] {
#if defined(__linux__)
    // Linux takes at most 15 characters here; "search_thread" and "export_thread" have 13 each.
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
    body();
  }).detach();
}

// A header row on the default frame colour.
QHBoxLayout* header_row(QWidget* page, QVBoxLayout* rows) {
  auto* frame = new QFrame(page);
  frame->setAutoFillBackground(true);
  QPalette p = frame->palette();
  p.setColor(QPalette::Window, palette::gray(86));
  frame->setPalette(p);
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  rows->addWidget(frame);
  return row;
}

// Adds a control with margins of 10 on either side.
void add_control(QHBoxLayout* row, QWidget* control) {
  row->addSpacing(10);
  row->addWidget(control);
  row->addSpacing(10);
}

QPushButton* small_button(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  button->setMinimumWidth(50);
  button->setFixedHeight(30);
  return button;
}

// A link whose id is not an integer gives 0, the value that stands for all planets in QueryParams.
std::int64_t group_id_of(const PlanetLink& link) {
  try {
    return ensure_integer(link.group_id());
  } catch (const InvalidValueError&) {
    return 0;
  }
}

// The owner filter applies to talks only. search_worker() and run_search_export() make the same
// distinction, so the total and the records come from the same filter.
std::int64_t count_matches(const QueryParams& p) {
  if (p.topic_type == TopicType::QA) return count_qa(p.keyword, p.group_id);
  return count_talk(p.keyword, p.group_id, p.only_owner);
}

// Puts one page whether the search succeeds or fails, because _watch_search_result() counts one
// result for each search started.
void search_worker(const QueryParams& p, int offset, int search, Queue<SearchPage>& results) {
  SearchPage page;
  page.topic_type = p.topic_type;
  page.search = search;
  try {
    if (p.topic_type == TopicType::QA)
      page.qas = search_qa(p.keyword, offset, SearchFrame::page_size, p.group_id).to_vector();
    else
      page.talks = search_talk(p.keyword, offset, SearchFrame::page_size, p.group_id, p.only_owner).to_vector();
  } catch (const std::exception& e) {
    // The records are assigned only once read whole, so the page holds none of them here.
    log_exception(logger(), spdlog::level::err, "Search failed", e);
    // The exception travels to the window thread as a pointer, since message boxes belong there;
    // _show_page() rethrows it to choose the text.
    page.error = std::current_exception();
  } catch (...) {
    logger()->error("Search failed with an unknown error");
    page.error = std::current_exception();
  }
  results.put(std::move(page));
}

// Exports every record of the cursor one by one, counting failures and reporting after each; a record that
// does not validate counts as failed. A database failure ends the loop by escaping.
template <typename T, typename ExportOne>
void export_each(Cursor<T> cursor, std::int64_t total, const fs::path& folder, ExportOne export_one,
                 Queue<ProgressMessage>& progress, std::int64_t& processed, std::int64_t& failed) {
  for (;;) {
    std::optional<T> record;
    try {
      record = cursor.next();
    } catch (const ValidationError& e) {
      log_exception(logger(), spdlog::level::err, "Stored topic unreadable, skipped", e);
      ++failed;
      ++processed;
      // The total was counted before the export began and is above 0 when _on_export() starts it;
      // 3 records done of 12 give 0.25.
      progress.put({double(processed) / double(total), fmt::format("导出进度: {}/{}", processed, total)});
      continue;
    }
    if (!record) break;
    try {
      export_one(folder, *record);
    } catch (const std::exception& e) {
      log_exception(logger(), spdlog::level::err, fmt::format("Export of topic {} failed", record->topic_id), e);
      ++failed;
    }
    ++processed;
    progress.put({double(processed) / double(total), fmt::format("导出进度: {}/{}", processed, total)});
  }
}

}  // namespace

// Merged exports read all matches into one vector and write them in one call, with no progress in
// between; the others stream record by record through export_each(). A single failed record only
// changes the closing label, while an exception that escapes ends the run and becomes the returned
// text.
std::string run_search_export(const QueryParams& p, std::int64_t total, bool merge, const fs::path& folder,
                              Queue<ProgressMessage>& progress) {
  progress.put({0.0, fmt::format("正在导出{}个帖子，请稍候...", total)});
  std::int64_t processed = 0, failed = 0;
  std::string error;
  const bool qa = p.topic_type == TopicType::QA;
  try {
    if (merge && qa) {
      // Offset 0 and limit 0 ask for the whole result here, where search_worker() passes
      // page_size.
      convergent_export_qas(folder, current_datetime_str_2(), "问答合集",
                            search_qa(p.keyword, 0, 0, p.group_id).to_vector());
    } else if (merge) {
      convergent_export_talks(folder, current_datetime_str_2(), "话题合集",
                              search_talk(p.keyword, 0, 0, p.group_id, p.only_owner).to_vector());
    } else if (qa) {
      export_each(search_qa(p.keyword, 0, 0, p.group_id), total, folder, export_qa, progress, processed, failed);
    } else {
      export_each(search_talk(p.keyword, 0, 0, p.group_id, p.only_owner), total, folder, export_talk, progress,
                  processed, failed);
    }
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "Export of the search results failed", e);
    error = e.what();
  }
  if (!error.empty()) {
    // The user must not read a failed export as a finished one.
    progress.put({total > 0 ? double(processed) / double(total) : 0.0, "导出失败: " + error});
    return "导出失败: " + error;
  }
  // With 12 records of which 2 failed, the label names both numbers and the return value is still
  // empty, as the run did reach its end. Merged exports leave failed at 0.
  if (failed > 0)
    progress.put({1.0, fmt::format("导出完成, 总帖数{}, 其中{}个导出失败, 详见日志", total, failed)});
  else
    progress.put({1.0, fmt::format("导出完成, 总帖数{}", total)});
  return {};
}

SearchFrame::SearchFrame(QWidget* master) : PageFrame(master) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(10, 10, 10, 10);
  rows->setSpacing(10);

  auto* first = header_row(this, rows);
  planet_chooser = new QComboBox(this);
  planet_chooser->setAccessibleName(QStringLiteral("星球"));
  planet_chooser->setFixedWidth(200);
  planet_chooser->setFixedHeight(30);
  add_control(first, planet_chooser);
  refresh_button = small_button(QStringLiteral("刷新星球列表"), this);
  add_control(first, refresh_button);
  qa_radio = new QRadioButton(QStringLiteral("问答"), this);
  talk_radio = new QRadioButton(QStringLiteral("话题"), this);
  // The group makes the two buttons exclusive, so _get_query_params() needs to look at qa_radio
  // only.
  auto* types = new QButtonGroup(this);
  for (QRadioButton* radio : {qa_radio, talk_radio}) {
    radio->setAccessibleName(radio->text());
    types->addButton(radio);
    add_control(first, radio);
  }
  talk_radio->setChecked(true);
  only_owner_check = new QCheckBox(QStringLiteral("仅看星主帖子"), this);
  only_owner_check->setAccessibleName(only_owner_check->text());
  add_control(first, only_owner_check);
  first->addStretch(1);

  auto* second = header_row(this, rows);
  keyword_entry = new QLineEdit(this);
  keyword_entry->setAccessibleName(QStringLiteral("关键词"));
  keyword_entry->setFixedSize(200, 30);
  add_control(second, keyword_entry);
  search_button = small_button(QStringLiteral("搜索"), this);
  add_control(second, search_button);
  result_label = new QLabel(this);
  result_label->setAccessibleName(QStringLiteral("搜索结果统计"));
  add_control(second, result_label);
  second->addStretch(1);

  auto* third = header_row(this, rows);
  previous_button = small_button(QStringLiteral("上一页"), this);
  next_button = small_button(QStringLiteral("下一页"), this);
  first_button = small_button(QStringLiteral("首页"), this);
  export_button = small_button(QStringLiteral("导出搜索结果"), this);
  for (QPushButton* button : {previous_button, next_button, first_button, export_button}) add_control(third, button);
  third->addStretch(1);
  // Replaces the zero margins from header_row() with 10 above and below.
  for (QHBoxLayout* row : {first, second, third}) row->setContentsMargins(0, 10, 0, 10);

  card_list = new QScrollArea(this);
  card_list->setAccessibleName(QStringLiteral("搜索结果"));
  card_list->setWidgetResizable(true);
  card_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  card_list->setFrameShape(QFrame::NoFrame);
  _card_container = new QWidget();
  _card_container->setAutoFillBackground(true);
  QPalette white = _card_container->palette();
  white.setColor(QPalette::Window, Qt::white);
  _card_container->setPalette(white);
  card_list->viewport()->setPalette(white);
  _card_layout = new QVBoxLayout(_card_container);
  _card_layout->setContentsMargins(20, 10, 20, 10);
  _card_layout->setSpacing(20);
  // This stretch must remain the last item of the layout, because _show_page() inserts each card
  // at count() - 1.
  _card_layout->addStretch(1);
  // The scroll area takes ownership of the container, which was created without a parent.
  card_list->setWidget(_card_container);
  rows->addWidget(card_list, 1);

  connect(refresh_button, &QPushButton::clicked, this, [this] {
    try {
      _refresh_planet_options();
    } catch (const std::exception& e) {
      _show_database_error("读取星球列表失败", e);
    }
  });
  connect(keyword_entry, &QLineEdit::returnPressed, this, &SearchFrame::_on_search);
  connect(search_button, &QPushButton::clicked, this, &SearchFrame::_on_search);
  connect(previous_button, &QPushButton::clicked, this, &SearchFrame::_on_previous);
  connect(next_button, &QPushButton::clicked, this, &SearchFrame::_on_next);
  connect(first_button, &QPushButton::clicked, this, &SearchFrame::_on_first);
  connect(export_button, &QPushButton::clicked, this, &SearchFrame::_on_export);
  // Both timers are started with a worker, by _start_search() and _on_export(), and are stopped by
  // these handlers once nothing is outstanding.
  connect(&_result_poll, &QTimer::timeout, this, &SearchFrame::_watch_search_result);
  connect(&_progress_poll, &QTimer::timeout, this, &SearchFrame::_watch_progress_queue);

  try {
    _refresh_planet_options();
  } catch (const std::exception& e) {
    // The page still works over all planets; a refresh tries again.
    log_exception(logger(), spdlog::level::err, "Reading the planet links failed", e);
    // With no links the chooser shows its placeholder, and _get_query_params() leaves group_id at
    // 0.
    _refresh_planet_options_from({});
  }
  setFocusProxy(keyword_entry);
  keyword_entry->setFocus();
}

// Only the polls stop here. A running worker is not waited for; it finishes with the queues and
// the flag whose ownership it shares.
SearchFrame::~SearchFrame() {
  _result_poll.stop();
  _progress_poll.stop();
}

QueryParams SearchFrame::_get_query_params() const {
  QueryParams p;
  p.keyword = keyword_entry->text().trimmed().toStdString();
  p.topic_type = qa_radio->isChecked() ? TopicType::QA : TopicType::TALK;
  const std::string name = planet_chooser->currentText().toStdString();
  // The first link with the shown name decides the group. When none matches, group_id keeps its 0
  // and the search covers all planets.
  for (const PlanetLink& link : _planet_links) {
    if (link.name == name) {
      p.group_id = group_id_of(link);
      break;
    }
  }
  p.only_owner = only_owner_check->isChecked();
  return p;
}

void SearchFrame::_refresh_planet_options() {
  _refresh_planet_options_from(list_planet_links());
}

void SearchFrame::_refresh_planet_options_from(std::vector<PlanetLink> links) {
  _planet_links = std::move(links);
  planet_chooser->clear();
  for (const PlanetLink& link : _planet_links) planet_chooser->addItem(QString::fromStdString(link.name));
  planet_chooser->setPlaceholderText(QStringLiteral("请先新增星球链接"));
  // Each refresh goes back to the first planet; -1 chooses nothing, so the placeholder shows.
  planet_chooser->setCurrentIndex(_planet_links.empty() ? -1 : 0);
}

void SearchFrame::_open_loading_window() {
  // Searches that overlap share one window: a new one is made only when the pointer is null.
  if (!_loading_window) _loading_window = new LoadingWindow(window(), "正在处理，请稍候...");
}

void SearchFrame::_close_loading_window() {
  if (_loading_window) _loading_window->close();
  // close() need not destroy the window at once, so the pointer is cleared here to let the next
  // search open a new one.
  _loading_window.clear();
}

void SearchFrame::_on_search() {
  _open_loading_window();
  // Must come before _start_search(), which copies the offset for its worker.
  _offset = 0;
  QueryParams params = _get_query_params();
  // The first page is read while the matches are counted; when there are none, or the count fails, it is
  // dropped unseen.
  const int search = _start_search(params);
  std::int64_t total = 0;
  try {
    // Counting blocks the window thread, so the poll cannot show the first page before the total
    // is known.
    total = count_matches(params);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "Counting the matches failed", e);
    // Marked before the box opens, because a modal box can run the event loop and with it the poll
    // that would show the page.
    _drop_search(search);
    _close_loading_window();
    _show_database_error("统计帖子失败", e);
    return;
  }
  result_label->setText(QStringLiteral("总帖数: %1").arg(total));
  if (total == 0) {
    // Without this mark _show_page() would report the empty page a second time.
    _drop_search(search);
    // The cards of an earlier search would read as matches of this one.
    _clear_cards();
    _close_loading_window();
    alerts::showinfo(this, "提示", "没有搜索到相关内容");
  }
}

void SearchFrame::_on_previous() {
  // On the first page the same page is read again, and the notice waits until _show_page() has
  // placed the cards. Otherwise the offset drops by one page, from 20 to 10 for instance, and
  // max() keeps it from going below 0.
  if (_offset == 0)
    _first_page_notice = true;
  else
    _offset = std::max(0, _offset - page_size);
  _open_loading_window();
  _start_search(_get_query_params());
}

void SearchFrame::_on_next() {
  _open_loading_window();
  // Moves on without knowing whether there is a further page; _show_page() takes the step back if
  // it comes empty.
  _offset += page_size;
  _start_search(_get_query_params());
}

void SearchFrame::_on_first() {
  _open_loading_window();
  _offset = 0;
  _start_search(_get_query_params());
}

int SearchFrame::_start_search(const QueryParams& params) {
  ++_searches_pending;
  // The number ties a page to its search, since several workers may finish in any order.
  const int search = ++_searches_started;
  // The parameters and the offset are copied, so later clicks do not change what this worker
  // reads.
  start_background_thread("search_thread", [params, offset = _offset, search, results = _result_queue] {
    search_worker(params, offset, search, *results);
  });
  // One poll serves all pending searches; starting an active timer again would restart its
  // interval.
  if (!_result_poll.isActive()) _result_poll.start(100);
  return search;
}

void SearchFrame::_drop_search(int search) {
  _dropped_searches.push_back(search);
}

void SearchFrame::_watch_search_result() {
  // Takes at most one page per tick, so further pages wait for the following ticks.
  auto page = _result_queue->get_nowait();
  if (!page) return;
  // Counted down before the check for dropped searches, because a dropped one also delivers a page
  // and the poll has to run until it has come.
  if (--_searches_pending <= 0) {
    _searches_pending = 0;
    _result_poll.stop();
  }
  auto dropped = std::find(_dropped_searches.begin(), _dropped_searches.end(), page->search);
  if (dropped != _dropped_searches.end()) {
    _dropped_searches.erase(dropped);
    return;
  }
  _show_page(*page);
}

// Old cards go first, even when the new page failed or is empty, so they are not taken for its
// result. Each way out resets _first_page_notice and closes the loading window before a box opens.
void SearchFrame::_show_page(const SearchPage& page) {
  _clear_cards();
  if (page.error) {
    _first_page_notice = false;
    _close_loading_window();
    try {
      std::rethrow_exception(page.error);
    } catch (const std::exception& e) {
      _show_database_error("搜索失败", e);
    } catch (...) {
      alerts::showerror(this, "错误", "搜索失败: 未知错误");
    }
    return;
  }
  if (page.empty()) {
    // Undoes the step of _on_next(): an empty page at offset 20 sets the offset back to 10.
    if (_offset > 0) _offset -= page_size;
    _first_page_notice = false;
    _close_loading_window();
    alerts::showinfo(this, "提示", "没有搜索到相关内容");
    return;
  }
  try {
    // Cards go in above the closing stretch, so they stay at the top of the list.
    auto place = [this](TopicCard* card) {
      // Recorded before it is inserted, so that _clear_cards() finds every finished card if a
      // later one throws.
      _cards.push_back(card);
      _card_layout->insertWidget(_card_layout->count() - 1, card);
    };
    for (const Talk& talk : page.talks) place(new CTkTalkCard(_card_container, talk, palette::gray95));
    for (const Qa& qa : page.qas) place(new CTkQaCard(_card_container, qa, palette::gray95));
    // Lays out the new cards now, so that the scroll to the top works with their final sizes.
    _card_layout->activate();
    card_list->ensureVisible(0, 0);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "Building the result cards failed", e);
    _clear_cards();
    _first_page_notice = false;
    _close_loading_window();
    alerts::showerror(this, "错误", std::string("显示搜索结果失败: ") + e.what());
    return;
  }
  _close_loading_window();
  if (_first_page_notice) {
    _first_page_notice = false;
    alerts::showinfo(this, "提示", "已经是第一页了");
  }
}

void SearchFrame::_clear_cards() {
  // Deleted at once rather than later, so that only one page of cards is ever held.
  for (TopicCard* card : _cards) delete card;
  // Deleting a widget also takes it out of its layout, so only the pointers are left to clear.
  _cards.clear();
}

void SearchFrame::_on_export() {
  // One export at a time, as all runs of this page share the same two queues and this flag.
  if (_export_running->load()) {
    alerts::showinfo(this, "提示", "导出正在进行中, 请稍后再试");
    return;
  }
  // Read once for both the count and the export, so the number the user confirms belongs to the
  // filter that is exported.
  QueryParams params = _get_query_params();
  std::int64_t total = 0;
  try {
    total = count_matches(params);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "Counting the matches for export failed", e);
    _show_database_error("统计帖子失败", e);
    return;
  }
  if (total == 0) {
    alerts::showinfo(this, "提示", "没有找到任何帖子");
    return;
  }
  bool confirmed = false, merge = false;
  {
    std::unique_ptr<ExportConfirmDialog> dialog(new ExportConfirmDialog(window(), total));
    std::tie(confirmed, merge) = dialog->get_result();
  }
  if (!confirmed) return;

  fs::path folder;
  try {
    // Created only after the confirmation, so a cancelled export leaves no folder behind.
    folder = create_new_folder(config().export_dir(), current_datetime_str_2() + "-批量导出");
  } catch (const fs::filesystem_error& error) {
    logger()->error("Cannot create the export folder {}: {}", error.path1().string(), error.code().message());
    alerts::showerror(this, "错误", "创建导出目录失败: " + error.code().message());
    return;
  }
  _progress_window = new ExportProgressWindow(this, folder);
  // The matching unlock() comes from _watch_progress_queue() when the worker is done.
  _progress_window->lock();

  // Set here rather than in the thread: a first poll that found the flag false and the queue empty
  // would stop before the worker had begun.
  _export_running->store(true);
  start_background_thread("export_thread", [params, total, merge, folder, progress = _progress_queue,
                                            errors = _export_errors, running = _export_running] {
    std::string failure;
    try {
      failure = run_search_export(params, total, merge, folder, *progress);
    } catch (const std::exception& e) {
      failure = std::string("导出失败: ") + e.what();
    }
    // The error goes in before the flag is cleared, because _watch_progress_queue() collects
    // errors only after it has seen the flag false.
    if (!failure.empty()) errors->put(failure);
    running->store(false);
  });
  _progress_poll.start(100);
}

void SearchFrame::_watch_progress_queue() {
  while (auto message = _progress_queue->get_nowait()) {
    // Messages are taken even when the window is gone; the queue has to run empty before the poll
    // can stop.
    if (!_progress_window) continue;
    _progress_window->set_progress(message->fraction);
    _progress_window->set_label(message->label);
  }
  // The flag is read before the queue: the worker puts its last message before it clears the flag.
  if (_export_running->load() || !_progress_queue->empty()) return;
  _progress_poll.stop();
  if (_progress_window) _progress_window->unlock();
  while (auto failure = _export_errors->get_nowait()) {
    // If the progress window is already gone, the box opens over the page instead.
    QWidget* over = _progress_window ? static_cast<QWidget*>(_progress_window) : this;
    alerts::showerror(over, "错误", *failure);
  }
}

void SearchFrame::_show_database_error(const std::string& what, const std::exception& error) {
  // A keyword the server cannot compile is for the user to correct, so it gets a text of its own.
  // Any other error is shown behind the caller's description.
  auto* failure = dynamic_cast<const OperationFailure*>(&error);
  if (failure && failure->code() == kInvalidRegex) {
    alerts::showerror(this, "错误", std::string("关键词不是有效的搜索表达式: ") + error.what());
    return;
  }
  alerts::showerror(this, "错误", what + ": " + error.what());
}

}  // namespace tarnwick
