#include "ui/frame/search_frame.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QMetaObject>
#include <QScrollBar>

#include <algorithm>

#include "db/errors.h"
#include "db/repository.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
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

std::int64_t count_matches(const QueryParams& p) {
  const SearchKeyword keyword(p.keyword, p.include_comments);
  if (p.topic_type == TopicType::QA) return count_qa(keyword, p.group_id);
  return count_talk(keyword, p.group_id, p.only_owner);
}

bool is_invalid_expression(const std::exception& error) {
  auto* failure = dynamic_cast<const OperationFailure*>(&error);
  return failure && failure->code() == kInvalidRegex;
}

const char* const kInvalidExpressionText = "关键词不是有效的搜索表达式: 请检查括号、方括号等特殊字符是否成对";

}  // namespace

void KeywordEntry::inputMethodEvent(QInputMethodEvent* event) {
  _composing = !event->preeditString().isEmpty();
  QLineEdit::inputMethodEvent(event);
}

SearchFrame::SearchFrame(QWidget* master)
    : PageFrame(master),
      // A read's page is taken on the window thread the moment it is there.
      _paging(read_database_page,
              [this] { QMetaObject::invokeMethod(this, &SearchFrame::_watch_search_result, Qt::QueuedConnection); }),
      _reads(new ArchiveReads(this)),
      _bulk(new BulkExport(this)) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(10, 10, 10, 10);
  rows->setSpacing(10);

  auto* first = header_row(this, rows);
  planet_chooser = new QComboBox(this);
  planet_chooser->setAccessibleName(QStringLiteral("星球"));
  // The row holds seven controls: the chooser leaves the button room for its words.
  planet_chooser->setFixedWidth(170);
  planet_chooser->setFixedHeight(30);
  add_control(first, planet_chooser);
  refresh_button = small_button(QStringLiteral("刷新星球列表"), this);
  refresh_button->setMinimumWidth(refresh_button->sizeHint().width());
  add_control(first, refresh_button);
  qa_radio = new QRadioButton(QStringLiteral("问答"), this);
  talk_radio = new QRadioButton(QStringLiteral("话题"), this);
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
  // Off at start: a search looks in the topics' own texts until the user asks for their comments too.
  comments_check = new QCheckBox(QStringLiteral("包括评论"), this);
  comments_check->setAccessibleName(comments_check->text());
  add_control(first, comments_check);
  first->addStretch(1);

  auto* second = header_row(this, rows);
  keyword_entry = new KeywordEntry(this);
  keyword_entry->setAccessibleName(QStringLiteral("关键词"));
  keyword_entry->setFixedSize(200, 30);
  add_control(second, keyword_entry);
  search_button = small_button(QStringLiteral("搜索"), this);
  add_control(second, search_button);
  // The label's text ("总帖数: 9") is what a screen reader reads; it gets no fixed name.
  result_label = new QLabel(this);
  result_label->setAccessibleDescription(QStringLiteral("搜索结果统计"));
  add_control(second, result_label);
  second->addStretch(1);

  auto* third = header_row(this, rows);
  previous_button = small_button(QStringLiteral("上一页"), this);
  next_button = small_button(QStringLiteral("下一页"), this);
  first_button = small_button(QStringLiteral("首页"), this);
  export_button = small_button(QStringLiteral("导出搜索结果"), this);
  for (QPushButton* button : {previous_button, next_button, first_button, export_button}) add_control(third, button);
  third->addStretch(1);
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
  _card_layout->addStretch(1);
  card_list->setWidget(_card_container);
  rows->addWidget(card_list, 1);

  connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_planet_options(true); });
  // Return while an input method composes belongs to the composition.
  connect(keyword_entry, &QLineEdit::returnPressed, this, [this] {
    if (!keyword_entry->composing()) _on_search();
  });
  // Only committed text is edited text: the pinyin being composed never reaches it.
  connect(keyword_entry, &QLineEdit::textEdited, this, &SearchFrame::_on_keyword_edited);
  connect(search_button, &QPushButton::clicked, this, &SearchFrame::_on_search);
  connect(previous_button, &QPushButton::clicked, this, &SearchFrame::_on_previous);
  connect(next_button, &QPushButton::clicked, this, &SearchFrame::_on_next);
  connect(first_button, &QPushButton::clicked, this, &SearchFrame::_on_first);
  connect(export_button, &QPushButton::clicked, this, &SearchFrame::_on_export);

  _refresh_planet_options_from({});
  _refresh_planet_options();
  setFocusProxy(keyword_entry);
  keyword_entry->setFocus();
}

SearchFrame::~SearchFrame() = default;

QueryParams SearchFrame::_get_query_params() const {
  QueryParams p;
  p.keyword = keyword_entry->text().trimmed().toStdString();
  p.topic_type = qa_radio->isChecked() ? TopicType::QA : TopicType::TALK;
  const std::string name = planet_chooser->currentText().toStdString();
  for (const PlanetLink& link : _planet_links) {
    if (link.name == name) {
      p.group_id = planet_group_id(link);
      break;
    }
  }
  p.only_owner = only_owner_check->isChecked();
  p.include_comments = comments_check->isChecked();
  return p;
}

