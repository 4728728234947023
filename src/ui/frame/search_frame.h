// The search page: stored topics found by keyword, planet and type, shown ten at a time as cards; reading
// runs on background tasks so the window never waits for the database.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "export/export_jobs.h"
#include "ui/frame/archive_reads.h"
#include "ui/frame/pages.h"
#include "ui/frame/search_paging.h"
#include "ui/widget/bulk_export.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/loading_window.h"

namespace tarnwick {

class TopicCard;

// The keyword field. It knows when an input method is composing text (pinyin not yet committed), so that
// neither the search as the user types nor Return acts on it.
class KeywordEntry : public QLineEdit {
  Q_OBJECT

 public:
  using QLineEdit::QLineEdit;
  bool composing() const { return _composing; }

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  bool _composing = false;
};

// Finds stored topics by keyword, planet and type, shows them ten at a time as cards, and exports every match.
// Pages are read on background tasks (SearchPaging); the export runs through the bulk export flow it shares
// with the export page.
class SearchFrame : public PageFrame {
  Q_OBJECT

 public:
  explicit SearchFrame(QWidget* master);
  ~SearchFrame() override;

  QueryParams _get_query_params() const;
  // Reads the planet links on a background task; when they arrive the chooser lists them, keeping the planet
  // it showed when that is still among them.
  void _refresh_planet_options(bool report_failure = false);

  void _on_search();
  // Shows the newest talks of the planet of this name (of every planet when there is none by it), as a search
  // with no keyword: where a refresh's new topics are. No box and no loading window.
  void show_newest(const std::string& planet);
  // The keyword was changed by the user: searched at once, or as soon as the search under way has come back.
  void _on_keyword_edited();
  void _on_previous();
  void _on_next();
  void _on_first();
  void _on_export();

  int offset() const { return _paging.offset(); }
  // Pages asked of the search worker and not yet taken from its queue, and whether a search (its count or its
  // first page) or a typed keyword waiting for it is still to come back.
  int searches_pending() const { return _paging.pending() + (_search.active || _typed_waiting ? 1 : 0); }
  // Searches started since the page was built, by any means.
  int searches_started() const { return _searches_started; }
  const std::vector<TopicCard*>& cards() const { return _cards; }
  bool export_running() const { return _bulk->running(); }
  ExportProgressWindow* progress_window() const { return _bulk->progress_window(); }
  LoadingWindow* loading_window() const { return _loading_window; }

  static constexpr int page_size = SearchPaging::page_size;

  QComboBox* planet_chooser = nullptr;
  QPushButton* refresh_button = nullptr;
  QRadioButton* qa_radio = nullptr;
  QRadioButton* talk_radio = nullptr;
  QCheckBox* only_owner_check = nullptr;
  QCheckBox* comments_check = nullptr;
  KeywordEntry* keyword_entry = nullptr;
  QPushButton* search_button = nullptr;
  QLabel* result_label = nullptr;
  QPushButton* previous_button = nullptr;
  QPushButton* next_button = nullptr;
  QPushButton* first_button = nullptr;
  QPushButton* export_button = nullptr;
  QScrollArea* card_list = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _refresh_planet_options_from(std::vector<PlanetLink> links);
  // The filter of the controls, or nothing after a box that says why it cannot be used.
  std::optional<QueryParams> _query_or_refuse();
  void _open_loading_window();
  void _close_loading_window();
  // Counts the matches of the filter and reads its first page. A search started by typing opens no loading
  // window and shows no box: what it has to say goes to the count label.
  void _start_search(const QueryParams& params, bool typed);
  // The search has come back (shown, or dropped); a keyword typed meanwhile is searched now.
  void _search_came_back();
  // Takes the pages that have come, in order, and shows them; called when a read says its page is there.
  void _watch_search_result();
  void _show_outcome(const PagingOutcome& outcome);
  // Whether the keyword field still holds the keyword of this filter.
  bool _holds(const QueryParams& params) const;
  // Brings the first hit of the first card into view when it lies below the list's visible part.
  void _show_first_hit();
  void _clear_cards();
  // Tells the user what a failed count, search or export means, in a box titled "错误".
  void _show_database_error(const std::string& what, const std::exception& error);

  // The search under way: its first page's read, whether it was started by typing.
  struct SearchUnderWay {
    bool active = false;
    int read = 0;
    bool typed = false;
  };

  std::vector<TopicCard*> _cards;
  std::vector<PlanetLink> _planet_links;
  SearchPaging _paging;
  ArchiveReads* _reads = nullptr;
  SearchUnderWay _search;
  bool _typed_waiting = false;
  int _searches_started = 0;
  BulkExport* _bulk;
  QPointer<LoadingWindow> _loading_window;
  QWidget* _card_container = nullptr;
  QVBoxLayout* _card_layout = nullptr;
};

}  // namespace tarnwick
