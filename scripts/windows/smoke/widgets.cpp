/*
 * Shows a label for half a second, then quits with the loop's result.
 */
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("你好，Windows"));
  label.show();
  QTimer::singleShot(500, &app, &QApplication::quit);
  return app.exec();
}
