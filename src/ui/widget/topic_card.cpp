/*
 * Draws one topic as a card: a header with author, buttons and time, then marked texts, an image
 * strip and, when only a comment matches the search, an excerpt of that comment. The two card
 * classes fill the shared fields first and then call the building steps of TopicCard, which read
 * those fields. `_resizing` ties the parts together: it lists the labels that are rewrapped on
 * resize and searched for hits, so it must be filled before `_add_comment_hit` runs. The buttons
 * reach the topic through `_export`, `copy_text` and `_comments`, which each card class supplies.
 */
#include "ui/widget/topic_card.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
#include "ui/palette.h"
#include "ui/widget/card_support.h"
#include "ui/widget/comment_window.h"

namespace tarnwick {

namespace {

// The author's name asks for 600 pixels at the right end of its column but gives them up on a narrow card.
class AuthorLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The large preferred width goes with a minimum of 0 below, so the layout may shrink the name
  // instead of forcing the card wider.
  QSize sizeHint() const override { return QSize(600, QLabel::sizeHint().height()); }
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
};

void set_text_colour(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  widget->setPalette(p);
}

// A card with no width yet (not laid out) keeps these texts unwrapped; every resize sets the real length.
constexpr int kUnwrapped = 0;
constexpr int kAnswerWrap = 600;
constexpr int kThumbnailSize = 60;

// A comment as far as it can be read: a deleted or anonymous author, a missing text or broken images cost
// only what is missing.
Comment readable_comment(const Json& stored) {
  // Works on a copy in which the gaps are filled before parsing. A record that is no object at all
  // starts as an empty one and still yields a comment with the placeholder author.
  Json patched = stored.is_object() ? stored : Json::object();
  if (text_at(patched, "owner.name").empty()) {
    // An owner that is already an object keeps its other fields; only the name is filled in.
    // Anything else is replaced, since a name cannot be set inside a string or a number.
    if (!patched["owner"].is_object()) patched["owner"] = Json::object();
    patched["owner"]["name"] = "未知用户";
  }
  if (!patched.contains("text") || !patched["text"].is_string()) patched["text"] = text_at(patched, "text");
  try {
    return Comment::from_json(patched);
  } catch (const ValidationError& e) {
    log_exception(get_logger("ui"), spdlog::level::warn, "已保存的评论有部分无法读取", e);
    // Author and text were made readable above, so they survive when the rest of the record fails
    // validation.
    return Comment{text_at(patched, "owner.name"), text_at(patched, "text"), {}};
  }
}

std::vector<Comment> readable_comments(const Json& show_comments) {
  std::vector<Comment> out;
  // Stored data without a comment array gives an empty list, which `_on_comments` reports as a
  // topic without comments.
  if (!show_comments.is_array()) return out;
  for (const Json& stored : show_comments) out.push_back(readable_comment(stored));
  return out;
}

// A comment shown on a card keeps this much of its text around the first hit.
constexpr int kCommentBefore = 40;
constexpr int kCommentShown = 160;

// The comment's text as a card shows it: whole when short, else the part around the first hit with "…" where it
// was cut; `offset` moves a position in the text to the excerpt.
QString comment_excerpt(const QString& text, int first_hit, int& offset) {
  // For a text of 300 with its first hit at 100, start is 60 and end is 220. With "…" in front,
  // offset becomes 1 - 60 = -59, so the hit lands at 41 of the excerpt.
  offset = 0;
  if (text.size() <= kCommentShown) return text;
  int start = std::max(0, first_hit - kCommentBefore);
  // An emoji can take two UTF-16 units. A cut between them would leave half a character, so the
  // start moves back to take in the whole pair, and the end below moves forward for the same
  // reason.
  if (start > 0 && text.at(start).isLowSurrogate()) --start;
  int end = std::min<int>(text.size(), start + kCommentShown);
  if (end < text.size() && text.at(end).isLowSurrogate()) ++end;
  const QString ellipsis = QStringLiteral("…");
  QString excerpt = text.mid(start, end - start);
  if (start > 0) {
    excerpt.prepend(ellipsis);
    offset = static_cast<int>(ellipsis.size()) - start;
  }
  if (end < text.size()) excerpt += ellipsis;
  return excerpt;
}

}  // namespace

WrapLabel::WrapLabel(const QString& text, int padding, QWidget* parent) : QLabel(text, parent), _padding(padding) {
  setWordWrap(true);
  setContentsMargins(padding, 0, padding, 0);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setAccessibleName(text);
}

