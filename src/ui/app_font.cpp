/*
 * Registers two bundled fonts and makes the families that loaded the application font, the first
 * listed being preferred.
 */
#include "ui/app_font.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include "platform/files.h"
#include "shell/utils.h"

namespace tarnwick {

void register_application_fonts() {
  QStringList families;
  for (const char* file : {"SimSun.ttf", "DroidSansFallbackFull.ttf"}) {
    int id = QFontDatabase::addApplicationFont(QString::fromStdString(utf8_text(open_builtin_font(file))));
    if (id >= 0) families += QFontDatabase::applicationFontFamilies(id);
  }
  if (families.isEmpty()) return;
  // Starting from the current font keeps its size and weight.
  QFont font = QApplication::font();
  font.setFamilies(families);
  QApplication::setFont(font);
}

}  // namespace tarnwick
