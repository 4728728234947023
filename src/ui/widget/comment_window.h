// A topic's comments in a window of their own, not modal.
#pragma once

#include <QScrollArea>
#include <QWidget>

#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// The comments of one topic in a window of their own: one grey row per comment with its author, text,
// thumbnails and a copy button. Shown on construction, centred over `main`; not modal, closes from its title bar
// and is then freed. Only its height can change. The hits of a search's keyword are marked in the texts, and the
// list starts at the first comment holding one.
class CTkCommentWindow : public QWidget {
  Q_OBJECT

 public:
  CTkCommentWindow(std::vector<Comment> comments, QWidget* main, const std::string& keyword = {});

  std::vector<Comment> comments;
  static constexpr int thumbnail_size = 30;
  QScrollArea* comment_list = nullptr;
  // The row of the first comment whose text holds a hit, if any.
  QWidget* first_hit_row = nullptr;
};

}  // namespace tarnwick
