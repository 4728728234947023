// The result cards of the search page, one per talk or Q&A: text, pictures, comments, and an export of the one
// topic.
#pragma once

#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <string>
#include <vector>

#include "db/models.h"
#include "db/repository.h"
#include "export/articles.h"
#include "ui/widget/card_support.h"

namespace tarnwick {

// A label that wraps its text at a set width in pixels, or not at all while that width is 0. Its inner
// horizontal padding comes on top of the wrap width.
class WrapLabel : public QLabel {
  Q_OBJECT

 public:
  WrapLabel(const QString& text, int padding, QWidget* parent);
  void set_wraplength(int pixels);
  int wraplength() const { return _wraplength; }
  // Shows the text with its hits marked (set_marked_text).
  void set_marked(const QString& text, const std::vector<TextSpan>& hits);
  const std::vector<TextSpan>& hits() const { return _hits; }
  // How far below the label's top the line holding the first hit is, as laid out now; -1 without a hit.
  int first_hit_y() const;

 private:
  int _padding;
  int _wraplength = 0;
  std::vector<TextSpan> _hits;
};

// What the talk and Q&A cards share: the header with the author and the four buttons, the time, the image
// strip and the button actions. A card is built complete from its record and never reads the database again.
class TopicCard : public QFrame {
  Q_OBJECT

 public:
  // Wrap lengths of the texts that follow the card's width (the body of a talk, question and answer of a Q&A).
  std::vector<WrapLabel*> resizing_texts() const { return _resizing; }
  // The text the copy button puts on the clipboard.
  virtual std::string copy_text() const = 0;
  // The texts where the search's keyword is marked: the topic's own, then the comment it was found by.
  std::vector<WrapLabel*> marked_texts() const;
  // How far below the card's top the first marked hit is; -1 when nothing is marked.
  int first_hit_y() const;

  std::int64_t topic_id = 0;
  std::string author_name;
  std::string time_text;
  std::string link;

  QLabel* author_label = nullptr;
  QLabel* time_label = nullptr;
  QPushButton* export_button = nullptr;
  QPushButton* copy_button = nullptr;
  QPushButton* link_button = nullptr;
  QPushButton* comments_button = nullptr;
  // Absent when the topic has no images.
  QScrollArea* image_strip = nullptr;
  // Present when the search looked in comments and the topic was found by one of them, not by its own text:
  // "评论: <author>: <text>", with the hit marked.
  WrapLabel* comment_hit_label = nullptr;
  // What the search looked for (empty: nothing is marked).
  SearchKeyword keyword;

 protected:
  TopicCard(QWidget* master, const QColor& fg_color, SearchKeyword keyword);
  // Rows 0 and 1; the time spans columns 0 to `time_last_column`.
  void _build_header(int time_last_column);
  // Row 4, only when there are images.
  void _build_image_strip(const std::vector<Image>& images, bool transparent);
  WrapLabel* _add_text(int row, const QString& text, const QColor& colour, int last_column);
  // Row 5: the first comment whose text holds a hit, when the search looked in comments and the topic's own
  // text holds none.
  void _add_comment_hit();
  // Export in all three formats into the export folder; the question differs between talk and Q&A cards.
  virtual ExportPaths _export() const = 0;
  virtual const char* _export_question() const = 0;
  virtual std::vector<Comment> _comments() const = 0;

  void resizeEvent(QResizeEvent* event) override;

  QGridLayout* _grid = nullptr;
  std::vector<WrapLabel*> _resizing;

 private:
  void _on_export();
  void _on_copy();
  void _on_open_link();
  void _on_comments();
};

// One talk: author, time, the text and its pictures.
class CTkTalkCard : public TopicCard {
  Q_OBJECT

 public:
  CTkTalkCard(QWidget* master, const Talk& talk, const QColor& fg_color, SearchKeyword keyword = {});
  std::string copy_text() const override;

  Talk talk;
  std::string body;
  WrapLabel* body_label = nullptr;

 protected:
  ExportPaths _export() const override;
  const char* _export_question() const override;
  std::vector<Comment> _comments() const override;
};

// One question with its answer; the author shown is the one who answered.
class CTkQaCard : public TopicCard {
  Q_OBJECT

 public:
  CTkQaCard(QWidget* master, const Qa& qa, const QColor& fg_color, SearchKeyword keyword = {});
  std::string copy_text() const override;

  Qa qa;
  std::string question;
  std::string answer;
  WrapLabel* question_label = nullptr;
  WrapLabel* answer_label = nullptr;

 protected:
  ExportPaths _export() const override;
  const char* _export_question() const override;
  std::vector<Comment> _comments() const override;
};

}  // namespace tarnwick
