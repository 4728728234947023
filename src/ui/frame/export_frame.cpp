/*
 * Builds the page where the user picks a planet, a time range, a merge mode and a topic type, and
 * turns those choices into one bulk export. Planet links are read in the background and applied on
 * the window thread, where they fill both `_links` and the menu; `_selected_planet` keeps the
 * chosen name, from which the group id is looked up. Typed times count as Beijing time. An export
 * click checks the input first, then hands BulkExport a set of steps holding copies of the
 * choices, so later changes to the widgets do not reach an export already started.
 */
#include "ui/frame/export_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <system_error>

#include "db/errors.h"
#include "db/repository.h"
#include "export/articles.h"
#include "export/output_files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
#include "ui/palette.h"
#include "ui/widget/export_windows.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Serves as the menu's placeholder and also as the selected name while there are no links.
constexpr char kNoPlanet[] = "请先新增星球链接";
constexpr char kTimeFormatError[] = "请输入正确的时间格式 (YYYY-MM-DD HH:MM:SS)，例如 2023-01-01 00:00:00";

// A typed time in Beijing time, or nothing when the text is not one or names no existing moment.
std::optional<QDateTime> parse_beijing_time(const std::string& text) {
  // Static, so the pattern is built once. The year needs four digits, the other parts take one or
  // two: "2023-1-5 7:03:00" is accepted, a date without a time is not.
  static const QRegularExpression pattern(
      QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})$"));
  auto m = pattern.match(QString::fromStdString(text));
  if (!m.hasMatch()) return std::nullopt;
  // The pattern checks only how many digits there are. QDate and QTime refuse what the calendar or
  // the clock lacks, such as 2023-02-30 or 24:00:00.
  QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // The zone is given explicitly, so the same text means the same moment whatever zone the
  // computer is set to.
  return QDateTime(date, time, CST());
}

// The counterpart of parse_beijing_time: its text parses back to the same moment, less the
// fraction of a second.
std::string format_beijing_time(const QDateTime& moment) {
  return moment.toTimeZone(CST()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

QLabel* make_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAccessibleName(text);
  return label;
}

QLineEdit* make_entry(int width, const QString& accessible_name, QWidget* parent) {
  auto* entry = new QLineEdit(parent);
  entry->setFixedWidth(width);
  entry->setAccessibleName(accessible_name);
  return entry;
}

template <typename Button>
Button* make_button(const QString& text, QWidget* parent) {
  auto* button = new Button(text, parent);
  button->setAccessibleName(text);
  return button;
}

// The row has no parent yet; the caller must add it to a layout, which then owns it. The stretch
// at the end keeps the widgets at the left.
QHBoxLayout* row_of(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  for (QWidget* widget : widgets) row->addWidget(widget);
  row->addStretch(1);
  return row;
}

}  // namespace

ExportFrame::ExportFrame(QWidget* master)
    : PageFrame(master), _reads(new ArchiveReads(this)), _bulk(new BulkExport(this)) {
  // Must come first: the two calls after it work on `planet_menu`, which is created here.
  _build();
  // The page still works meanwhile; showing it or "刷新星球列表" reads the links again.
  _apply_planet_options({});
  _refresh_planet_options();
}

void ExportFrame::showEvent(QShowEvent* event) {
  PageFrame::showEvent(event);
  // A planet added on the download page is there when the user comes here; the choice is kept.
  _refresh_planet_options();
}

ExportFrame::~ExportFrame() = default;

