/*
 * Builds the settings page from the shared configuration, writes edited values back on save, and
 * moves the workspace directory in the background. The widgets are filled once, when the page is
 * built; saving reads them back one after the other, updates the autostart entry and then writes
 * the file. A move starts on the window's side, runs in a background task that touches no widget,
 * and reports through that task's queue, which the page polls until a closing message arrives. One
 * flag spans the time from the start of a move to its closing message and keeps a second move from
 * starting.
 */
#include "ui/frame/setting_frame.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

#include "platform/files.h"
#include "refresh/autostart.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/entry.h"
#include "ui/failure_text.h"
#include "ui/palette.h"

namespace tarnwick {

namespace {

constexpr int kSideMargin = 20;

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("setting_frame");
}

QString text_of(const std::string& s) {
  return QString::fromStdString(s);
}

// The opposite direction of the overload above: the entry's current text as UTF-8, with any blanks
// the user typed.
std::string text_of(const QLineEdit* entry) {
  return entry->text().toStdString();
}

// Goes through UTF-8 because fromStdString expects it; the path's own narrow string may use
// another encoding on Windows.
QString path_text(const fs::path& path) {
  return QString::fromStdString(utf8_text(path));
}

// A whole number of an entry that must fit the setting's field.
int entry_integer(const QLineEdit* entry, bool allow_empty_as_zero) {
  std::int64_t n = ensure_integer(text_of(entry), allow_empty_as_zero);
  // The value is held in 64 bits, so 3000000000 reaches this test whole and is refused as above
  // 2147483647. Without the test the cast below would store an unrelated number.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    throw InvalidValueError("输入值不是有效的整数");
  return static_cast<int>(n);
}

// Appends a full-width band to the column and returns it with an empty horizontal layout for the
// caller to fill. The column must already have its own layout, since the row is added through it.
QFrame* new_row(QWidget* column) {
  auto* row = new QFrame(column);
  // The row paints the palette's Window colour only with this switched on.
  row->setAutoFillBackground(true);
  QPalette p = row->palette();
  p.setColor(QPalette::Window, palette::gray95);
  row->setPalette(p);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
  layout->setSpacing(10);
  column->layout()->addWidget(row);
  return row;
}

// Adds a row with a label and a fixed-width entry, and returns the entry, which the row owns. The
// caller sets the value; the placeholder shows only while the entry is empty.
QLineEdit* entry_row(QWidget* column, const char* label, const char* placeholder, int width) {
  QFrame* row = new_row(column);
  auto* text = new QLabel(QString::fromUtf8(label), row);
  auto* entry = new QLineEdit(row);
  entry->setPlaceholderText(QString::fromUtf8(placeholder));
  entry->setFixedWidth(width);
  QString name = text->text();
  // The accessible name is the label without its closing colon: "下载间隔时间(秒):" becomes "下载间隔时间(秒)".
  // Only one ASCII colon at the very end is cut.
  if (name.endsWith(QLatin1Char(':'))) name.chop(1);
  entry->setAccessibleName(name);
  text->setBuddy(entry);
  row->layout()->addWidget(text);
  row->layout()->addWidget(entry);
  // The cast holds because new_row gives each row a QHBoxLayout; the plain QLayout has no
  // addStretch. The stretch takes the spare width, so label and entry stay at the left.
  static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
  return entry;
}

QCheckBox* check_row(QWidget* column, const char* label, bool checked) {
  QFrame* row = new_row(column);
  auto* check = new QCheckBox(QString::fromUtf8(label), row);
  check->setChecked(checked);
  check->setAccessibleName(check->text());
  row->layout()->addWidget(check);
  static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
  return check;
}

// Only creates the button; the caller must still add it to the row's layout.
QPushButton* button(QWidget* parent, const char* label, int width) {
  auto* b = new QPushButton(QString::fromUtf8(label), parent);
  b->setFixedWidth(width);
  b->setAccessibleName(b->text());
  return b;
}

// Joins with the bare comma that _on_save splits at, so ".pdf" and ".docx" show as ".pdf,.docx"
// and are read back as the same two pieces.
QString join_file_types(const std::vector<std::string>& types) {
  QStringList parts;
  for (const auto& t : types) parts << text_of(t);
  return parts.join(QLatin1Char(','));
}

}  // namespace

