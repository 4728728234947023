// A read-only text box of log lines that follows the end as lines arrive.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace tarnwick {

// A text box that shows log lines: the user can read, select and copy them but not edit them. It keeps every
// line written until it is cleared, and follows the end as lines arrive.
class CTkLogBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit CTkLogBox(QWidget* parent = nullptr);

  // Appends the text at the end and scrolls so that the end is visible.
  void write(const QString& text);
  // Deletes everything.
  void clear();
};

}  // namespace tarnwick
