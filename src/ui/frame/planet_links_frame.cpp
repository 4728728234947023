#include "ui/frame/planet_links_frame.h"

#include <QHBoxLayout>

#include "db/repository.h"
#include "harvest/coverage.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
#include "ui/frame/pages.h"

namespace tarnwick {

PlanetLinksFrame::PlanetLinksFrame(QWidget* master) : QFrame(master), _reads(new ArchiveReads(this)) {
  setFrameShape(QFrame::NoFrame);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 20, 20, 0);
  row->setSpacing(10);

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
  coverage_label = new QLabel(this);
  // Its text is what it tells: a screen reader reads the text as the name, and this as what it is.
  coverage_label->setAccessibleDescription(QStringLiteral("星球存档"));
  row->addWidget(coverage_label);
  row->addStretch(1);

  connect(option_menu, &QComboBox::activated, this, &PlanetLinksFrame::_on_choose);
  connect(add_button, &QPushButton::clicked, this, &PlanetLinksFrame::_on_add);
  connect(delete_button, &QPushButton::clicked, this, &PlanetLinksFrame::_on_delete);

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

// "120 条帖子 · 完整至 2019-05-01"; only the count while no harvest has recorded coverage.
QString planet_summary(const PlanetLink& link) {
  std::int64_t group = 0;
  try {
    group = std::stoll(link.group_id());
  } catch (const std::exception&) {
    return {};
  }
  std::string text = std::to_string(count_talk("", group) + count_qa("", group)) + " 条帖子";
  std::string coverage = describe_coverage(spans_from_json(load_coverage(group)));
  if (!coverage.empty()) text += " · " + coverage;
  return QString::fromStdString(text);
}

}  // namespace

void PlanetLinksFrame::_show_coverage() {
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
        _apply_summaries({});
      });
}

void PlanetLinksFrame::_apply_summaries(const std::vector<QString>& summaries) {
  QString shown;
  // The links may have been read again meanwhile: the figures go to the entries they were read for.
  for (std::size_t i = 0; i < summaries.size() && i < _links.size(); ++i) {
    option_menu->setItemData(static_cast<int>(i), summaries[i], Qt::ToolTipRole);
    if (QString::fromStdString(_links[i].name) == _selected) shown = summaries[i];
  }
  // A link that can no longer be opened says so before its figures.
  mark_unusable_links(option_menu, _links);
  coverage_label->setText(shown);
}

std::optional<PlanetLink> PlanetLinksFrame::selected_link() const {
  for (const auto& link : _links) {
    if (QString::fromStdString(link.name) == _selected) return link;
  }
  return std::nullopt;
}

void PlanetLinksFrame::select_option(const std::string& name) {
  _selected = QString::fromStdString(name);
  int index = option_menu->findText(_selected, Qt::MatchExactly);
  option_menu->setCurrentIndex(index);
  // A text that is not among the entries (the placeholder) shows in place of an entry.
  if (index < 0) option_menu->setPlaceholderText(_selected);
  _show_coverage();
}

void PlanetLinksFrame::_on_choose(int index) {
  if (index < 0) return;
  std::string name = option_menu->itemText(index).toStdString();
  _selected = option_menu->itemText(index);
  // Stamps the link as used now; the order of the entries changes at the next refresh.
  _reads->run(
      "choose", [name] { update_planet_link_time(name); }, [] {},
      [this](const std::exception& e) { _report_database_error("更新星球使用时间失败", e); });
  _show_coverage();
}

void PlanetLinksFrame::_on_add() {
  if (_add_window) return;
  QPointer<PlanetLinksFrame> self(this);
  _add_window = new AddLinkWindow(window(), [self](const std::string& name) {
    if (self) self->refresh_options(name);
  });
}

void PlanetLinksFrame::_on_delete() {
  // With no planet registered the placeholder is shown and there is nothing to delete.
  auto link = selected_link();
  if (!link) return;
  _reads->run(
      "delete", [name = link->name] { delete_planet_link(name); }, [this] { refresh_options(); },
      [this](const std::exception& e) { _report_database_error("删除星球链接失败", e); });
}

}  // namespace tarnwick