void SearchFrame::_refresh_planet_options(bool report_failure) {
  _reads->read<std::vector<PlanetLink>>(
      "links", [] { return list_planet_links(); },
      [this](std::vector<PlanetLink> links) {
        const QString chosen = planet_chooser->currentText();
        _refresh_planet_options_from(std::move(links));
        if (int index = planet_chooser->findText(chosen, Qt::MatchExactly); index >= 0)
          planet_chooser->setCurrentIndex(index);
      },
      // The page still works over all planets; showing it again or a refresh tries again.
      [this, report_failure](const std::exception& e) {
        if (report_failure)
          _show_database_error("读取星球列表失败", e);
        else
          log_exception(logger(), spdlog::level::err, "读取星球链接失败", e);
      });
}

void SearchFrame::_refresh_planet_options_from(std::vector<PlanetLink> links) {
  _planet_links = std::move(links);
  planet_chooser->clear();
  for (const PlanetLink& link : _planet_links) planet_chooser->addItem(QString::fromStdString(link.name));
  mark_unusable_links(planet_chooser, _planet_links);
  planet_chooser->setPlaceholderText(QStringLiteral("请先新增星球链接"));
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

std::optional<QueryParams> SearchFrame::_query_or_refuse() {
  try {
    return _get_query_params();
  } catch (const InvalidValueError& e) {
    alerts::showerror(this, "错误", e.what());
    return std::nullopt;
  }
}

void SearchFrame::_on_search() {
  auto query = _query_or_refuse();
  if (!query) return;
  _typed_waiting = false;
  _start_search(*query, false);
}

void SearchFrame::show_newest(const std::string& planet) {
  keyword_entry->clear();
  talk_radio->setChecked(true);
  only_owner_check->setChecked(false);
  if (int index = planet_chooser->findText(QString::fromStdString(planet), Qt::MatchExactly); index >= 0)
    planet_chooser->setCurrentIndex(index);
  else
    planet_chooser->setCurrentIndex(-1);
  _typed_waiting = false;
  try {
    _start_search(_get_query_params(), true);
  } catch (const InvalidValueError& e) {
    result_label->setText(QString::fromUtf8(e.what()));
  }
}

void SearchFrame::_on_keyword_edited() {
  _typed_waiting = true;
  // One search at a time: the newest keyword waits for the one under way and supersedes any other waiting.
  if (!_search.active) _search_came_back();
}

void SearchFrame::_start_search(const QueryParams& params, bool typed) {
  if (!typed) _open_loading_window();
  // The first page is read while the matches are counted, and held until the count has said there are some;
  // when there are none, or the count fails, it is dropped unseen. Pages of earlier searches are dropped too.
  const int read = _paging.search(params);
  _paging.hold(read);
  _search = SearchUnderWay{true, read, typed};
  ++_searches_started;
  _reads->read<std::int64_t>(
      "count", [params] { return count_matches(params); },
      [this, read, typed, params](std::int64_t total) {
        if (read != _search.read) return;
        if (typed && !_holds(params)) {
          // The user typed on: this count is of a keyword the field no longer holds.
          _paging.drop(read);
          _watch_search_result();  // takes the dropped page if it is there already
          _search_came_back();
          return;
        }
        result_label->setText(QStringLiteral("总帖数: %1").arg(total));
        if (total == 0) {
          _paging.drop(read);
          _watch_search_result();
          // The cards of an earlier search would read as matches of this one.
          _clear_cards();
          _search_came_back();
          if (!typed) {
            _close_loading_window();
            alerts::showinfo(this, "提示", "没有搜索到相关内容");
          }
          return;
        }
        _paging.release(read);
        _watch_search_result();
      },
      [this, read, typed, params](const std::exception& e) {
        if (read != _search.read) return;
        _paging.drop(read);
        _watch_search_result();
        _search_came_back();
        if (!typed) {
          _close_loading_window();
          _show_database_error("统计帖子失败", e);
          return;
        }
        if (!_holds(params)) return;
        // While typing, an expression not yet finished is common: the label says what a box would.
        log_exception(logger(), spdlog::level::warn, "统计帖子失败", e);
        _clear_cards();
        result_label->setText(QString::fromStdString(is_invalid_expression(e) ? kInvalidExpressionText
                                                                              : failure_message("统计帖子失败", e)));
      });
}

void SearchFrame::_search_came_back() {
  _search.active = false;
  if (!_typed_waiting || tasks_stopping()) return;
  _typed_waiting = false;
  try {
    _start_search(_get_query_params(), true);
  } catch (const InvalidValueError& e) {
    result_label->setText(QString::fromUtf8(e.what()));
  }
}

bool SearchFrame::_holds(const QueryParams& params) const {
  return keyword_entry->text().trimmed().toStdString() == params.keyword;
}

void SearchFrame::_on_previous() {
  if (auto params = _query_or_refuse()) {
    _open_loading_window();
    _paging.previous(*params);
  }
}

void SearchFrame::_on_next() {
  if (auto params = _query_or_refuse()) {
    _open_loading_window();
    _paging.next(*params);
  }
}

void SearchFrame::_on_first() {
  if (auto params = _query_or_refuse()) {
    _open_loading_window();
    _paging.first(*params);
  }
}

void SearchFrame::_watch_search_result() {
  // Nothing new is shown while the application quits.
  if (tasks_stopping()) return;
  while (auto outcome = _paging.take()) _show_outcome(*outcome);
}

void SearchFrame::_show_outcome(const PagingOutcome& outcome) {
  const bool search_page = _search.active && outcome.read == _search.read;
  const bool typed = search_page && _search.typed;
  if (search_page) _search_came_back();
  if (typed) {
    // Only the keyword the field holds is shown, and what a box would say goes to the count label.
    if (!_holds(outcome.params)) return;
    if (outcome.kind != PagingOutcome::Kind::Page) {
      _clear_cards();
      if (outcome.kind == PagingOutcome::Kind::Error) result_label->setText(QStringLiteral("搜索失败, 详见日志"));
      return;
    }
  }
  _clear_cards();
  if (outcome.kind == PagingOutcome::Kind::Error) {
    _close_loading_window();
    try {
      std::rethrow_exception(outcome.page.error);
    } catch (const std::exception& e) {
      _show_database_error("搜索失败", e);
    } catch (...) {
      alerts::showerror(this, "错误", "搜索失败: 未知错误");
    }
    return;
  }
  if (outcome.kind == PagingOutcome::Kind::Empty) {
    _close_loading_window();
    alerts::showinfo(this, "提示", "没有搜索到相关内容");
    return;
  }
  try {
    // Cards go in above the closing stretch, so they stay at the top of the list.
    auto place = [this](TopicCard* card) {
      _cards.push_back(card);
      _card_layout->insertWidget(_card_layout->count() - 1, card);
    };
    const SearchKeyword keyword(outcome.params.keyword, outcome.params.include_comments);
    for (const Talk& talk : outcome.page.talks) place(new CTkTalkCard(_card_container, talk, palette::gray95, keyword));
    for (const Qa& qa : outcome.page.qas) place(new CTkQaCard(_card_container, qa, palette::gray95, keyword));
    _card_layout->activate();
    card_list->ensureVisible(0, 0);
    _show_first_hit();
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "生成搜索结果卡片失败", e);
    _clear_cards();
    _close_loading_window();
    alerts::showerror(this, "错误", failure_message("显示搜索结果失败", e));
    return;
  }
  if (typed) return;
  _close_loading_window();
  if (outcome.first_page_notice) alerts::showinfo(this, "提示", "已经是第一页了");
}

