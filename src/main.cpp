#include <QApplication>
#include <QCoreApplication>

#include <cstring>
#include <iostream>
#include <optional>

#include "platform/processes.h"
#include "platform/system.h"
#include "refresh/refresh_command.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "ui/entry.h"

namespace {

// The two questions a terminal may ask; they are answered before anything of the application (window,
// display, settings, database) is touched. Every other argument is left to Qt.
bool answer_command_line(int argc, char** argv) {
  const tarnwick::Config fixed;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << fixed.app_name << " " << fixed.app_version << std::endl;
      return true;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "用法: tarnwick [--version | --help | --list | --refresh [星球名称…]]\n"
                   "\n"
                << fixed.app_name
                << " 把你加入的星球保存为可搜索的本地存档, 并导出为 Markdown、Word 和 PDF。\n"
                   "不带参数启动时打开主窗口。\n"
                   "\n"
                   "  --version  显示版本号后退出\n"
                   "  --help     显示本说明后退出\n"
                   "  --list     列出星球及其存档范围、自动更新和上次更新\n"
                   "  --tray     启动时不显示窗口, 留在托盘中 (登录系统时启动使用)\n"
                   "  --refresh [星球名称…]\n"
                   "             不打开窗口, 更新到期的星球 (或指定的星球), 每个星球输出一行;\n"
                   "             全部成功时退出状态为 0, 需要重新登录时为 3, 其他失败时为 1\n"
                   "\n"
                   "工作区默认在 ~/tarnwick, 设置保存在 ~/.tarnwick/setting.json。"
                << std::endl;
      return true;
    }
  }
  return false;
}

// --refresh [NAME…] and --list run without a window (for cron and timers); nothing else is parsed after them.
// The planet names are taken from Qt's arguments, which are the command line as typed on every system (a C
// argument list on Windows holds the local code page's bytes).
std::optional<tarnwick::RefreshCommand> refresh_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  tarnwick::RefreshCommand command;
  if (std::strcmp(argv[1], "--list") == 0) {
    command.list = true;
    return command;
  }
  if (std::strcmp(argv[1], "--refresh") != 0) return std::nullopt;
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::use_utf8_console();
  tarnwick::prepare_qt_for_this_system();
  if (answer_command_line(argc, argv)) return 0;
  if (auto command = refresh_command(argc, argv)) {
    QCoreApplication app(argc, argv);
    if (!command->list)
      for (const QString& name : QCoreApplication::arguments().mid(2)) command->names.push_back(name.toStdString());
    return tarnwick::run_refresh_command(*command);
  }
  // Windows draws text through DirectWrite, which draws colour emoji (its GDI engine draws them in one colour,
  // and under Wine loading some faces with it crashes); a platform named by the user or a test stays as it is.
  if (tarnwick::this_system() == tarnwick::OperatingSystem::Windows && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "windows:fontengine=directwrite");
  QApplication app(argc, argv);
  // Lets the desktop match the window to the menu entry (and its icon) that started it.
  QGuiApplication::setDesktopFileName(QStringLiteral("io.tarnwick.Tarnwick"));
  tarnwick::install_termination_handlers();
  tarnwick::StartupHooks hooks;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--tray") == 0) hooks.start_in_tray = true;
  return tarnwick::run_application(hooks);
}