void ExportFrame::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  auto* block = new QWidget(this);
  block->setObjectName(QStringLiteral("export_block"));
  auto* rows = new QVBoxLayout(block);
  rows->setContentsMargins(0, 10, 0, 10);
  rows->setSpacing(20);
  page->addWidget(block, 0, Qt::AlignHCenter | Qt::AlignTop);
  page->addStretch(1);

  planet_menu = new QComboBox(block);
  planet_menu->setFixedWidth(150);
  planet_menu->setAccessibleName(QStringLiteral("选择星球"));
  refresh_button = make_button<QPushButton>(QStringLiteral("刷新星球列表"), block);
  refresh_button->setMinimumWidth(50);
  rows->addLayout(row_of({make_label(QStringLiteral("选择星球: "), block), planet_menu, refresh_button}));
  connect(planet_menu, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Index -1 means that no entry is chosen; the name selected before then stays.
    if (index >= 0) _select_planet(planet_menu->itemText(index).toStdString());
  });
  connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_planet_options(true); });

  // The three time rows share a bordered box.
  auto* time_box = new QFrame(block);
  time_box->setObjectName(QStringLiteral("time_box"));
  time_box->setStyleSheet(QStringLiteral("QFrame#time_box { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                         "QFrame#time_box QLabel { background: transparent; border: none; }")
                              .arg(palette::gray(96).name(), palette::gray(88).name()));
  auto* time_rows = new QVBoxLayout(time_box);
  time_rows->setContentsMargins(10, 10, 10, 10);
  time_rows->setSpacing(10);
  const QString quick_label = QStringLiteral("快捷时间选择: 最近");
  days_entry = make_entry(60, quick_label, time_box);
  days_entry->setText(QStringLiteral("1"));
  apply_button = make_button<QPushButton>(QStringLiteral("应用"), time_box);
  apply_button->setFixedWidth(60);
  time_rows->addLayout(row_of(
      {make_label(quick_label, time_box), days_entry, make_label(QStringLiteral("天"), time_box), apply_button}));
  start_entry = make_entry(230, QStringLiteral("起始时间: "), time_box);
  start_entry->setPlaceholderText(QStringLiteral("起始时间 (YYYY-MM-DD HH:MM:SS)"));
  time_rows->addLayout(row_of({make_label(QStringLiteral("起始时间: "), time_box), start_entry}));
  end_entry = make_entry(230, QStringLiteral("结束时间: "), time_box);
  end_entry->setPlaceholderText(QStringLiteral("结束时间 (YYYY-MM-DD HH:MM:SS)"));
  time_rows->addLayout(row_of({make_label(QStringLiteral("结束时间: "), time_box), end_entry}));
  rows->addWidget(time_box);
  connect(apply_button, &QPushButton::clicked, this, &ExportFrame::_apply_quick_time);

  // All the radio buttons have `block` as their parent, and Qt makes such siblings exclude one
  // another by default. Separate groups let a merge mode and a topic type be checked at the same
  // time.
  auto* merge_group = new QButtonGroup(this);
  merge_column_radio = make_button<QRadioButton>(QStringLiteral("按专栏合并"), block);
  merge_month_radio = make_button<QRadioButton>(QStringLiteral("按月合并"), block);
  merge_day_radio = make_button<QRadioButton>(QStringLiteral("按天合并"), block);
  no_merge_radio = make_button<QRadioButton>(QStringLiteral("不合并"), block);
  for (QRadioButton* radio : {merge_column_radio, merge_month_radio, merge_day_radio, no_merge_radio})
    merge_group->addButton(radio);
  no_merge_radio->setChecked(true);
  rows->addLayout(row_of({merge_column_radio, merge_month_radio, merge_day_radio, no_merge_radio}));

  auto* type_group = new QButtonGroup(this);
  talk_radio = make_button<QRadioButton>(QStringLiteral("导出话题"), block);
  qa_radio = make_button<QRadioButton>(QStringLiteral("导出问答"), block);
  type_group->addButton(talk_radio);
  type_group->addButton(qa_radio);
  talk_radio->setChecked(true);
  rows->addLayout(row_of({talk_radio, qa_radio}));

  only_owner_box = make_button<QCheckBox>(QStringLiteral("仅导出星主帖子"), block);
  rows->addLayout(row_of({only_owner_box}));

  const Setting& setting = config().setting;
  export_comments_box = make_button<QCheckBox>(QStringLiteral("导出评论"), block);
  export_comments_box->setChecked(setting.export_comments);
  export_epub_box = make_button<QCheckBox>(QStringLiteral("EPUB"), block);
  export_epub_box->setChecked(setting.export_epub);
  paper_menu = new QComboBox(block);
  paper_menu->setAccessibleName(QStringLiteral("纸张大小"));
  // The second argument is the item's data, which _save_export_choices compares; the visible label
  // can change without touching the saved choice.
  paper_menu->addItem(QStringLiteral("US Letter"), QStringLiteral("letter"));
  paper_menu->addItem(QStringLiteral("A4"), QStringLiteral("a4"));
  // A stored value other than "a4" shows as US Letter.
  paper_menu->setCurrentIndex(setting.paper_size == "a4" ? 1 : 0);
  rows->addLayout(
      row_of({export_comments_box, export_epub_box, make_label(QStringLiteral("纸张大小: "), block), paper_menu}));
  // Connected after the stored values have been put in, so building the page does not trigger a
  // save.
  connect(export_comments_box, &QCheckBox::toggled, this, &ExportFrame::_save_export_choices);
  connect(export_epub_box, &QCheckBox::toggled, this, &ExportFrame::_save_export_choices);
  connect(paper_menu, &QComboBox::currentIndexChanged, this, &ExportFrame::_save_export_choices);

  export_button = make_button<QPushButton>(QStringLiteral("导出"), block);
  export_button->setFixedWidth(100);
  rows->addLayout(row_of({export_button}));
  connect(export_button, &QPushButton::clicked, this, &ExportFrame::_on_export);
}

