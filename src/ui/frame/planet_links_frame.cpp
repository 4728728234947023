/*
 * Fills the planet chooser from the archive and keeps the schedule menu, the two labels and the
 * tooltips in step with the chosen planet. Reading the links leads to _apply_links, then
 * select_option, which shows the schedule at once and starts a second read for the figures that
 * _apply_summaries puts in place. The handlers share _links and _selected: the chosen link is
 * looked up by name, while tooltips and marks go by position, so the menu must list its entries in
 * the order of _links. Database reads and writes go through _reads, with failures handled in its
 * callbacks.
 */
#include "ui/frame/planet_links_frame.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "db/repository.h"
#include "harvest/coverage.h"
#include "refresh/schedule.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
#include "ui/frame/pages.h"

namespace tarnwick {

PlanetLinksFrame::PlanetLinksFrame(QWidget* master) : QFrame(master), _reads(new ArchiveReads(this)) {
  setFrameShape(QFrame::NoFrame);
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(20, 20, 20, 0);
  rows->setSpacing(6);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  rows->addLayout(row);

  option_menu = new QComboBox(this);
  option_menu->setFixedWidth(155);
  option_menu->setAccessibleName(QStringLiteral("选择星球"));
  add_button = new QPushButton(QStringLiteral("新增星球"), this);
  delete_button = new QPushButton(QStringLiteral("删除星球"), this);
  for (QPushButton* button : {add_button, delete_button}) {
    button->setMinimumWidth(20);
    button->setAccessibleName(button->text());
  }
  row->addWidget(option_menu);
  row->addWidget(add_button);
  row->addWidget(delete_button);
  auto* schedule_caption = new QLabel(QStringLiteral("自动更新:"), this);
  schedule_menu = new QComboBox(this);
  schedule_menu->setAccessibleName(QStringLiteral("自动更新"));
  // The schedule's string form is kept as the item's data. _show_schedule finds the entry by it
  // and _on_schedule turns it back into a Schedule, so the labels can change freely.
  for (const auto& [schedule, label] : schedule_choices())
    schedule_menu->addItem(QString::fromStdString(label), QString::fromStdString(to_string(schedule)));
  schedule_caption->setBuddy(schedule_menu);
  row->addSpacing(10);
  row->addWidget(schedule_caption);
  row->addWidget(schedule_menu);
  row->addStretch(1);

  auto* facts = new QHBoxLayout();
  facts->setSpacing(20);
  rows->addLayout(facts);
  coverage_label = new QLabel(this);
  // Its text is what it tells: a screen reader reads the text as the name, and this as what it is.
  coverage_label->setAccessibleDescription(QStringLiteral("星球存档"));
  runs_label = new QLabel(this);
  runs_label->setAccessibleDescription(QStringLiteral("自动更新情况"));
  facts->addWidget(coverage_label);
  facts->addWidget(runs_label);
  facts->addStretch(1);

  // QComboBox emits activated only when the user picks an entry. Filling the menus or setting
  // their index from code therefore does not run _on_choose or _on_schedule, which write to the
  // database.
  connect(option_menu, &QComboBox::activated, this, &PlanetLinksFrame::_on_choose);
  connect(add_button, &QPushButton::clicked, this, &PlanetLinksFrame::_on_add);
  connect(delete_button, &QPushButton::clicked, this, &PlanetLinksFrame::_on_delete);
  connect(schedule_menu, &QComboBox::activated, this, &PlanetLinksFrame::_on_schedule);

  // Comes last because the callbacks of this read write to the menus and labels created above.
  refresh_options();
}

void PlanetLinksFrame::_report_database_error(const std::string& what, const std::exception& error) {
  log_exception(get_logger("planet_links_frame"), spdlog::level::err, what, error);
  alerts::showerror(window(), "错误", failure_message(what, error));
}

void PlanetLinksFrame::refresh_options(const std::optional<std::string>& select) {
  _reads->read<std::vector<PlanetLink>>(
      "links", [] { return list_planet_links(); },
      [this, select](std::vector<PlanetLink> links) { _apply_links(std::move(links), select); },
      // The chooser keeps what it showed; the page stays usable.
      [this](const std::exception& e) { _report_database_error("读取星球链接失败", e); });
}

// _links is replaced before select_option runs, since the schedule and the coverage read are both
// taken from it. A requested name that is no longer listed falls back to the first link.
void PlanetLinksFrame::_apply_links(std::vector<PlanetLink> links, const std::optional<std::string>& select) {
  _links = std::move(links);
  QStringList names;
  for (const auto& link : _links) names << QString::fromStdString(link.name);
  option_menu->clear();
  option_menu->addItems(names);
  std::string shown = _links.empty() ? kPlaceholder : _links.front().name;
  if (select && names.contains(QString::fromStdString(*select))) shown = *select;
  select_option(shown);
}

namespace {

// "120 条帖子 · 已完整保存 2019-03-03 至 2019-05-01"; only the count while no harvest has recorded coverage.
QString planet_summary(const PlanetLink& link) {
  std::int64_t group = 0;
  try {
    group = std::stoll(link.group_id());
  } catch (const std::exception&) {
    // An id that does not parse gives an empty summary instead of an exception, so the other
    // planets keep their figures and each summary stays at its link's position.
    return {};
  }
  std::string text = std::to_string(count_planet_topics(group)) + " 条帖子";
  const Spans spans = spans_from_json(load_coverage(group));
  // The oldest topic's time is looked up only when the spans count as complete; otherwise the
  // description gets nullopt.
  std::string coverage = describe_coverage(spans, is_complete(spans) ? oldest_topic_time(group) : std::nullopt);
  if (!coverage.empty()) text += " · " + coverage;
  return QString::fromStdString(text);
}

}  // namespace

void PlanetLinksFrame::_show_coverage() {
  // The task works on its own copy of the links, because _links can be replaced on the page while
  // the figures are being read.
  _reads->read<std::vector<QString>>(
      "coverage",
      [links = _links] {
        std::vector<QString> summaries;
        for (const auto& link : links) summaries.push_back(planet_summary(link));
        return summaries;
      },
      [this](std::vector<QString> summaries) { _apply_summaries(summaries); },
      [this](const std::exception& e) {
        // Only the figures are missing; the chooser works on.
        log_exception(get_logger("planet_links_frame"), spdlog::level::warn, "读取星球存档情况失败", e);
        // An empty list sets no tooltips but still clears the label, marks the unusable links and
        // redraws the schedule.
        _apply_summaries({});
      });
}

void PlanetLinksFrame::_apply_summaries(const std::vector<QString>& summaries) {
  QString shown;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The links may have been read again meanwhile: the figures go to the entries they were read for.
  for (std::size_t i = 0; i < summaries.size() && i < _links.size(); ++i) {
    QString tip = summaries[i];
    const std::string runs = describe_runs(_links[i], now);
    if (!runs.empty()) tip += "\n" + QString::fromStdString(runs);
    // The tip is built anew and overwrites the old one, including a mark set earlier, so
    // mark_unusable_links has to run after this loop.
    option_menu->setItemData(static_cast<int>(i), tip, Qt::ToolTipRole);
    if (QString::fromStdString(_links[i].name) == _selected) shown = summaries[i];
  }
  // A link that can no longer be opened says so before its figures.
  mark_unusable_links(option_menu, _links);
  coverage_label->setText(shown);
  _show_schedule();
}

// Without a chosen link the menu is disabled and shows the entry for Off, and the runs label is
// emptied.
void PlanetLinksFrame::_show_schedule() {
  auto link = selected_link();
  schedule_menu->setEnabled(link.has_value());
  const Schedule schedule = link ? link->schedule : Schedule::Off;
  schedule_menu->setCurrentIndex(schedule_menu->findData(QString::fromStdString(to_string(schedule))));
  runs_label->setText(link ? QString::fromStdString(describe_runs(*link, QDateTime::currentDateTimeUtc())) : QString());
}

void PlanetLinksFrame::_on_schedule(int index) {
  auto link = selected_link();
  if (!link || index < 0) return;
  auto schedule = schedule_from(schedule_menu->itemData(index).toString().toStdString());
  // Picking the schedule already in force ends here, without a write.
  if (!schedule || *schedule == link->schedule) return;
  // Shown at once; a failed write shows the stored one again.
  for (auto& l : _links)
    if (l.name == link->name) l.schedule = *schedule;
  // Looks the link up again and so shows the schedule just set in _links; the local copy still
  // holds the old one.
  _show_schedule();
  _show_coverage();  // the entries' tooltips name the next run
  _reads->run(
      "schedule", [name = link->name, s = *schedule] { set_planet_schedule(name, s); }, [] {},
      [this](const std::exception& e) {
        _report_database_error("保存自动更新设置失败", e);
        // Reads the stored links again, which undoes the change made in _links, and keeps the
        // current planet selected.
        refresh_options(selected_text());
      });
}

// Returns a copy, so changing the result does not change _links. A name without a link, such as
// the placeholder of an empty list, gives nullopt.
std::optional<PlanetLink> PlanetLinksFrame::selected_link() const {
  for (const auto& link : _links) {
    if (QString::fromStdString(link.name) == _selected) return link;
  }
  return std::nullopt;
}

// _selected is set first because both calls at the end depend on it. An unknown name gives index
// -1, which leaves the menu without a current entry.
void PlanetLinksFrame::select_option(const std::string& name) {
  _selected = QString::fromStdString(name);
  int index = option_menu->findText(_selected, Qt::MatchExactly);
  option_menu->setCurrentIndex(index);
  // A text that is not among the entries (the placeholder) shows in place of an entry.
  if (index < 0) option_menu->setPlaceholderText(_selected);
  _show_schedule();
  _show_coverage();
}

void PlanetLinksFrame::_on_choose(int index) {
  if (index < 0) return;
  std::string name = option_menu->itemText(index).toStdString();
  // The schedule comes from _links and changes at once, while the coverage label keeps the
  // previous planet's text until the new figures arrive.
  _selected = option_menu->itemText(index);
  _show_schedule();
  // Stamps the link as used now; the order of the entries changes at the next refresh.
  _reads->run(
      "choose", [name] { update_planet_link_time(name); }, [] {},
      [this](const std::exception& e) { _report_database_error("更新星球使用时间失败", e); });
  _show_coverage();
}

void PlanetLinksFrame::_on_add() {
  if (_add_window) return;
  // The add window may call back after this frame is gone; the QPointer is null by then and the
  // call does nothing. _add_window is a QPointer too, so a destroyed window no longer blocks
  // opening another.
  QPointer<PlanetLinksFrame> self(this);
  _add_window = new AddLinkWindow(window(), [self](const std::string& name) {
    if (self) self->refresh_options(name);
  });
}

void PlanetLinksFrame::_on_delete() {
  // With no planet registered the placeholder is shown and there is nothing to delete.
  auto link = selected_link();
  if (!link) return;
  // The list is read again only after the deletion succeeded, with no name to select, so the first
  // remaining link or the placeholder is shown.
  _reads->run(
      "delete", [name = link->name] { delete_planet_link(name); }, [this] { refresh_options(); },
      [this](const std::exception& e) { _report_database_error("删除星球链接失败", e); });
}

}  // namespace tarnwick
