// The help page: the usage terms, the quick-start guide and the log upload.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "ui/frame/pages.h"

namespace tarnwick {

// The usage terms shown on the help page: a title, an opening sentence and seven numbered sections.
extern const std::string terms_content;

// The help page: the logo, the usage terms, the quick-start guide and the log upload.
class HelpFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit HelpFrame(QWidget* master);

  QLabel* logo = nullptr;
  QPlainTextEdit* terms_box = nullptr;
  QPushButton* guide_btn = nullptr;
  QPushButton* send_log_btn = nullptr;

  void _on_open_guide();
  // Sends the last 1000 lines of the application log to the maker; blocks until the reply or the time-out.
  void _on_send_log();
};

}  // namespace tarnwick
