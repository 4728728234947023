/*
 * Creates the Qt application first, since it must outlive everything run_application does.
 */
#include <QApplication>

#include "ui/entry.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tarnwick::install_termination_handlers();
  return tarnwick::run_application();
}
