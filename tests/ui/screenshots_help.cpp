// The help page's pictures: the page with its terms scrolled to the end, and the boxes of the log upload and
// the update check.
#include <QPlainTextEdit>
#include <QScrollBar>

#include "screenshots.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/frame/help_frame.h"

namespace tarnwick {
namespace {

QWidget* box(QWidget* main, const char* title, const std::string& message, const char* icon, const char* buttons) {
  return new alerts::MessageBox(main, title, message, icon, buttons);
}

const testing::ScreenshotSet pictures({
    {"help_terms_end",
     [](QWidget*) {
       auto* app = static_cast<App*>(testing::main_window_on("help"));
       QScrollBar* bar = app->help_frame->terms_box->verticalScrollBar();
       bar->setValue(bar->maximum());
       return static_cast<QWidget*>(app);
     }},
    {"help_send_log_success", [](QWidget* m) { return box(m, "提示", "日志发送成功", alerts::SUCCESS, alerts::OK); }},
    {"help_send_log_failed",
     [](QWidget* m) {
       return box(m, "错误", "发送日志失败: 无法连接服务器，请检查网络后再试，详细信息已写入日志", alerts::ERROR,
                  alerts::OK);
     }},
    {"update_question",
     [](QWidget* m) {
       return box(m, "发现新版本",
                  "最新版本: 1.8.0\n更新地址: https://maker.example.com/download/tarnwick-1.8.0\n是否更新？",
                  alerts::QUESTION, alerts::YESNO);
     }},
});

}  // namespace
}  // namespace tarnwick
