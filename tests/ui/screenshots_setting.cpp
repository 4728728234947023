// Pictures of the settings page and of the busy window of a workspace move.
#include "screenshots.h"
#include "shell/config.h"
#include "ui/widget/loading_window.h"

namespace tarnwick {
namespace {

QWidget* setting_page() {
  Setting& s = config().setting;
  s.sift_file_types = {".pdf", ".docx"};
  s.stop_after_duplicate_count = 40;
  s.enable_automatic_refresh_latest = true;
  return testing::main_window_on("setting");
}

const testing::ScreenshotSet pictures({
    {"setting_page", [](QWidget*) { return setting_page(); }},
    {"setting_migration_start", [](QWidget* m) { return new LoadingWindow(m, "正在处理，请稍候..."); }},
    {"setting_migration_copy",
     [](QWidget* m) {
       auto* w = new LoadingWindow(m, "正在处理，请稍候...");
       w->update_text("正在复制 data: 42% (120/286 MB)");
       return w;
     }},
});

}  // namespace
}  // namespace tarnwick
