// The download page's pictures: no planet yet, planets registered, the add window, the hint for a wrong link,
// and a harvest's log.
#include <QMenu>
#include <QTest>

#include <chrono>

#include "db/repository.h"
#include "screenshots.h"
#include "shell/config.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "refresh/schedule.h"
#include "ui/refresh_tray.h"
#include "ui/widget/add_link_window.h"

namespace tarnwick {
namespace {

// Fills the screenshot database with planets and schedules, then hands out windows that draw from
// it. The renderers share that one database, so those that show planets first call this function,
// directly or through main_with_log or set_schedules; it deletes the links left by an earlier
// picture before adding its own. Data is stored before the main window is created. Each planet's
// time is 60 seconds older than the one before, so three planets get now, now-60 and now-120 and
// keep a definite order.
void set_planets(const std::vector<std::pair<std::string, std::string>>& planets) {
  testing::ensure_screenshot_database();
  for (const auto& link : list_planet_links()) delete_planet_link(link.name);
  QDateTime used = QDateTime::currentDateTimeUtc();
  for (const auto& [name, group] : planets) {
    add_planet_link(PlanetLink(name, config().web_url + "group/" + group, used));
    used = used.addSecs(-60);
  }
}

const std::vector<std::pair<std::string, std::string>> kPlanets = {
    {"产品经理成长营", "51122554184184"}, {"读书会", "48418855211454"}, {"投资笔记", "15552845511824"}};

QWidget* main_with_log() {
  set_planets(kPlanets);
  // The window comes first and the log lines after it; they reach the page through the poll at the
  // end.
  auto* app = static_cast<App*>(testing::main_window_on("download"));
  auto logger = get_logger("spider");
  logger->info("开始启动浏览器");
  logger->info("打开链接: {}group/51122554184184", config().web_url);
  logger->info("等待15秒进行登陆认证");
  for (int round = 0; round < 3; ++round) {
    logger->info("开启新一轮数据下载");
    // The duplicates count up with the round: 0, 1, then 2. Only the middle round adds the image
    // timeout warning.
    logger->info("成功保存了20条数据, 其中有{}条重复", round);
    logger->info("开始下载帖子的图片");
    if (round == 1) logger->warn("下载图片超时");
    logger->info("开始下载帖子的附件");
    logger->info("开始下载文件：季度复盘.pdf");
    logger->info("开始下载帖子里的用户信息");
    logger->info("本轮数据处理完毕");
    logger->info("暂停3秒");
  }
  logger->warn("本轮数据处理中断: 浏览器已关闭或无法连接");
  logger->info("没有更多内容需要下载");
  // Polled by hand, so the lines are on the page when the window is returned.
  app->download_frame->_poll_log_queue();
  return app;
}

// The planets with their schedules and the outcome of their last refresh.
void set_schedules() {
  set_planets(kPlanets);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  struct Planet {
    const char* name;
    Schedule schedule;
    int hours_ago;
    PlanetRun::Status status;
    int added, updated;
  } planets[] = {{"产品经理成长营", Schedule::Every6Hours, 2, PlanetRun::Status::Refreshed, 27, 5},
                 {"读书会", Schedule::Daily, 20, PlanetRun::Status::NeedsLogin, 0, 0},
                 {"投资笔记", Schedule::Off, 0, PlanetRun::Status::Refreshed, 0, 0}};
  for (const auto& p : planets) {
    set_planet_schedule(p.name, p.schedule);
    // Zero hours means that no run is recorded, so this planet's status and counts go unused. For
    // the others, 2 hours becomes a run time of now minus 7200 seconds.
    if (p.hours_ago == 0) continue;
    PlanetRun run;
    run.time = now.addSecs(-3600 * p.hours_ago);
    run.status = p.status;
    run.added = p.added;
    run.updated = p.updated;
    if (p.status == PlanetRun::Status::NeedsLogin) run.reason = kNeedsLogin;
    record_planet_run(p.name, run);
  }
}

const testing::ScreenshotSet pictures({
    {"download_schedules",
     [](QWidget*) {
       set_schedules();
       auto* app = static_cast<App*>(testing::main_window_on("download"));
       // The run texts may arrive after the window is built, so the picture waits up to 20 seconds
       // for them. The result is ignored: on a timeout the window is returned as it is.
       auto* links = app->download_frame->links_frame;
       (void)QTest::qWaitFor([&] { return !links->runs_label->text().isEmpty(); }, 20000);
       app->download_frame->progress_label->setText(
           QString::fromStdString(describe_progress({3, 1, 20}, std::chrono::seconds(65))));
       return app;
     }},
    {"tray_menu",
     [](QWidget* m) -> QWidget* {
       set_schedules();
       auto* app = static_cast<App*>(testing::main_window_on("download"));
       QMenu* tray = app->scheduler->tray_menu();
       (void)QTest::qWaitFor([&] { return tray->actions().size() > 3; }, 20000);
       // A copy of the tray's menu, shown on its own (the offscreen platform has no tray).
       auto* menu = new QMenu(m);
       // Only text, enabled state and separators are carried over; the copied entries trigger
       // nothing.
       for (QAction* action : tray->actions()) {
         if (action->isSeparator()) {
           menu->addSeparator();
           continue;
         }
         menu->addAction(action->text())->setEnabled(action->isEnabled());
       }
       // The program deletes just the returned widget, so this main window has to go here. It must
       // come after the loop, which still reads the actions of its scheduler's menu.
       delete app;
       menu->adjustSize();
       menu->setFixedWidth(menu->sizeHint().width() + 60);  // the picture's frame takes some of the width
       return menu;
     }},
    {"download_empty",
     [](QWidget*) {
       // An empty list still has work to do: it removes the planets of earlier pictures.
       set_planets({});
       return testing::main_window_on("download");
     }},
    {"download_planets",
     [](QWidget*) {
       set_planets(kPlanets);
       return testing::main_window_on("download");
     }},
    {"download_add_window",
     [](QWidget* m) {
       auto* window = new AddLinkWindow(m, nullptr);
       window->name_entry->setText("产品经理成长营");
       window->link_entry->setText(QString::fromStdString(config().web_url + "group/51122554184184"));
       return window;
     }},
    {"download_link_hint",
     [](QWidget* m) { return new alerts::MessageBox(m, "提示", planet_link_hint(), alerts::INFO, alerts::OK); }},
    {"download_running_log", [](QWidget*) { return main_with_log(); }},
});

}  // namespace
}  // namespace tarnwick
