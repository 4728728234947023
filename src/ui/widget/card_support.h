// What the topic cards and comment windows share: thumbnails, and how pictures, links and folders go to the
// desktop (replaceable, so tests watch the calls instead of launching a viewer).
#pragma once

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// How cards and comment windows hand pictures, links and folders to the desktop. Tests replace the functions
// to watch the calls instead of launching a viewer; the defaults open the system's viewer, browser and file
// manager.
struct DesktopActions {
  std::function<void(const std::filesystem::path&)> open_image;
  std::function<void(const std::string&)> open_link;
  std::function<void(const std::filesystem::path&)> reveal_dir;
};
DesktopActions& desktop_actions();
// Puts the system's own actions back.
void reset_desktop_actions();

// One picture of a topic or comment at a fixed size. A click opens the large picture in the system's viewer;
// a thumbnail that is missing or is not a picture shows the built-in not-found picture and opens nothing.
class Thumbnail : public QLabel {
  Q_OBJECT

 public:
  Thumbnail(const Image& image, int size, QWidget* parent);

  // Whether the stored thumbnail was shown (false: the not-found picture).
  bool found() const { return _found; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::filesystem::path _large_file;
  bool _found = false;
};

// A 30 pixels wide flat button whose only label is an emoji, drawn in the colour emoji font, with a Chinese
// accessible name.
QPushButton* emoji_button(const QString& emoji, const QString& name, QWidget* parent);

// The font of card texts: the application font at the `text_font_size` setting; a size below 8 (an emptied
// entry saves 0) draws at the default size.
QFont card_font();

// A run of a shown text, in UTF-16 units.
struct TextSpan {
  int start = 0;
  int length = 0;
  bool operator==(const TextSpan&) const = default;
};

// Where a search's keyword matches in a text as shown: every non-empty match of the keyword's expression,
// case-folded as the search folds it. None for a blank keyword or one that is not a valid expression.
std::vector<TextSpan> keyword_hits(const QString& text, const std::string& keyword);

// The runs of emoji in a text (a picture character with its modifiers, joiners and selectors, a flag, a keycap).
std::vector<TextSpan> emoji_runs(const QString& text);

// The faces emoji are drawn with, then the interface's own for what they lack.
QStringList emoji_families();

// Sets a label's text: plain while it has no hit and no emoji; otherwise rich text with the hits marked and the
// emoji in the colour face, keeping spaces and line breaks. Screen readers read the plain text.
void set_marked_text(QLabel* label, const QString& text, const std::vector<TextSpan>& hits = {});

// The colour that marks a hit.
QColor hit_colour();

// Replaces the system clipboard's text.
void copy_to_clipboard(const std::string& text);

}  // namespace tarnwick