SettingFrame::SettingFrame(QWidget* master) : PageFrame(master) {
  // The native dialog is only the default: set_directory_chooser can replace it. Any replacement
  // must also answer a cancel with an empty string, which _choose_workspace tests for.
  _choose_directory = [](QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start);
  };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the column follow the width of the scroll area, so the rows' backgrounds reach across the
  // page.
  scroll->setWidgetResizable(true);
  auto* column = new QWidget(scroll);
  column->setAutoFillBackground(true);
  QPalette p = column->palette();
  p.setColor(QPalette::Window, palette::gray95);
  column->setPalette(p);
  // The column's layout has to exist before _build runs, because new_row adds each row through
  // column->layout().
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, kSideMargin, 0, kSideMargin);
  rows->setSpacing(12);
  _build(column);
  // Added after the rows, so the spare height collects below the last one instead of spreading
  // between them.
  rows->addStretch(1);
  scroll->setWidget(column);
  outer->addWidget(scroll);
}

SettingFrame::~SettingFrame() {
  // The move finishes, bookkeeping included, before the page goes: stopping it half-way would split the archive.
  if (_move) _move->join();
}

// Creates the rows from top to bottom; the order of the calls is the order on the page. The fields
// show the shared settings as they are at this moment and are not refreshed later by this class.
void SettingFrame::_build(QWidget* column) {
  const Setting& s = config().setting;

  QFrame* workspace_row = new_row(column);
  workspace_button = button(workspace_row, "选择数据目录", 80);
  workspace_label = new QLabel(path_text(s.workspace), workspace_row);
  workspace_label->setMinimumWidth(200);
  workspace_label->setMinimumHeight(28);
  workspace_label->setContentsMargins(8, 0, 8, 0);
  workspace_label->setStyleSheet(QStringLiteral("background: white; border-radius: 6px;"));
  workspace_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The path is what a screen reader must read: the label keeps its text as its name.
  workspace_label->setAccessibleDescription(QStringLiteral("数据目录"));
  workspace_row->layout()->addWidget(workspace_button);
  workspace_row->layout()->addWidget(workspace_label);
  static_cast<QHBoxLayout*>(workspace_row->layout())->addStretch(1);
  connect(workspace_button, &QPushButton::clicked, this, &SettingFrame::_choose_workspace);

  auto* divider = new QFrame(column);
  divider->setFixedHeight(2);
  divider->setAutoFillBackground(true);
  QPalette dp = divider->palette();
  dp.setColor(QPalette::Window, palette::gray90);
  divider->setPalette(dp);
  column->layout()->addWidget(divider);

  text_font_size_entry = entry_row(column, "帖子显示字体大小:", "输入整数", 100);
  text_font_size_entry->setText(QString::number(s.text_font_size));
  time_login_wait_entry = entry_row(column, "等待登录时间(秒):", "输入整数", 100);
  time_login_wait_entry->setText(QString::number(s.time_login_wait));
  allow_download_duplicates_check = check_row(column, "允许重复下载相同名称的文件", s.allow_download_duplicates);
  skip_download_files_check = check_row(column, "跳过下载帖子的附件", s.skip_download_files);
  skip_download_images_check = check_row(column, "跳过下载帖子的图片", s.skip_download_images);
  skip_download_images_in_comments_check =
      check_row(column, "跳过下载帖子评论中的图片", s.skip_download_images_in_comments);
  sift_file_types_entry = entry_row(column, "只下载指定文件类型:", "输入文件扩展名,例如.pdf,.docx", 200);
  sift_file_types_entry->setText(join_file_types(s.sift_file_types));
  allow_automatic_download_check = check_row(column, "打开星球后自动下载", s.allow_automatic_download);
  time_wait_scratch_entry = entry_row(column, "下载间隔时间(秒):", "输入整数", 100);
  time_wait_scratch_entry->setText(QString::number(s.time_wait_scratch));
  // The hint's rule, a multiple of 20 or 0, is not enforced while typing; _on_save checks it.
  stop_after_duplicate_count_entry = entry_row(column, "累计重复下载N条后停止:", "输入20的倍数,0表示不启用", 200);
  stop_after_duplicate_count_entry->setText(QString::number(s.stop_after_duplicate_count));
  enable_automatic_refresh_latest_check = check_row(column, "启用自动抓新", s.enable_automatic_refresh_latest);
  threshold_automatic_refresh_latest_entry = entry_row(column, "自动抓新前N条:", "输入整数", 100);
  threshold_automatic_refresh_latest_entry->setText(QString::number(s.threshold_automatic_refresh_latest));
  // Shows the stored setting, not what the system's autostart holds at the moment.
  start_at_login_check = check_row(column, "登录系统时启动", s.start_at_login);

  QFrame* buttons = new_row(column);
  save_button = button(buttons, "保存设置", 120);
  help_button = button(buttons, "打开设置帮助", 120);
  buttons->layout()->addWidget(save_button);
  buttons->layout()->addWidget(help_button);
  static_cast<QHBoxLayout*>(buttons->layout())->addStretch(1);
  connect(save_button, &QPushButton::clicked, this, &SettingFrame::_on_save);
  connect(help_button, &QPushButton::clicked, this, &SettingFrame::_open_setting_help);
}

