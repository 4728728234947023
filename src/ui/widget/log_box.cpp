#include "ui/widget/log_box.h"

#include <QScrollBar>
#include <QTextCursor>

#include "ui/widget/card_support.h"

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
  // Emoji (in planet names, in what the community says) are drawn in the colour face, at the text's size.
  const QTextCharFormat plain;
  int written = 0;
  for (const TextSpan& run : emoji_runs(text)) {
    cursor.insertText(text.mid(written, run.start - written), plain);
    QTextCharFormat emoji;
    emoji.setFontFamilies(emoji_families());
    cursor.insertText(text.mid(run.start, run.length), emoji);
    written = run.start + run.length;
  }
  cursor.insertText(written == 0 ? text : text.mid(written), plain);
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void CTkLogBox::clear() {
  QPlainTextEdit::clear();
}

}  // namespace tarnwick
