/*
 * Gives a page a frameless gray95 background by filling it through its own palette.
 */
#include "ui/frame/pages.h"

#include "ui/palette.h"

namespace tarnwick {

PageFrame::PageFrame(QWidget* master) : QFrame(master) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, palette::gray95);
  setPalette(p);
  setFrameShape(QFrame::NoFrame);
}

}  // namespace tarnwick