void SettingFrame::_on_save() {
  // Each field goes into the shared settings as soon as it is read, so a later bad entry leaves the earlier
  // ones in effect (the harvester already works with them) while the file stays as it was.
  Setting& s = config().setting;
  try {
    s.workspace = utf8_path(workspace_label->text().toStdString());
    // The true flag asks for an empty entry to count as zero. The interval and the automatic
    // refresh threshold further down pass false instead.
    s.text_font_size = entry_integer(text_font_size_entry, true);
    s.time_login_wait = entry_integer(time_login_wait_entry, true);
    s.allow_download_duplicates = allow_download_duplicates_check->isChecked();
    s.skip_download_files = skip_download_files_check->isChecked();
    s.skip_download_images = skip_download_images_check->isChecked();
    s.skip_download_images_in_comments = skip_download_images_in_comments_check->isChecked();

    // Held in a local until both tests pass, so a refused number never reaches the shared
    // settings. 40 and 0 pass; 30 leaves a remainder of 10 and is refused, and -20 already fails
    // the first test.
    int duplicates = entry_integer(stop_after_duplicate_count_entry, true);
    if (duplicates < 0) throw InvalidValueError("累计重复下载条数必须大于等于0");
    if (duplicates % 20 != 0) throw InvalidValueError("累计重复下载条数必须是20的整数倍");
    s.stop_after_duplicate_count = duplicates;

    // Split as typed: the pieces keep their blanks, and an empty piece stays in the list.
    QString types = sift_file_types_entry->text().trimmed();
    s.sift_file_types.clear();
    // Splitting an empty text would yield one empty piece, so a blank entry skips the loop and
    // leaves the list empty.
    if (!types.isEmpty())
      for (const QString& piece : types.split(QLatin1Char(',')))
        s.sift_file_types.push_back(piece.toLower().toStdString());

    s.allow_automatic_download = allow_automatic_download_check->isChecked();
    int interval = entry_integer(time_wait_scratch_entry, false);
    if (interval < 0) throw InvalidValueError("间隔时间必须大于等于0");
    s.time_wait_scratch = interval;
    s.enable_automatic_refresh_latest = enable_automatic_refresh_latest_check->isChecked();
    s.threshold_automatic_refresh_latest = entry_integer(threshold_automatic_refresh_latest_entry, false);
    // The entry follows the box: written when it is ticked, removed when it is not.
    s.start_at_login = start_at_login_check->isChecked();
    // Comes before the file is written: an exception here skips save_setting. The path is that of
    // the running executable.
    apply_autostart(s.start_at_login, utf8_path(QCoreApplication::applicationFilePath().toStdString()));

    save_setting();
  } catch (const InvalidValueError& e) {
    // Wrong input is for the user to correct, so it is shown but not logged, unlike the failures
    // handled below.
    alerts::showerror(window(), "错误", std::string("输入类型错误: ") + e.what());
    return;
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "保存设置失败", e);
    alerts::showerror(window(), "错误", failure_message("保存设置失败", e));
    return;
  }
  alerts::showsuccess(window(), "提示", "所有设置已保存");
}

void SettingFrame::_open_setting_help() {
  QDesktopServices::openUrl(QUrl(text_of(config().setting_help_page)));
}

