// The export page: a planet, a time range and a merge mode, run through the bulk export flow it shares with the
// search page.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "export/export_jobs.h"
#include "ui/frame/archive_reads.h"
#include "ui/frame/pages.h"
#include "ui/widget/bulk_export.h"
#include "ui/widget/export_windows.h"

namespace tarnwick {

// The export page: one planet, a Beijing-time range, talks or Q&As, optionally the owner's talks only, and one of
// four merge modes. "导出" checks the request and runs the job of the chosen mode through the bulk export flow
// it shares with the search page.
// The topics an export of the page takes: a planet (0: all), a time range, the owner's talks only, a mode, a type.
std::int64_t count_export_topics(std::int64_t group, bool only_owner, const QDateTime& start, const QDateTime& end,
                                 MergeOptions mode, TopicType type);

class ExportFrame : public PageFrame {
  Q_OBJECT

 public:
  explicit ExportFrame(QWidget* master);
  ~ExportFrame() override;

  // Reads the planet links on a background task; when they arrive the menu lists them and selects the first,
  // or the planet chosen before when it is still there; "请先新增星球链接" when there is none.
  void _refresh_planet_options(bool report_failure = false);
  void _select_planet(const std::string& name);
  // The columns of the selected planet (of no planet, group id 0, when the name matches no link).
  std::vector<std::string> _list_current_columns();
  // Whether the text reads as YYYY-MM-DD HH:MM:SS (fields after the year may have one digit) and that moment
  // exists.
  static bool _validate_date_format(const std::string& text);
  // "应用": the last N days up to now into the two time entries.
  void _apply_quick_time();
  void _on_export();

  bool export_running() const { return _bulk->running(); }
  ExportProgressWindow* progress_window() const { return _bulk->progress_window(); }
  const std::vector<PlanetLink>& links() const { return _links; }
  const std::string& selected_planet() const { return _selected_planet; }

  QComboBox* planet_menu = nullptr;
  QPushButton* refresh_button = nullptr;
  QLineEdit* days_entry = nullptr;
  QPushButton* apply_button = nullptr;
  QLineEdit* start_entry = nullptr;
  QLineEdit* end_entry = nullptr;
  QRadioButton* merge_column_radio = nullptr;
  QRadioButton* merge_month_radio = nullptr;
  QRadioButton* merge_day_radio = nullptr;
  QRadioButton* no_merge_radio = nullptr;
  QRadioButton* talk_radio = nullptr;
  QRadioButton* qa_radio = nullptr;
  QCheckBox* only_owner_box = nullptr;
  // What every export writes, kept in the settings: the comments, an EPUB, the PDF's paper.
  QCheckBox* export_comments_box = nullptr;
  QCheckBox* export_epub_box = nullptr;
  QComboBox* paper_menu = nullptr;
  QPushButton* export_button = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  MergeOptions _merge_mode() const;
  TopicType _topic_type() const;
  std::int64_t _group_id_of(const std::string& planet_name) const;
  void _apply_planet_options(std::vector<PlanetLink> links);
  // The export choices into the settings, written to the settings file on a background task.
  void _save_export_choices();

  std::vector<PlanetLink> _links;
  std::string _selected_planet;

 protected:
  // The request of the last export.
  QDateTime _start_date;
  QDateTime _end_date;
  std::int64_t _group_id = 0;
  bool _only_owner = false;
  ArchiveReads* _reads;
  BulkExport* _bulk;
};

}  // namespace tarnwick