void WrapLabel::set_marked(const QString& text, const std::vector<TextSpan>& hits) {
  // Kept because `first_hit_y` needs the positions later, when the label has its final width.
  _hits = hits;
  set_marked_text(this, text, hits);
}

int WrapLabel::first_hit_y() const {
  if (_hits.empty()) return -1;
  // The label lays its text out as a document of its width; the same document says where the hit's line is.
  QTextDocument document;
  // Font, zero margin and width must match the label's own, or lines would break elsewhere and the
  // height found would belong to another line.
  document.setDefaultFont(font());
  document.setDocumentMargin(0);
  if (textFormat() == Qt::RichText)
    document.setHtml(text());
  else
    document.setPlainText(text());
  const QRect inner = contentsRect();
  document.setTextWidth(inner.width());
  // Hits are counted from the start of the whole text, while a block's layout counts from the
  // start of the block, hence the subtraction below. A hit at 25 in a block starting at 20 is
  // looked up at 5.
  const int position = _hits.front().start;
  const QTextBlock block = document.findBlock(position);
  if (!block.isValid()) return inner.top();
  int y = static_cast<int>(document.documentLayout()->blockBoundingRect(block).top());
  if (QTextLayout* layout = block.layout()) {
    const QTextLine line = layout->lineForTextPosition(position - block.position());
    if (line.isValid()) y += static_cast<int>(line.y());
  }
  return inner.top() + y;
}

void WrapLabel::set_wraplength(int pixels) {
  // The length covers the text alone, so the padding on both sides is added to the widget's limit:
  // 600 with a padding of 10 allows 620. Zero or less lifts the limit.
  _wraplength = std::max(0, pixels);
  setMaximumWidth(_wraplength > 0 ? _wraplength + 2 * _padding : QWIDGETSIZE_MAX);
}

TopicCard::TopicCard(QWidget* master, const QColor& fg_color, SearchKeyword keyword)
    : QFrame(master), keyword(std::move(keyword)) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, fg_color);
  setPalette(p);
  _grid = new QGridLayout(this);
  _grid->setContentsMargins(0, 0, 0, 0);
  _grid->setSpacing(0);
  _grid->setColumnStretch(0, 1);
  _grid->setRowStretch(0, 1);
}

// Reads `author_name` and `time_text` once, so the card's constructor must set both before calling
// this. The time row spans columns 0 to `time_last_column`, hence the + 1 in its column span.
void TopicCard::_build_header(int time_last_column) {
  author_label = new AuthorLabel(this);
  set_marked_text(author_label, QString::fromStdString(author_name));
  author_label->setFont(card_font());
  author_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  set_text_colour(author_label, Qt::red);
  author_label->setContentsMargins(5, 5, 5, 5);
  _grid->addWidget(author_label, 0, 0, Qt::AlignRight);

  export_button = emoji_button(QStringLiteral("➡️"), QStringLiteral("导出"), this);
  copy_button = emoji_button(QStringLiteral("📋"), QStringLiteral("复制"), this);
  link_button = emoji_button(QStringLiteral("🔗"), QStringLiteral("打开链接"), this);
  comments_button = emoji_button(QStringLiteral("🗨"), QStringLiteral("评论"), this);
  int column = 1;
  for (QPushButton* button : {export_button, copy_button, link_button, comments_button})
    _grid->addWidget(button, 0, column++);
  connect(export_button, &QPushButton::clicked, this, &TopicCard::_on_export);
  connect(copy_button, &QPushButton::clicked, this, &TopicCard::_on_copy);
  connect(link_button, &QPushButton::clicked, this, &TopicCard::_on_open_link);
  connect(comments_button, &QPushButton::clicked, this, &TopicCard::_on_comments);

  time_label = new QLabel(QString::fromStdString(time_text), this);
  time_label->setAccessibleName(time_label->text());
  set_text_colour(time_label, palette::gray(70));
  time_label->setContentsMargins(5, 5, 5, 5);
  _grid->addWidget(time_label, 1, 0, 1, time_last_column + 1);
}

WrapLabel* TopicCard::_add_text(int row, const QString& text, const QColor& colour, int last_column) {
  auto* label = new WrapLabel(QString(), 10, this);
  label->setFont(card_font());
  // Hits are found in the very string that is displayed, so a prefix put in front by the caller
  // needs no shift of the positions.
  label->set_marked(text, keyword_hits(text, keyword.text));
  set_text_colour(label, colour);
  auto* cell = new QHBoxLayout();
  cell->setContentsMargins(5, 5, 5, 5);
  cell->addWidget(label);
  _grid->addLayout(cell, row, 0, 1, last_column + 1);
  return label;
}

