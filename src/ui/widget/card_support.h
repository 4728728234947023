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

// Replaces the system clipboard's text.
void copy_to_clipboard(const std::string& text);

}  // namespace tarnwick
