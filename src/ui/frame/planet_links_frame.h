// The planet chooser of the download page: the registered planets, most recently used first, and what the
// archive holds of the chosen one.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "ui/frame/archive_reads.h"
#include "ui/widget/add_link_window.h"

namespace tarnwick {

// The planet chooser of the download page: a drop-down of the registered planets, most recently used first,
// with "新增星球" and "删除星球", and what the archive holds of the chosen planet.
class PlanetLinksFrame : public QFrame {
  Q_OBJECT

 public:
  static constexpr const char* kPlaceholder = "请先新增星球链接";

  explicit PlanetLinksFrame(QWidget* master);

  // Reloads the links on a background task; when they arrive the chooser lists their names and shows `select`
  // when it is among them, else the first, or the placeholder when there is none.
  void refresh_options(const std::optional<std::string>& select = std::nullopt);
  // The link whose name is shown in the chooser, if any.
  std::optional<PlanetLink> selected_link() const;
  void select_option(const std::string& name);
  std::string selected_text() const { return _selected.toStdString(); }
  const std::vector<PlanetLink>& links() const { return _links; }
  // The open add window, or null.
  AddLinkWindow* add_window() const { return _add_window; }

  void _on_choose(int index);
  // Reads every planet's stored topics and coverage again, on a background task, into the label and the tooltips.
  void _show_coverage();
  void _on_add();
  void _on_delete();
  // The chosen planet's "自动更新" changed: stored with its link.
  void _on_schedule(int index);

  QComboBox* option_menu = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* delete_button = nullptr;
  // How often the chosen planet is refreshed without the user ("自动更新": 关闭, 每6小时, 每天, 每周).
  QComboBox* schedule_menu = nullptr;
  // What the archive holds of the chosen planet: its stored topics and its coverage ("已完整保存 2019-03-03 至
  // 2019-05-01" or the newest hole); every entry of the chooser carries the same as its tooltip, after "链接无效:
  // ..." for a link that can no longer be opened, and its runs after it.
  QLabel* coverage_label = nullptr;
  // The chosen planet's last refresh run and its next ("上次: 01-02 18:00 新增 3 条 · 更新 1 条 · 下次: 01-03 00:00").
  QLabel* runs_label = nullptr;

 private:
  void _report_database_error(const std::string& what, const std::exception& error);
  void _apply_links(std::vector<PlanetLink> links, const std::optional<std::string>& select);
  void _apply_summaries(const std::vector<QString>& summaries);
  void _show_schedule();

  ArchiveReads* _reads = nullptr;
  std::vector<PlanetLink> _links;
  QString _selected;
  QPointer<AddLinkWindow> _add_window;
};

}  // namespace tarnwick
