#include "ui/frame/help_frame.h"

namespace tarnwick {

HelpFrame::HelpFrame(QWidget* master) : PageFrame(master) {}

}  // namespace tarnwick
