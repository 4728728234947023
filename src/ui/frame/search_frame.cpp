#include "ui/frame/search_frame.h"

namespace tarnwick {

SearchFrame::SearchFrame(QWidget* master) : PageFrame(master) {}

}  // namespace tarnwick
