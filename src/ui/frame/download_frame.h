#pragma once

#include "ui/frame/pages.h"

namespace tarnwick {

class DownloadFrame : public PageFrame {
  Q_OBJECT
 public:
  explicit DownloadFrame(QWidget* master);
  // Closing the main window: a harvest with an open browser is stopped (its browser quit) first.
  void stop_harvest_for_quit();
};

}  // namespace tarnwick