void ExportFrame::_save_export_choices() {
  ExportOptions options;
  options.comments = export_comments_box->isChecked();
  options.epub = export_epub_box->isChecked();
  options.paper = paper_menu->currentData().toString() == QStringLiteral("a4") ? PaperSize::A4 : PaperSize::Letter;
  // Has to come before the copy of config() taken below, so that the file gets the new choices.
  // Saves share the kind "settings" and so run in the order they were asked for: after several
  // quick clicks the last choice is the one left in the file.
  options.store_in_settings();
  // The file is written from a copy, on a task of its own; the choices are in effect at once.
  _reads->run(
      "settings", [snapshot = config()] { save_setting(snapshot); }, [] {},
      [](const std::exception& error) {
        log_exception(get_logger("export"), spdlog::level::err, "保存设置失败", error);
      });
}

// Every refresh uses the kind "links", so a result that arrives after a newer request is dropped,
// and so is its failure. The log gets a failure either way; the box appears only when
// `report_failure` is true, as it is for the button.
void ExportFrame::_refresh_planet_options(bool report_failure) {
  _reads->read<std::vector<PlanetLink>>(
      "links", [] { return list_planet_links(); },
      [this](std::vector<PlanetLink> links) {
        // The choice is kept when the planet is still there.
        const std::string chosen = _selected_planet;
        // This replaces `_selected_planet` with the first planet, which is why the name was copied
        // beforehand. If the list was empty until now, the copy is the "no planet" text, which
        // normally matches no entry, and the first planet stays chosen.
        _apply_planet_options(std::move(links));
        if (int index = planet_menu->findText(QString::fromStdString(chosen), Qt::MatchExactly); index >= 0) {
          planet_menu->setCurrentIndex(index);
          _select_planet(chosen);
        }
      },
      [this, report_failure](const std::exception& error) {
        log_exception(get_logger("export"), spdlog::level::err, "读取星球列表失败", error);
        if (report_failure) alerts::showerror(window(), "错误", failure_message("读取星球列表失败", error));
      });
}

void ExportFrame::_apply_planet_options(std::vector<PlanetLink> links) {
  _links = std::move(links);
  // Clearing and refilling the menu would send index changes and select planets halfway through.
  // With the signals blocked, each branch below has to call _select_planet itself.
  QSignalBlocker quiet(planet_menu);
  planet_menu->clear();
  // Entries are added in the order of `_links`, so the menu and the list share their indexes.
  for (const PlanetLink& link : _links) planet_menu->addItem(QString::fromStdString(link.name));
  mark_unusable_links(planet_menu, _links);
  if (_links.empty()) {
    planet_menu->setPlaceholderText(QString::fromUtf8(kNoPlanet));
    // The placeholder is visible only while no entry is current.
    planet_menu->setCurrentIndex(-1);
    _select_planet(kNoPlanet);
  } else {
    planet_menu->setCurrentIndex(0);
    _select_planet(_links.front().name);
  }
}

void ExportFrame::_select_planet(const std::string& name) {
  _selected_planet = name;
}

// Looks the name up in the links last applied, not in the database. The first link of that name
// wins, and a name without a link gives 0.
std::int64_t ExportFrame::_group_id_of(const std::string& planet_name) const {
  for (const PlanetLink& link : _links)
    if (link.name == planet_name) return planet_group_id(link);
  return 0;
}

// Reads on the caller's thread, whereas an export asks for the columns inside its count step.
std::vector<std::string> ExportFrame::_list_current_columns() {
  return list_columns(_group_id_of(_selected_planet));
}

bool ExportFrame::_validate_date_format(const std::string& text) {
  return parse_beijing_time(text).has_value();
}

// Fills both time fields with a range that ends now. They are written after all the checks, so a
// refused number leaves the earlier times in place. With 7 days at 2024-03-10 12:00:00 the start
// becomes 2024-03-03 12:00:00.
void ExportFrame::_apply_quick_time() {
  std::int64_t days = 0;
  QDateTime end = QDateTime::currentDateTime().toTimeZone(CST());
  try {
    days = ensure_integer(days_entry->text().trimmed().toStdString(), false);
  } catch (const InvalidValueError&) {
    alerts::showerror(window(), "错误", "请输入有效的天数");
    return;
  }
  if (days <= 0) {
    alerts::showerror(window(), "错误", "天数必须是正整数");
    return;
  }
  // A start before the first year the calendar can show is no usable range.
  if (days > end.date().toJulianDay() - QDate(1, 1, 1).toJulianDay()) {
    alerts::showerror(window(), "错误", "请输入有效的天数");
    return;
  }
  QDateTime start = end.addDays(-days);
  end_entry->setText(QString::fromStdString(format_beijing_time(end)));
  start_entry->setText(QString::fromStdString(format_beijing_time(start)));
}

