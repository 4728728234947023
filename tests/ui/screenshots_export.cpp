// The export page's pictures: empty, filled, each box its request can show, and the progress window while a job
// runs and after it has ended.
#include <QRadioButton>

#include "db/repository.h"
#include "screenshots.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/frame/export_frame.h"
#include "ui/widget/export_windows.h"

namespace tarnwick {
namespace {

// Fills in the form but never submits it, and returns the whole main window rather than the page
// alone. Unlike set_planets it deletes nothing, so planets stored by earlier pictures stay in the
// list.
QWidget* filled_page() {
  testing::ensure_screenshot_database();
  for (const auto& [name, group] :
       {std::pair{"产品经理成长营", "51122858222824"}, std::pair{"读书会", "88885121521542"}}) {
    // The try is inside the loop, so a planet that is already stored does not keep the next one
    // from being added.
    try {
      add_planet_link(PlanetLink(name, std::string("https://wx.zsxq.com/group/") + group));
    } catch (const InvalidValueError&) {
      // stored by an earlier picture of this run
    }
  }
  auto* app = static_cast<App*>(testing::main_window_on("export"));
  ExportFrame* page = app->export_frame;
  page->_refresh_planet_options();
  page->start_entry->setText("2024-01-15 10:00:00");
  page->end_entry->setText("2024-03-10 08:00:00");
  page->days_entry->setText("30");
  page->merge_month_radio->setChecked(true);
  page->only_owner_box->setChecked(true);
  return app;
}

// The messages are written out in this file and not produced by the page's own checks, so a text
// changed in the page has to be changed here too.
QWidget* box(QWidget* main, const char* title, const char* message, const char* icon, const char* buttons) {
  return new alerts::MessageBox(main, title, message, icon, buttons);
}

// Shows either end of a job: finished is full and not locked, running is locked and partly filled.
QWidget* progress(QWidget* main, bool finished) {
  auto* w = new ExportProgressWindow(main, config().export_dir());
  if (finished) {
    w->set_progress(1);
    w->set_label("导出完成, 总贴数128个");
  } else {
    w->lock();
    // 40.0 forces a floating-point division and gives 0.3125; 40 / 128 in integers would be 0 and
    // leave the bar empty.
    w->set_progress(40.0 / 128);
    w->set_label("导出进度: 40/128");
  }
  return w;
}

// Constructing this object before main adds the pictures to the program's list; the lambdas run
// later, one at a time, when run reaches them.
const testing::ScreenshotSet pictures({
    {"export_empty", [](QWidget*) { return testing::main_window_on("export"); }},
    {"export_filled", [](QWidget*) { return filled_page(); }},
    {"export_error_days", [](QWidget* m) { return box(m, "错误", "请输入有效的天数", alerts::ERROR, alerts::OK); }},
    {"export_error_days_positive",
     [](QWidget* m) { return box(m, "错误", "天数必须是正整数", alerts::ERROR, alerts::OK); }},
    {"export_busy", [](QWidget* m) { return box(m, "提示", "导出正在进行中, 请稍后再试", alerts::INFO, alerts::OK); }},
    {"export_error_time_format",
     [](QWidget* m) {
       return box(m, "错误", "请输入正确的时间格式 (YYYY-MM-DD HH:MM:SS)，例如 2023-01-01 00:00:00", alerts::ERROR,
                  alerts::OK);
     }},
    {"export_error_time_order",
     [](QWidget* m) { return box(m, "错误", "起始时间不能晚于结束时间", alerts::ERROR, alerts::OK); }},
    {"export_error_no_column",
     [](QWidget* m) { return box(m, "错误", "该星球不存在专栏", alerts::ERROR, alerts::OK); }},
    {"export_error_column_type",
     [](QWidget* m) { return box(m, "错误", "只有话题类型帖子才存在专栏", alerts::ERROR, alerts::OK); }},
    {"export_nothing_found", [](QWidget* m) { return box(m, "提示", "没有找到任何帖子", alerts::INFO, alerts::OK); }},
    {"export_confirm_count",
     [](QWidget* m) { return box(m, "确认", "共有128个帖子导出，确定吗？", alerts::QUESTION, alerts::YESNO); }},
    {"export_page_progress_running", [](QWidget* m) { return progress(m, false); }},
    {"export_page_progress_finished", [](QWidget* m) { return progress(m, true); }},
});

}  // namespace
}  // namespace tarnwick
