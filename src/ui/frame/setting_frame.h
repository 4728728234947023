#pragma once

#include "ui/frame/pages.h"

namespace tarnwick {

class SettingFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit SettingFrame(QWidget* master);
};

}  // namespace tarnwick
