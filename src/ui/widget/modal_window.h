// The plain modal notice: one message over a master window, holding the input grab until it is closed.
#pragma once

#include <QLabel>

#include <string>

#include "ui/widget/grabbing_window.h"

namespace tarnwick {

// A 300 × 150 notice with one label. Closing it destroys it, so its owner keeps it in a QPointer.
class ModalWindow : public GrabbingWindow {
  Q_OBJECT

 public:
  ModalWindow(QWidget* master, const std::string& title, const std::string& message);

  QLabel* label = nullptr;
};

}  // namespace tarnwick
