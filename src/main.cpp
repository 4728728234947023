#include <QApplication>

#include <cstring>
#include <iostream>

#include "shell/config.h"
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
      std::cout << "用法: tarnwick [--version | --help]\n"
                   "\n"
                << fixed.app_name
                << " 把你加入的星球保存为可搜索的本地存档, 并导出为 Markdown、Word 和 PDF。\n"
                   "不带参数启动时打开主窗口。\n"
                   "\n"
                   "  --version  显示版本号后退出\n"
                   "  --help     显示本说明后退出\n"
                   "\n"
                   "工作区默认在 ~/tarnwick, 设置保存在 ~/.tarnwick/setting.json。"
                << std::endl;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (answer_command_line(argc, argv)) return 0;
  QApplication app(argc, argv);
  // Lets the desktop match the window to the menu entry (and its icon) that started it.
  QGuiApplication::setDesktopFileName(QStringLiteral("io.tarnwick.Tarnwick"));
  tarnwick::install_termination_handlers();
  return tarnwick::run_application();
}