// Each early return leaves without a move. The checks run from the cheapest to the final browser
// test, and nothing is started before all have passed.
void SettingFrame::_choose_workspace() {
  // Ignores clicks while a move runs; the flag falls when _poll_task_queue takes the closing
  // message.
  if (_migrating) return;
  QString chosen = _choose_directory(window(), QStringLiteral("选择工作目录"), path_text(config().setting.workspace));
  if (chosen.isEmpty()) return;
  if (chosen == workspace_label->text()) {
    alerts::showerror(window(), "错误", "工作目录未更改，不进行任何操作");
    return;
  }
  // The label keeps the choice whatever follows, so a later save stores it even without a move.
  workspace_label->setText(chosen);
  auto answer = alerts::askokcancel(window(), "注意",
                                    "软件自带的浏览器是否处于关闭状态？若未关闭，可通过“下载”界面中的“退出下载”关闭，"
                                    "否则可能会导致工作目录无法修改。");
  if (answer == alerts::CANCEL) return;
  // The browser keeps its profile open below the workspace: moving it under a running browser would split it.
  if (_browser_running && _browser_running()) {
    alerts::showerror(window(), "错误",
                      "软件自带的浏览器正在运行，请先在“下载”界面中点击“退出下载”关闭浏览器，再修改工作目录。");
    return;
  }

  _migrating = true;
  loading_window = new LoadingWindow(window(), "正在处理，请稍候...");
  _move.reset();  // the previous move has ended: its last message was taken
  // The destination and the options are copied into the task, so the worker does not read the
  // page's members while the window thread may change them.
  _move = std::make_unique<BackgroundTask<Task>>(
      "workspace_move", [destination = chosen.toStdString(), options = _move_options](BackgroundTask<Task>& task) {
        _async_migrate_workspace(task, destination, options);
      });
  // The callback's answer tells the poller whether to go on; it turns false at the closing
  // message.
  _poll.start([this] { return _poll_task_queue(); });
}

// Runs in the background task and is static, so it has no access to the page and speaks to it only
// through the queue. Any kind other than "progress" closes the exchange, so nothing may be put
// after one.
void SettingFrame::_async_migrate_workspace(BackgroundTask<Task>& task, const std::string& destination,
                                            const WorkspaceMoveOptions& options) {
  auto put = [&task](const char* kind, const std::string& text) { task.put({kind, text}); };
  // The bookkeeping belongs to the move, not to the window: the move writes the settings itself, so it is done
  // even when the window closes meanwhile, and the next start opens the archive at its new place.
  try {
    migrate_workspace(
        utf8_path(destination), [&put](const std::string& text) { put("progress", text); }, options);
  } catch (const WorkspaceSettingsError& e) {
    // The archive is at the new place already; only the file failed, and "保存设置" can write it again.
    put("save_error", failure_message("保存设置失败", e));
    return;
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "工作目录迁移失败", e);
    // Sends the bare reason, because _poll_task_queue puts "操作失败: " in front of it; a "save_error"
    // text is shown as it stands.
    put("error", failure_text(e));
    return;
  }
  // The running program now holds the new workspace, so a second start there sees it.
  if (!relock_workspace()) logger()->warn("新工作目录的程序锁被另一个运行中的程序持有");
  // Reached even if the lock at the new place is held elsewhere: that is only logged, and the move
  // still counts as a success.
  logger()->info("工作目录已迁移到 {}", destination);
  put("success", "");
}

// The QPointer turns null when the window is destroyed by someone else, so a late or repeated call
// does nothing.
void SettingFrame::_close_loading_window() {
  if (loading_window) loading_window->close();
  loading_window = nullptr;
}

// Takes all waiting messages in one call, so several progress texts between two polls end with the
// newest shown. An empty queue answers true to keep polling; the first closing message answers
// false.
bool SettingFrame::_poll_task_queue() {
  while (auto task = _move->get_nowait()) {
    const auto& [kind, text] = *task;
    if (kind == "progress") {
      if (loading_window) loading_window->update_text(text);
      continue;
    }
    // The flag and the loading window are settled before the message box opens, so the page is no
    // longer marked as moving while the user reads it.
    _migrating = false;
    _close_loading_window();
    if (kind == "success")
      alerts::showsuccess(window(), "提示", "操作成功，请重启软件");
    else if (kind == "save_error")
      alerts::showerror(window(), "错误", text);
    else
      alerts::showerror(window(), "错误", "操作失败: " + text);
    return false;
  }
  return true;
}

}  // namespace tarnwick
