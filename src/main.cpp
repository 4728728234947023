#include <QApplication>
#include <QLabel>

#include <iostream>

#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  try {
    tarnwick::init_config();
    tarnwick::setup_logging();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  QLabel window(QStringLiteral("Tarnwick"));
  window.setWindowTitle(QString::fromStdString(tarnwick::config().app_name));
  window.resize(800, 600);
  window.show();
  return app.exec();
}
