// A topic's comments in a window of their own, not modal.
#pragma once

#include <QScrollArea>
#include <QWidget>

#include <vector>

#include "db/models.h"

namespace tarnwick {

// The comments of one topic in a window of their own: one grey row per comment with its author, text,
// thumbnails and a copy button. Shown on construction, centred over `main`; not modal, closes from its title bar
// and is then freed. Only its height can change.
class CTkCommentWindow : public QWidget {
  Q_OBJECT

 public:
  CTkCommentWindow(std::vector<Comment> comments, QWidget* main);

  std::vector<Comment> comments;
  static constexpr int thumbnail_size = 30;
  QScrollArea* comment_list = nullptr;
};

}  // namespace tarnwick
