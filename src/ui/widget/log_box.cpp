#include "ui/widget/log_box.h"

#include <QScrollBar>
#include <QTextCursor>

namespace tarnwick {

CTkLogBox::CTkLogBox(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  // Without this every write would also be kept in the undo history, doubling the memory of a long log.
  setUndoRedoEnabled(false);
  setMaximumBlockCount(0);
}

void CTkLogBox::write(const QString& text) {
  // Read-only only refuses the user's typing; the program still inserts through a cursor.
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void CTkLogBox::clear() {
  QPlainTextEdit::clear();
}

}  // namespace tarnwick
