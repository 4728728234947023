#include "ui/frame/download_frame.h"

namespace tarnwick {

DownloadFrame::DownloadFrame(QWidget* master) : PageFrame(master) {}

void DownloadFrame::stop_harvest_for_quit() {}

}  // namespace tarnwick
