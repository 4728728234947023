/*
 * Loads the bundled fonts and makes their families, in file order, the application font's.
 */
#include "ui/app_font.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include "shell/utils.h"

namespace tarnwick {

void register_application_fonts() {
  QStringList families;
  for (const char* file : {"SimSun.ttf", "DroidSansFallbackFull.ttf"}) {
    int id = QFontDatabase::addApplicationFont(QString::fromStdString(open_builtin_font(file).string()));
    // A failed load returns -1 and is skipped; if both fail, the current font stays.
    if (id >= 0) families += QFontDatabase::applicationFontFamilies(id);
  }
  if (families.isEmpty()) return;
  QFont font = QApplication::font();
  font.setFamilies(families);
  QApplication::setFont(font);
}

}  // namespace tarnwick
