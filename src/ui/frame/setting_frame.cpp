#include "ui/frame/setting_frame.h"

namespace tarnwick {

SettingFrame::SettingFrame(QWidget* master) : PageFrame(master) {}

}  // namespace tarnwick
