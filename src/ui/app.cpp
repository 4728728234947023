/*
 * Builds the main window behind a splash screen, then swaps five pages through one grid cell as
 * the sidebar buttons are clicked. A close request arrives in closeEvent, which either hides the
 * window in the tray or runs on_quit; on_quit can also be called directly. Quitting ends the
 * refresh run and the harvest, waits for the background tasks while events keep running, and only
 * then leaves the event loop. The _quitting flag links these paths: it makes quitting happen once,
 * suppresses the tray question and cancels a pending update check.
 */
#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/help_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui/palette.h"
#include "ui/refresh_tray.h"
#include "ui/updater.h"
#include "ui/widget/loading_window.h"

namespace tarnwick {

namespace {

// Without a primary screen a 1920 by 1080 rectangle stands in, so the size and centring arithmetic
// still works.
QRect screen_rect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
}

// The fixed order in which the pages are visited when one is selected.
constexpr std::array<const char*, 5> kVisitOrder = {"download", "search", "setting", "help", "export"};

}  // namespace

QString gray_css(int percent) {
  return palette::gray(percent).name();
}

BaseApp::BaseApp(QWidget* parent) : QWidget(parent) {
  // Style and palette belong to the whole application, so only the first root window sets them;
  // later ones leave them untouched.
  static bool light_applied = false;
  if (!light_applied) {
    light_applied = true;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
  }
}

// Half of the space left over goes on each side: 800 by 600 on a 1920 by 1080 screen lands at x
// 560, y 240.
void BaseApp::_center_window(int width, int height) {
  QRect s = screen_rect();
  int x = (s.width() - width) / 2;
  int y = (s.height() - height) / 2;
  setGeometry(x, y, width, height);
}

HiddenApp::HiddenApp() {
  _center_window(800, 600);
  hide();
}

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  auto* layout = new QVBoxLayout(this);
  label = new QLabel(QStringLiteral("正在启动..."), this);
  label->setAlignment(Qt::AlignCenter);
  progress_bar = new QProgressBar(this);
  // A thousand steps let the integer bar show fractions finely: 0.25 becomes 250.
  progress_bar->setRange(0, 1000);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_bar->setFixedSize(300, 20);
  layout->addStretch();
  layout->addWidget(label);
  layout->addWidget(progress_bar, 0, Qt::AlignHCenter);
  layout->addStretch();
  _center_window();
}

// Values outside 0 to 1 are clamped, so 1.2 fills the bar and a negative fraction empties it.
void SplashScreen::update_progress(double fraction) {
  progress_bar->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
}

void SplashScreen::_center_window() {
  QRect s = screen_rect();
  setGeometry((s.width() - 400) / 2, (s.height() - 150) / 2, 400, 150);
}

App::App(Spider::SessionFactory browser_factory) {
  // A new main window (a test builds several in one process) starts with its tasks free to run.
  reset_tasks_stopping();
  hide();
  _splash = new SplashScreen(nullptr);
  _splash->show();
  // Building the pages blocks the event loop, so the splash gets its first chance to paint here.
  QApplication::processEvents();

  _center_window(800, 600);
  setWindowTitle(QString::fromStdString(config().app_name));
  setMinimumSize(800, 600);
  // Minimum and maximum width are both 800, so only the height can change. The maximum height
  // never drops below the minimum of 600, even on a smaller screen.
  setMaximumSize(800, std::max(600, screen_rect().height()));
  const char* icon_name = this_system() == OperatingSystem::MacOS ? "logo.icns" : "logo.jpg";
  QIcon icon(QString::fromStdString(utf8_text(builtin_image_path(icon_name))));
  QApplication::setWindowIcon(icon);
  setWindowIcon(icon);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  // Row 0 and column 1 take all the stretch, which gives the page everything to the right of the
  // fixed-width sidebar.
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(1, 1);

  _build_sidebar();
  _advance_splash(0.1);
  download_frame = new DownloadFrame(this, std::move(browser_factory));
  _advance_splash(0.2);
  search_frame = new SearchFrame(this);
  _advance_splash(0.3);
  setting_frame = new SettingFrame(this);
  // The workspace cannot move while the harvester's browser works in it.
  setting_frame->set_browser_running_check([this] { return download_frame->browser_open(); });
  _advance_splash(0.4);
  help_frame = new HelpFrame(this);
  _advance_splash(0.6);
  export_frame = new ExportFrame(this);
  _advance_splash(0.7);
  // Showing a parent also shows its children unless they were hidden explicitly; without this all
  // five pages would appear together with the window.
  for (QWidget* page :
       std::initializer_list<QWidget*>{download_frame, search_frame, setting_frame, help_frame, export_frame})
    page->hide();
  _advance_splash(1.0);

  delete _splash;
  // Cleared because _advance_splash and the destructor both look at this pointer.
  _splash = nullptr;
  QApplication::processEvents();
  show();
  _select_frame_by_name("download");
  scheduler = new RefreshScheduler(this);
  // The user's harvest goes first: a refresh run of this application ends for it.
  download_frame->before_user_harvest = [this] { scheduler->stop_run(); };
  _start_update_check();
}

