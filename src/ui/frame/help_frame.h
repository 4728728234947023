#pragma once

#include "ui/frame/pages.h"

namespace tarnwick {

class HelpFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit HelpFrame(QWidget* master);
};

}  // namespace tarnwick
