// Renders every window of the interface to PNG files, so a person can look at the whole interface without
// clicking through it. scripts/screenshots builds and runs it on the offscreen platform.
//
// Usage: ui_screenshots OUTPUT_DIR [NAME ...]   (no names: every window)
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screenshots.h"
#include "shell/config.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/app_font.h"
#include "ui/palette.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/loading_window.h"
#include "ui/widget/modal_window.h"
#include "ui_support.h"

namespace tarnwick {

namespace testing {

namespace {
// Shared by the main windows of one run and empty until the first of them is asked for, so
// pictures of message boxes alone start no database. main() resets it.
std::unique_ptr<TestDatabase> screenshot_database;
}  // namespace

// Can be called again at no cost: only the first call creates the database.
void ensure_screenshot_database() {
  if (!screenshot_database) screenshot_database = std::make_unique<TestDatabase>();
}

// The database comes first because the pages read from the archive. The caller owns the returned
// window; run() deletes it once its picture is saved.
QWidget* main_window_on(const char* page) {
  ensure_screenshot_database();
  auto* app = new App();
  app->move(100, 50);
  app->_select_frame_by_name(page);
  return app;
}

}  // namespace testing

namespace {

// Declared ahead because the constructor below needs it. The later unnamed namespace is the same
// one within this translation unit, so this is the function defined there.
std::vector<testing::Renderer>& registry();

}  // namespace

// Adds its renderers to the shared list and keeps nothing itself. It has to be constructed before
// run() asks for renderers(), which copies the list.
testing::ScreenshotSet::ScreenshotSet(std::vector<Renderer> more) {
  for (auto& r : more) registry().push_back(std::move(r));
}

namespace {

using testing::Renderer;

// Takes no parent: the application's main window stands alone, which is why its entries in the
// table ignore the widget they are given.
QWidget* main_window(const char* page) {
  return testing::main_window_on(page);
}

QWidget* message_box(QWidget* main, const char* title, const std::string& message, const char* icon,
                     const char* buttons, std::vector<std::string> custom = {}) {
  return new alerts::MessageBox(main, title, message, icon, buttons, std::move(custom));
}

// A static inside the function is built on first use, so a ScreenshotSet constructed during static
// initialization finds a ready vector whatever the order of the translation units.
std::vector<Renderer>& registry() {
  static std::vector<Renderer> all;
  return all;
}

const std::vector<Renderer>& shell_renderers() {
  static const std::vector<Renderer> all = {
      {"main_download", [](QWidget*) { return main_window("download"); }},
      {"main_search", [](QWidget*) { return main_window("search"); }},
      {"main_export", [](QWidget*) { return main_window("export"); }},
      {"main_setting", [](QWidget*) { return main_window("setting"); }},
      {"main_help", [](QWidget*) { return main_window("help"); }},
      {"messagebox_info", [](QWidget* m) { return message_box(m, "提示", "导出完成", alerts::INFO, alerts::OK); }},
      {"messagebox_success",
       [](QWidget* m) { return message_box(m, "成功", "设置已保存", alerts::SUCCESS, alerts::OK); }},
      {"messagebox_warning",
       [](QWidget* m) { return message_box(m, "警告", "请先选择一个星球", alerts::WARNING, alerts::OK); }},
      {"messagebox_error",
       [](QWidget* m) {
         return message_box(m, "错误", "数据库错误: 无法连接到 127.0.0.1:27018, 请重启电脑或关闭mongod进程后重试。",
                            alerts::ERROR, alerts::OK);
       }},
      {"messagebox_damaged_archive",
       [](QWidget* m) {
         return message_box(m, "数据库文件已损坏",
                            "数据库文件已损坏，无法打开。\n\n是否将损坏的文件原样保留在 "
                            "/home/user/tarnwick/data/mongo.损坏-2027-01-02，"
                            "并以空的存档启动？选 No 则退出，文件不动。",
                            alerts::QUESTION, alerts::YESNO);
       }},
      {"messagebox_okcancel",
       [](QWidget* m) { return message_box(m, "确认", "确定要删除这个星球吗？", alerts::QUESTION, alerts::OKCANCEL); }},
      {"messagebox_yesno",
       [](QWidget* m) { return message_box(m, "确认", "是否打开导出目录？", alerts::QUESTION, alerts::YESNO); }},
      {"messagebox_yesnocancel",
       [](QWidget* m) {
         return message_box(m, "确认", "采集正在进行中, 是否停止后退出？", alerts::QUESTION, alerts::YESNOCANCEL);
       }},
      {"messagebox_retrycancel",
       [](QWidget* m) { return message_box(m, "警告", "下载失败, 是否重试？", alerts::WARNING, alerts::RETRYCANCEL); }},
      {"messagebox_abortignore",
       [](QWidget* m) { return message_box(m, "警告", "文件被占用。", alerts::WARNING, alerts::ABORTRETRYIGNORE); }},
      {"messagebox_custom",
       [](QWidget* m) {
         return message_box(m, "更新", "发现新版本 1.8.0, 是否前往下载？", alerts::INFO, alerts::CUSTOM,
                            {"前往下载", "稍后提醒", "忽略"});
       }},
      {"messagebox_custom_no_buttons",
       [](QWidget* m) {
         return message_box(m, "提示", "没有按钮的消息框只能从标题栏关闭", alerts::INFO, alerts::CUSTOM);
       }},
      {"messagebox_long",
       [](QWidget* m) {
         // The sentence repeated six times has no line break of its own, so the box must cope with
         // a long paragraph as well as with the explicit break before the last line.
         std::string text;
         for (int i = 0; i < 6; ++i) text += "工作目录迁移失败: 目标目录不可写, 请检查权限后重试。";
         text += "\n详细信息见 log/app.log";
         return message_box(m, "错误", text, alerts::ERROR, alerts::OK);
       }},
      {"loading_window", [](QWidget* m) { return new LoadingWindow(m, "正在搜索, 请稍候..."); }},
      {"loading_window_progress",
       [](QWidget* m) {
         auto* w = new LoadingWindow(m, "正在迁移工作目录...");
         w->update_text("已复制 1234/5678 个文件");
         w->animate();
         w->animate();
         return w;
       }},
      {"modal_window", [](QWidget* m) { return new ModalWindow(m, "通知", "正在处理, 请不要关闭程序"); }},
      {"export_confirm", [](QWidget* m) { return new ExportConfirmDialog(m, 128); }},
      {"export_progress_locked",
       [](QWidget* m) {
         auto* w = new ExportProgressWindow(m, "/tmp");
         w->lock();
         w->set_progress(0);
         w->set_label("正在准备导出...");
         return w;
       }},
      {"export_progress_running",
       [](QWidget* m) {
         auto* w = new ExportProgressWindow(m, "/tmp");
         w->lock();
         // Progress is a fraction from 0 to 1, not a percentage; 0.42 fits the label, as 5 / 12 is
         // about 0.417.
         w->set_progress(0.42);
         w->set_label("正在导出 2024-03 (5/12)");
         return w;
       }},
      {"export_progress_done",
       [](QWidget* m) {
         // Not locked, unlike the two entries above: this is the state in which the user may close
         // the window.
         auto* w = new ExportProgressWindow(m, "/tmp");
         w->set_progress(1);
         w->set_label("导出完成, 共 128 个帖子");
         return w;
       }},
  };
  return all;
}

// Returns a fresh list with the windows of this program first and the registered ones after them,
// which is also the order of the pictures.
std::vector<Renderer> renderers() {
  std::vector<Renderer> all = shell_renderers();
  all.insert(all.end(), registry().begin(), registry().end());
  return all;
}

// The window's contents under a strip with its title, which the offscreen platform does not draw.
QImage with_title(QWidget* window) {
  // What the pages read from the archive arrives on background tasks: the picture shows it in place.
  testing::settle();
  QPixmap contents = window->grab();
  const int strip = 26;
  // The strip is added to the height: contents of 800 x 600 give an image of 800 x 626, with the
  // contents drawn from y = 26 down.
  QImage image(contents.width(), contents.height() + strip, QImage::Format_ARGB32);
  image.fill(palette::gray80);
  QPainter painter(&image);
  painter.setPen(Qt::black);
  painter.setFont(QApplication::font());
  painter.drawText(QRect(8, 0, contents.width() - 16, strip), Qt::AlignVCenter | Qt::AlignLeft, window->windowTitle());
  painter.drawPixmap(0, strip, contents);
  return image;
}

// Returns 0 when all the chosen pictures were written, 1 when the folder or a picture could not be
// written, and 2 for missing arguments or names that match no window. One failed picture does not
// stop the rest.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [NAME ...]\n", argv[0]);
    return 2;
  }
  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  // With only the folder given, argv + 2 equals argv + argc and the list is empty, which the loop
  // takes as every window.
  std::vector<std::string> wanted(argv + 2, argv + argc);

