#pragma once

#include <QFrame>

namespace tarnwick {

// Every page of the main window: square corners on a gray95 background.
class PageFrame : public QFrame {
  Q_OBJECT
 public:
  explicit PageFrame(QWidget* master);
};

}  // namespace tarnwick