void SearchFrame::_show_first_hit() {
  if (_cards.empty()) return;
  TopicCard* card = _cards.front();
  const int y = card->first_hit_y();
  if (y < 0) return;
  const int top = card->mapTo(_card_container, QPoint(0, y)).y();
  const int visible = card_list->viewport()->height();
  // A hit far down a long text: the list scrolls so that its line shows a third of the way down.
  if (top + card_font().pixelSize() * 2 > visible) card_list->verticalScrollBar()->setValue(top - visible / 3);
}

void SearchFrame::_clear_cards() {
  // Deleted at once rather than later, so that only one page of cards is ever held.
  for (TopicCard* card : _cards) delete card;
  // Deleting a widget also takes it out of its layout, so only the pointers are left to clear.
  _cards.clear();
}

void SearchFrame::_on_export() {
  if (_bulk->refuse_if_running()) return;
  auto query = _query_or_refuse();
  if (!query) return;
  QueryParams params = *query;
  auto merge = std::make_shared<bool>(false);
  BulkExport::Steps steps;
  steps.count = [params] { return count_matches(params); };
  steps.confirm = [this, merge](std::int64_t total) {
    std::unique_ptr<ExportConfirmDialog> dialog(new ExportConfirmDialog(window(), total));
    auto [confirmed, merged] = dialog->get_result();
    *merge = merged;
    return confirmed;
  };
  steps.done_text = [](std::int64_t total) { return "导出完成, 总帖数" + std::to_string(total); };
  steps.run = [params, merge](ExportJob& job, const fs::path& folder) {
    job._export_search_result(folder, params, *merge);
  };
  _bulk->start(std::move(steps));
}

void SearchFrame::_show_database_error(const std::string& what, const std::exception& error) {
  log_exception(logger(), spdlog::level::err, what, error);
  if (is_invalid_expression(error)) {
    alerts::showerror(this, "错误", kInvalidExpressionText);
    return;
  }
  alerts::showerror(this, "错误", failure_message(what, error));
}

void SearchFrame::showEvent(QShowEvent* event) {
  PageFrame::showEvent(event);
  // A planet added on the download page is there when the user comes here; the choice is kept.
  _refresh_planet_options();
}

}  // namespace tarnwick