// The constructor has already shown the window, so this hides it again; without a tray it stays
// visible and reachable.
void App::start_in_tray() {
  if (scheduler->tray_available()) hide();
}

bool App::_keep_in_tray() {
  if (!scheduler || !scheduler->tray_available() || !scheduler->any_scheduled()) return false;
  Setting& s = config().setting;
  // An unset choice is the only state that asks; a stored yes or no is returned directly.
  if (!s.close_to_tray) {
    auto answer =
        alerts::askyesno(this, "提示",
                         "关闭窗口后继续在后台更新?\n\n选“是”, 程序留在托盘中按计划更新星球 (托盘菜单中可以退出); "
                         "选“否”, 程序退出。此选择会被记住。");
    // Closing the box from its title bar gives no answer, which counts as No and is remembered
    // like one.
    s.close_to_tray = answer && *answer == alerts::YES;
    // If saving fails, the choice still holds in memory for this run, and closing goes on.
    try {
      save_setting();
    } catch (const std::exception& e) {
      log_exception(get_logger("app"), spdlog::level::warn, "保存设置失败", e);
    }
  }
  return *s.close_to_tray;
}

App::~App() {
  delete _splash;
}

void App::_advance_splash(double fraction) {
  if (!_splash) return;
  _splash->update_progress(fraction);
  // repaint draws the new value immediately instead of waiting for the event loop, which is not
  // running during construction.
  _splash->repaint();
  QApplication::processEvents();
}

QPushButton* App::_make_entry(const QString& text, const std::string& name, int row) {
  auto* button = new QPushButton(text, sidebar_frame);
  button->setObjectName(QString::fromStdString(name));
  button->setFixedHeight(40);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // The cast is unchecked: sidebar_frame must already have its grid layout, so _build_sidebar
  // creates that before the first entry.
  static_cast<QGridLayout*>(sidebar_frame->layout())->addWidget(button, row, 0);
  // The name is captured by copy because the reference parameter is gone by the time the button is
  // clicked.
  connect(button, &QPushButton::clicked, this, [this, name] { _select_frame_by_name(name); });
  return button;
}

void App::_build_sidebar() {
  sidebar_frame = new QFrame(this);
  sidebar_frame->setObjectName(QStringLiteral("sidebar"));
  // The last rule matches the dynamic property "selected", which _select_frame_by_name sets on
  // each button.
  sidebar_frame->setStyleSheet(QStringLiteral("QFrame#sidebar { background: %1; border: none; }"
                                              "QFrame#sidebar QPushButton { border: none; border-radius: 0;"
                                              " color: %2; background: transparent; margin: 0 10px; }"
                                              "QFrame#sidebar QPushButton[selected=\"true\"] { background: %3; }")
                                   .arg(gray_css(80), gray_css(10), gray_css(75)));
  sidebar_frame->setFixedWidth(160);
  auto* layout = new QGridLayout(sidebar_frame);
  layout->setContentsMargins(0, 20, 0, 20);
  layout->setVerticalSpacing(10);
  auto* heading = new QLabel(QString::fromStdString(config().app_name), sidebar_frame);
  QFont f = heading->font();
  f.setBold(true);
  f.setPixelSize(15);
  heading->setFont(f);
  heading->setStyleSheet(QStringLiteral("color: %1;").arg(gray_css(30)));
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading, 0, 0);
  download_btn = _make_entry(QStringLiteral("下载"), "download", 1);
  search_btn = _make_entry(QStringLiteral("搜索"), "search", 2);
  export_btn = _make_entry(QStringLiteral("导出"), "export", 3);
  setting_btn = _make_entry(QStringLiteral("设置"), "setting", 4);
  help_btn = _make_entry(QStringLiteral("帮助"), "help", 5);
  // The empty row 6 absorbs the spare height, keeping the heading and the buttons in rows 0 to 5
  // together at the top.
  layout->setRowStretch(6, 1);
  static_cast<QGridLayout*>(this->layout())->addWidget(sidebar_frame, 0, 0);
}

