#include "ui/frame/export_frame.h"

namespace tarnwick {

ExportFrame::ExportFrame(QWidget* master) : PageFrame(master) {}

}  // namespace tarnwick
