#pragma once

#include "ui/frame/pages.h"

namespace tarnwick {

class SearchFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit SearchFrame(QWidget* master);
};

}  // namespace tarnwick