  // Stands in for the application's main window as parent of the dialogs. It is shown and its
  // events are handled before the first dialog is made, so they open over a visible window with a
  // real size and position.
  QWidget main;
  main.setWindowTitle("Tarnwick");
  main.setStyleSheet(QStringLiteral("background-color: %1;").arg(palette::gray95.name()));
  main.resize(800, 600);
  main.move(100, 50);
  main.show();
  QCoreApplication::processEvents();

  int written = 0, failed = 0;
  for (const Renderer& renderer : renderers()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), renderer.name) == wanted.end()) continue;
    QWidget* window = renderer.make(&main);
    QCoreApplication::processEvents();
    QString file = out.filePath(QString(renderer.name) + ".png");
    if (with_title(window).save(file)) {
      std::printf("%s\n", file.toLocal8Bit().constData());
      ++written;
    } else {
      std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
      ++failed;
    }
    delete window;
    // No event loop runs here, and processEvents() alone would leave deleteLater() requests
    // waiting. Sending them now clears what the window left behind before the next one is made.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Reached only when names were given and none matched; a wrong name beside a right one passes
  // without a message.
  if (written == 0 && failed == 0) {
    std::fprintf(stderr, "no window matches the names given\n");
    return 2;
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  // Must exist before fonts and widgets are used. It also removes the options Qt knows, such as
  // -platform, from argc and argv, so run() finds the output folder at argv[1].
  QApplication app(argc, argv);
  // A home and an application folder of the program's own, as the tests have: nothing touches the user's files.
  auto home = tarnwick::testing::make_temp_dir("home");
  // HOME and the application folder are both set before init_config(), so the configuration is set
  // up with the temporary places.
  setenv("HOME", home.c_str(), 1);
  tarnwick::set_application_dir(tarnwick::testing::make_app_dir());
  tarnwick::init_config();
  tarnwick::register_application_fonts();
  // The status is kept in a variable so that the database can be shut down before returning, while
  // the QApplication still exists, and not during static destruction.
  int status = tarnwick::run(argc, argv);
  // The pages' database server goes with the program.
  tarnwick::testing::screenshot_database.reset();
  return status;
}
