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
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"
#include "export/export_jobs.h"
#include "shell/queue.h"
#include "ui/frame/pages.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/loading_window.h"

namespace tarnwick {

class TopicCard;

// The filter of a search or export, read from the controls on the window thread and handed to workers as a value.
struct QueryParams {
  std::string keyword;
  TopicType topic_type = TopicType::TALK;
  std::int64_t group_id = 0;  // 0: all planets
  bool only_owner = false;
};

// One page of records from the search worker; `error` is set instead when the database failed.
struct SearchPage {
  TopicType topic_type = TopicType::TALK;
  std::vector<Talk> talks;
  std::vector<Qa> qas;
  std::exception_ptr error;
  int search = 0;  // which search asked for it
  bool empty() const { return talks.empty() && qas.empty(); }
};

// Finds stored topics by keyword, planet and type, shows them ten at a time as cards, and exports every match.
// Pages are read and exports written on worker threads that report through queues drained every 100 ms.
class SearchFrame : public PageFrame {
  Q_OBJECT

 public:
  explicit SearchFrame(QWidget* master);
  ~SearchFrame() override;

  QueryParams _get_query_params() const;
  void _refresh_planet_options();

  void _on_search();
  void _on_previous();
  void _on_next();
  void _on_first();
  void _on_export();

  int offset() const { return _offset; }
  // Pages asked of the search worker and not yet taken from its queue.
  int searches_pending() const { return _searches_pending; }
  const std::vector<TopicCard*>& cards() const { return _cards; }
  bool export_running() const { return _export_running->load(); }
  ExportProgressWindow* progress_window() const { return _progress_window; }
  LoadingWindow* loading_window() const { return _loading_window; }

  static constexpr int page_size = 10;

  QComboBox* planet_chooser = nullptr;
  QPushButton* refresh_button = nullptr;
  QRadioButton* qa_radio = nullptr;
  QRadioButton* talk_radio = nullptr;
  QCheckBox* only_owner_check = nullptr;
  QLineEdit* keyword_entry = nullptr;
  QPushButton* search_button = nullptr;
  QLabel* result_label = nullptr;
  QPushButton* previous_button = nullptr;
  QPushButton* next_button = nullptr;
  QPushButton* first_button = nullptr;
  QPushButton* export_button = nullptr;
  QScrollArea* card_list = nullptr;

 private:
  void _refresh_planet_options_from(std::vector<PlanetLink> links);
  void _open_loading_window();
  void _close_loading_window();
  // Starts the search worker for the page at the current offset and the poll that takes its result; returns the
  // search's number, which _drop_search takes.
  int _start_search(const QueryParams& params);
  // The page of that search is taken from the queue unseen when it comes.
  void _drop_search(int search);
  void _watch_search_result();
  void _show_page(const SearchPage& page);
  void _clear_cards();
  void _watch_progress_queue();
  // Tells the user what a failed count, search or export means, in a box titled "错误".
  void _show_database_error(const std::string& what, const std::exception& error);

  int _offset = 0;
  std::vector<TopicCard*> _cards;
  std::vector<PlanetLink> _planet_links;
  bool _first_page_notice = false;
  int _searches_pending = 0;
  int _searches_started = 0;
  std::vector<int> _dropped_searches;

  // Shared with the workers, which may outlive the page.
  std::shared_ptr<Queue<SearchPage>> _result_queue = std::make_shared<Queue<SearchPage>>();
  std::shared_ptr<Queue<ProgressMessage>> _progress_queue = std::make_shared<Queue<ProgressMessage>>();
  std::shared_ptr<Queue<std::string>> _export_errors = std::make_shared<Queue<std::string>>();
  std::shared_ptr<std::atomic<bool>> _export_running = std::make_shared<std::atomic<bool>>(false);

  QPointer<LoadingWindow> _loading_window;
  QPointer<ExportProgressWindow> _progress_window;
  QTimer _result_poll;
  QTimer _progress_poll;
  QWidget* _card_container = nullptr;
  QVBoxLayout* _card_layout = nullptr;
};

// The whole-result export as the export worker runs it, on the caller's thread: puts the progress messages and
// returns the error that ended it early, empty when it ran to the end. Exposed for tests.
std::string run_search_export(const QueryParams& params, std::int64_t total, bool merge,
                              const std::filesystem::path& folder, Queue<ProgressMessage>& progress);

}  // namespace tarnwick