void TopicCard::_build_image_strip(const std::vector<Image>& images, bool transparent) {
  if (images.empty()) return;
  image_strip = new QScrollArea(this);
  image_strip->setAccessibleName(QStringLiteral("图片"));
  image_strip->setFrameShape(QFrame::NoFrame);
  image_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  image_strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  image_strip->setFixedHeight(80);
  image_strip->setMaximumWidth(550);
  auto* row = new QWidget();
  auto* thumbnails = new QHBoxLayout(row);
  thumbnails->setContentsMargins(10, 5, 10, 5);
  thumbnails->setSpacing(20);
  for (const Image& image : images) thumbnails->addWidget(new Thumbnail(image, kThumbnailSize, row));
  thumbnails->addStretch(1);
  // Set only after the row has its layout and thumbnails, so that the scroll area can size it from
  // its contents. The scroll area owns the row from here on, which is why the row was created
  // without a parent.
  image_strip->setWidget(row);
  QPalette p = image_strip->palette();
  p.setColor(QPalette::Window,
             transparent ? palette().color(QPalette::Window) : QApplication::palette().window().color());
  image_strip->viewport()->setAutoFillBackground(!transparent);
  row->setAutoFillBackground(!transparent);
  image_strip->viewport()->setPalette(p);
  row->setPalette(p);
  if (transparent) image_strip->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* cell = new QHBoxLayout();
  cell->setContentsMargins(5, 5, 5, 5);
  cell->addWidget(image_strip);
  _grid->addLayout(cell, 4, 0, 1, 4, Qt::AlignLeft);
}

// Adds a row only if the search covers comments and no text already on the card has a hit, so the
// reader can see why the card was found. The first comment with a hit is used and the rest are not
// looked at. It relies on the card class's `_comments`, so it is called from that class's
// constructor and not from the one of TopicCard.
void TopicCard::_add_comment_hit() {
  if (!keyword.in_comments) return;
  for (WrapLabel* label : _resizing)
    if (!label->hits().empty()) return;
  for (const Comment& comment : _comments()) {
    const QString text = QString::fromStdString(format_topic_text(comment.text));
    const std::vector<TextSpan> hits = keyword_hits(text, keyword.text);
    if (hits.empty()) continue;
    int offset = 0;
    const QString excerpt = comment_excerpt(text, hits.front().start, offset);
    const QString prefix = QStringLiteral("评论: %1: ").arg(QString::fromStdString(comment.owner));
    std::vector<TextSpan> shown;
    for (const TextSpan& hit : hits) {
      // Moves each hit into the excerpt and cuts it at the end. With an offset of -59 and an
      // excerpt of 162, a hit at 250 would start at 191, past the end, and is dropped.
      const int start = hit.start + offset;
      const int end = std::min<int>(excerpt.size(), start + hit.length);
      if (start >= 0 && end > start) shown.push_back({static_cast<int>(prefix.size()) + start, end - start});
    }
    // Added empty, because `_add_text` searches whatever it is given and would also mark the
    // keyword in the commenter's name. The marks computed above are set instead, shifted by the
    // prefix.
    comment_hit_label = _add_text(5, QString(), palette::gray50, 3);
    comment_hit_label->set_marked(prefix + excerpt, shown);
    comment_hit_label->set_wraplength(kUnwrapped);
    // From here the excerpt is rewrapped on resize and counted by `marked_texts` like the other
    // texts.
    _resizing.push_back(comment_hit_label);
    return;
  }
}

// Keeps the order of `_resizing`, which runs from top to bottom of the card, so the first entry is
// the topmost label with a hit.
std::vector<WrapLabel*> TopicCard::marked_texts() const {
  std::vector<WrapLabel*> out;
  for (WrapLabel* label : _resizing)
    if (!label->hits().empty()) out.push_back(label);
  return out;
}

int TopicCard::first_hit_y() const {
  for (WrapLabel* label : marked_texts()) {
    const int y = label->first_hit_y();
    // The label's answer is relative to the label; mapping makes it relative to the card. It
    // depends on the current layout, so a value taken before a resize may no longer fit.
    if (y >= 0) return label->mapTo(this, QPoint(0, y)).y();
  }
  return -1;
}

void TopicCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Leaves 50 pixels beside the text but never wraps below 100: a card 700 wide wraps at 650, one
  // 120 wide at 100. The first resize also replaces the lengths set in the constructors.
  int wrap = std::max(event->size().width() - 50, 100);
  for (WrapLabel* label : _resizing) label->set_wraplength(wrap);
}