// Every page is visited so that the previous one is hidden and its button reset. A name outside
// kVisitOrder therefore leaves no page shown.
void App::_select_frame_by_name(const std::string& name) {
  auto* grid = static_cast<QGridLayout*>(layout());
  for (const char* page_name : kVisitOrder) {
    QPushButton* button = nullptr;
    QWidget* page = nullptr;
    std::string n = page_name;
    if (n == "download") button = download_btn, page = download_frame;
    if (n == "search") button = search_btn, page = search_frame;
    if (n == "setting") button = setting_btn, page = setting_frame;
    if (n == "help") button = help_btn, page = help_frame;
    if (n == "export") button = export_btn, page = export_frame;
    bool selected = n == name;
    button->setProperty("selected", selected);
    // Changing a property does not re-evaluate stylesheet selectors; unpolishing and polishing
    // again makes the highlight follow it.
    button->style()->unpolish(button);
    button->style()->polish(button);
    if (selected) {
      grid->addWidget(page, 0, 1);
      page->show();
    } else {
      grid->removeWidget(page);
      page->hide();
    }
  }
}

// isVisible also depends on the parent, so the result is empty while the main window is hidden,
// for example in the tray.
std::string App::current_frame() const {
  std::pair<const char*, QWidget*> pages[] = {{"download", download_frame},
                                              {"search", search_frame},
                                              {"setting", setting_frame},
                                              {"help", help_frame},
                                              {"export", export_frame}};
  for (auto [name, page] : pages)
    if (page && page->isVisible()) return name;
  return "";
}

void App::on_quit() {
  // Waiting for tasks processes events, so a second quit request can arrive in the middle of the
  // first; it returns here.
  if (_quitting) return;
  _quitting = true;
  if (scheduler) scheduler->stop_run();
  download_frame->stop_harvest_for_quit();
  _stop_background_work();
  hide();
  QApplication::quit();
}

void App::_stop_background_work() {
  // This only requests the stop. If nothing is still running afterwards, no busy window is opened.
  stop_all_tasks();
  if (all_tasks_finished()) return;
  // Every task reads its stop flag between units of work, so this takes a moment; a workspace move is the one
  // piece of work that runs to its end, because stopping it half-way would split the archive.
  const char* text = setting_frame && setting_frame->migrating() ? "正在完成工作目录迁移，完成后程序将退出，请稍候..."
                                                                 : "正在停止后台任务，请稍候...";
  get_logger("app")->info("退出前等待后台任务结束: {}", unfinished_task_names());
  // Events run during the wait and could destroy the busy window; the QPointer then turns null and
  // the final close is skipped.
  QPointer<LoadingWindow> busy = new LoadingWindow(this, text);
  while (!all_tasks_finished()) {
    // Events go on, so the busy window turns and a call a task hands the window thread is served.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    // processEvents returns early when nothing is pending, so the pause keeps this loop from
    // occupying a processor core.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (busy) busy->close();
  get_logger("app")->info("后台任务已全部结束");
}

void App::closeEvent(QCloseEvent* event) {
  // _quitting is tested first, so a close event during shutdown never opens the tray question.
  if (!_quitting && _keep_in_tray()) {
    event->ignore();
    hide();
    get_logger("app")->info("主窗口已关闭, 程序在托盘中继续按计划更新");
    return;
  }
  event->accept();
  on_quit();
}

void App::_start_update_check() {
  // One check per run, a little after the window appears, on a task of its own so that a slow or absent
  // service never holds the window up.
  QTimer::singleShot(config().general_sleep_second * 1000, this, [this] {
    // Quitting may have begun while the timer was pending; a task started now would miss the stop
    // request already sent to the others.
    if (_quitting) return;
    _update_check =
        std::make_unique<BackgroundTask<>>("update_check", [updater = Updater(this)](BackgroundTask<>& task) mutable {
          // The check receives the task's stop flag as a callback, so it can notice a quit while
          // it is under way.
          updater.check_update([&task] { return task.stop_requested(); });
        });
  });
}

}  // namespace tarnwick
