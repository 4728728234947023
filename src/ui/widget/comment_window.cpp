/*
 * Shows a list of comments as rows in a scrolling window and brings the first keyword match into
 * view. Each row is built by comment_row(), which formats the text, marks the matches and reports
 * through its hit argument whether there were any. The constructor remembers the first such row
 * and scrolls to it only after the window is shown and the content has been sized.
 */
#include "ui/widget/comment_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "shell/utils.h"
#include "ui/palette.h"
#include "ui/widget/card_support.h"
#include "ui/widget/window_support.h"

namespace tarnwick {

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

QWidget* comment_row(const Comment& comment, const std::string& keyword, bool& hit, QWidget* parent) {
  auto* row = new QFrame(parent);
  row->setAutoFillBackground(true);
  QPalette p = row->palette();
  p.setColor(QPalette::Window, palette::gray95);
  row->setPalette(p);
  auto* items = new QHBoxLayout(row);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(0);

  auto* author = new QLabel(row);
  // No hits are passed for the author, so a keyword found only in the name is neither marked nor
  // scrolled to.
  set_marked_text(author, QString::fromStdString(comment.owner));
  QFont bold = author->font();
  bold.setBold(true);
  author->setFont(bold);
  author->setFixedWidth(100);
  items->addSpacing(10);
  items->addWidget(author);
  items->addSpacing(10);

  // The search, the label and the copy button all use this formatted text; hit positions counted
  // in the raw comment could mark the wrong characters.
  const std::string shown = format_topic_text(comment.text);
  const QString plain = QString::fromStdString(shown);
  const std::vector<TextSpan> hits = keyword_hits(plain, keyword);
  hit = !hits.empty();
  auto* text = new QLabel(row);
  set_marked_text(text, plain, hits);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  text->setContentsMargins(5, 10, 5, 10);
  // Wraps at 400 pixels; shorter text keeps its own width.
  int longest = 0;
  for (const QString& line : plain.split(QLatin1Char('\n')))
    longest = std::max(longest, text->fontMetrics().horizontalAdvance(line));
  // The extra 10 makes up for the left and right margins of 5 each: a longest line of 120 pixels
  // gives a width of 130, one of 900 gives 410 and wraps.
  text->setFixedWidth(std::min(longest, 400) + 10);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  items->addWidget(text);

  for (const Image& image : comment.images) {
    items->addSpacing(30);
    items->addWidget(new Thumbnail(image, CTkCommentWindow::thumbnail_size, row));
    items->addSpacing(30);
  }
  items->addStretch(1);

  auto* copy = emoji_button(QStringLiteral("📋"), QStringLiteral("复制"), row);
  // The handler keeps its own copy of the text, since the local string is gone by the time of a
  // click.
  QObject::connect(copy, &QPushButton::clicked, row, [shown] { copy_to_clipboard(shown); });
  items->addSpacing(10);
  items->addWidget(copy);
  items->addSpacing(10);
  return row;
}

}  // namespace

CTkCommentWindow::CTkCommentWindow(std::vector<Comment> given, QWidget* main, const std::string& keyword)
    : QWidget(main, Qt::Window), comments(std::move(given)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("评论"));
  QScreen* screen = main ? main->screen() : QGuiApplication::primaryScreen();
  int screen_height = screen ? screen->geometry().height() : kHeight;
  setMinimumSize(kWidth, kHeight);
  // The width is fixed and only the height can grow: from 600 to 1080 on a screen 1080 high. On a
  // screen lower than 600 the maximum stays at 600, never below the minimum.
  setMaximumSize(kWidth, std::max(kHeight, screen_height));
  resize(kWidth, kHeight);
  if (main) {
    // Truncated toward zero, unlike the floor of the busy windows.
    QRect m = screen_rect(main);
    // A main window at x 100 and 1000 wide puts this one at 200; one 701 wide shifts it by -99 /
    // 2, which is -49 and not -50.
    move(m.x() + (m.width() - kWidth) / 2, m.y() + (m.height() - kHeight) / 2);
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  comment_list = new QScrollArea(this);
  comment_list->setAccessibleName(QStringLiteral("评论列表"));
  comment_list->setWidgetResizable(true);
  comment_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  comment_list->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget();
  content->setAutoFillBackground(true);
  QPalette white = content->palette();
  white.setColor(QPalette::Window, Qt::white);
  content->setPalette(white);
  comment_list->viewport()->setPalette(white);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(5, 5, 5, 5);
  rows->setSpacing(10);
  for (const Comment& comment : comments) {
    bool hit = false;
    QWidget* row = comment_row(comment, keyword, hit, content);
    rows->addWidget(row);
    if (hit && !first_hit_row) first_hit_row = row;
  }
  // Takes up the spare height, so a few short rows stay at the top instead of spreading out.
  rows->addStretch(1);
  comment_list->setWidget(content);
  outer->addWidget(comment_list);

  show();
  if (first_hit_row) {
    // The rows need their final positions before the scroll is worked out, so the content is sized
    // first; the 10 leaves a small vertical margin around the row.
    content->adjustSize();
    comment_list->ensureWidgetVisible(first_hit_row, 0, 10);
  }
}

}  // namespace tarnwick