void TopicCard::_on_export() {
  ExportPaths paths;
  try {
    paths = _export();
  } catch (const FileNotFoundError& e) {
    get_logger("ui")->error("导出帖子 {} 失败: {}", topic_id, e.what());
    alerts::showerror(this, "错误", "导出失败: 该帖子的图片不存在, 请重新下载后再试");
    return;
  } catch (const std::exception& e) {
    log_exception(get_logger("ui"), spdlog::level::err, "导出帖子 " + std::to_string(topic_id) + " 失败", e);
    alerts::showerror(this, "错误", "导出失败: " + failure_text(e));
    return;
  }
  // The answer is compared as an optional, so a box that ends without one counts as a no.
  if (alerts::askyesno(this, "提示", _export_question()) == std::optional<std::string>(alerts::YES))
    desktop_actions().reveal_dir(paths.pdf.parent_path());
}

void TopicCard::_on_copy() {
  copy_to_clipboard(copy_text());
}

void TopicCard::_on_open_link() {
  desktop_actions().open_link(link);
}

void TopicCard::_on_comments() {
  // Stored data may hold anything: one bad record costs that record, never the window.
  try {
    auto comments = _comments();
    if (comments.empty()) {
      alerts::showinfo(this, "错误", "该帖子没有评论");
      return;
    }
    // No pointer is kept: the window is freed when it is closed, and a second click opens another
    // one. It belongs to the card's top-level window instead of the card.
    auto* comment_window = new CTkCommentWindow(comments, window(), keyword.text);
    comment_window->raise();
    comment_window->activateWindow();
  } catch (const std::exception& e) {
    log_exception(get_logger("ui"), spdlog::level::err, "无法显示帖子 " + std::to_string(topic_id) + " 的评论", e);
    alerts::showerror(this, "错误", "无法显示该帖子的评论, 详见日志");
  }
}

CTkTalkCard::CTkTalkCard(QWidget* master, const Talk& talk, const QColor& fg_color, SearchKeyword keyword)
    : TopicCard(master, fg_color, std::move(keyword)), talk(talk) {
  topic_id = talk.topic_id;
  author_name = text_at(talk.talk, "owner.name");
  time_text = talk.ctime_cst();
  link = talk.topic_link();
  body = format_topic_text(text_at(talk.talk, "text"));

  _build_header(3);
  body_label = _add_text(3, QString::fromStdString(body), palette::gray10, 3);
  body_label->set_wraplength(kUnwrapped);
  // Must come before `_add_comment_hit`, which looks for hits in these labels; with an empty list
  // it would add a comment row even if the body matches.
  _resizing = {body_label};
  _build_image_strip(talk.images(), true);
  _add_comment_hit();
}

std::string CTkTalkCard::copy_text() const {
  return body;
}

ExportPaths CTkTalkCard::_export() const {
  return export_talk(config().export_dir(), talk);
}

const char* CTkTalkCard::_export_question() const {
  return "导出成功，打开导出位置？";
}

std::vector<Comment> CTkTalkCard::_comments() const {
  return readable_comments(talk.show_comments);
}

CTkQaCard::CTkQaCard(QWidget* master, const Qa& qa, const QColor& fg_color, SearchKeyword keyword)
    : TopicCard(master, fg_color, std::move(keyword)), qa(qa) {
  topic_id = qa.topic_id;
  author_name = text_at(qa.answer, "owner.name");
  time_text = format_datetime(qa.create_time);
  link = config().topic_url + "/" + std::to_string(qa.topic_id);
  // The quote mark becomes part of the stored question, so it is displayed, searched and copied
  // with it. A keyword that opens the question is therefore found at position 2.
  question = "❝ " + format_topic_text(text_at(qa.question, "text"));
  answer = format_topic_text(text_at(qa.answer, "text"));

  _build_header(2);
  question_label = _add_text(2, QString::fromStdString(question), palette::gray50, 3);
  question_label->set_wraplength(kUnwrapped);
  answer_label = _add_text(3, QString::fromStdString(answer), palette::gray10, 3);
  // A starting length only; `resizeEvent` sets the one that fits the card.
  answer_label->set_wraplength(kAnswerWrap);
  _resizing = {question_label, answer_label};
  _build_image_strip(qa.images(), false);
  _add_comment_hit();
}

std::string CTkQaCard::copy_text() const {
  return question + "\n\n" + answer + "\n";
}

ExportPaths CTkQaCard::_export() const {
  return export_qa(config().export_dir(), qa);
}

const char* CTkQaCard::_export_question() const {
  return "导出成功，是否打开导出位置？";
}

std::vector<Comment> CTkQaCard::_comments() const {
  return readable_comments(qa.show_comments);
}

}  // namespace tarnwick
