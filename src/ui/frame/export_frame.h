#pragma once

#include "ui/frame/pages.h"

namespace tarnwick {

class ExportFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit ExportFrame(QWidget* master);
};

}  // namespace tarnwick