// With none of the three merge buttons checked the answer is NoMerge, the same choice the page
// starts with.
MergeOptions ExportFrame::_merge_mode() const {
  if (merge_column_radio->isChecked()) return MergeOptions::ByColumn;
  if (merge_month_radio->isChecked()) return MergeOptions::ByMonth;
  if (merge_day_radio->isChecked()) return MergeOptions::ByDay;
  return MergeOptions::NoMerge;
}

TopicType ExportFrame::_topic_type() const {
  return qa_radio->isChecked() ? TopicType::QA : TopicType::TALK;
}

// Counts what an export with these choices covers, for the question put to the user. For QA topics
// neither `only_owner` nor `mode` has an effect.
std::int64_t count_export_topics(std::int64_t group, bool only_owner, const QDateTime& start, const QDateTime& end,
                                 MergeOptions mode, TopicType type) {
  Json filter = create_time_filter(start, end);
  if (type == TopicType::QA) return count_qa("", group, filter);
  // A merge by column covers only topics that have a column, so the others must not be counted
  // either.
  if (mode == MergeOptions::ByColumn) filter["columns.name"] = Json{{"$exists", 1}};
  return count_talk("", group, only_owner, filter);
}

void ExportFrame::_on_export() {
  QWidget* master = window();
  // Comes before anything is stored, so a click during a running export leaves the page's export
  // fields as they are.
  if (_bulk->refuse_if_running()) return;
  auto start = parse_beijing_time(start_entry->text().trimmed().toStdString());
  auto end = parse_beijing_time(end_entry->text().trimmed().toStdString());
  // An empty field does not match the pattern and ends here too, so both ends of the range are
  // required.
  if (!start || !end) {
    alerts::showerror(master, "错误", kTimeFormatError);
    return;
  }
  _start_date = *start;
  _end_date = *end;
  // Equal times pass: a range of a single moment is allowed.
  if (_start_date > _end_date) {
    alerts::showerror(master, "错误", "起始时间不能晚于结束时间");
    return;
  }
  MergeOptions mode = _merge_mode();
  TopicType type = _topic_type();
  try {
    _group_id = _group_id_of(_selected_planet);
  } catch (const InvalidValueError& error) {
    alerts::showerror(master, "错误", error.what());
    return;
  }
  _only_owner = only_owner_box->isChecked();

  BulkExport::Steps steps;
  // Read on the bulk export's task: the columns first, which a merge by column needs, then the count.
  steps.count = [group = _group_id, only_owner = _only_owner, start = _start_date, end = _end_date, mode, type] {
    // An InvalidValueError thrown here carries the text that explains the refusal. The columns are
    // checked before the topic type, so a QA export by column from a planet without columns
    // reports the missing columns.
    if (mode == MergeOptions::ByColumn && list_columns(group).empty()) throw InvalidValueError("该星球不存在专栏");
    if (mode == MergeOptions::ByColumn && type != TopicType::TALK)
      throw InvalidValueError("只有话题类型帖子才存在专栏");
    return count_export_topics(group, only_owner, start, end, mode, type);
  };
  steps.confirm = [master](std::int64_t total) {
    // Any answer other than NO lets the export go on.
    return alerts::askyesno(master, "确认", "共有" + std::to_string(total) + "个帖子导出，确定吗？") != alerts::NO;
  };
  steps.request = ExportRequest{_start_date, _end_date, _group_id, _only_owner, 0, {}};
  steps.done_text = [](std::int64_t total) { return "导出完成, 总贴数" + std::to_string(total) + "个"; };
  steps.run = [mode, type](ExportJob& job, const fs::path& export_dir) {
    switch (mode) {
      case MergeOptions::ByColumn:
        // Takes no topic type, since the count step refuses a merge by column for anything but
        // TALK.
        job._export_by_column_merge(export_dir);
        break;
      case MergeOptions::ByMonth:
        job._export_by_month_merge(export_dir, type);
        break;
      case MergeOptions::ByDay:
        job._export_by_day_merge(export_dir, type);
        break;
      case MergeOptions::NoMerge:
        job._export_by_no_merge(export_dir, type);
        break;
    }
  };
  _bulk->start(std::move(steps));
}

}  // namespace tarnwick
