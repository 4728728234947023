/*
 * Lists or refreshes planets from the command line and turns the result into an exit status.
 * run_refresh_command loads the configuration, then open_database decides by the application lock
 * whether to start a server or use the running one. After that it either prints the listing and
 * returns, or picks the planets, waits for the harvest lock and refreshes them one after another.
 * The database has to be open before the links can be read.
 */
#include "refresh/refresh_command.h"

#include <QDateTime>
#include <QLockFile>
#include <QString>

#include <iostream>
#include <memory>

#include "db/client.h"
#include "db/dbms.h"
#include "db/repository.h"
#include "harvest/coverage.h"
#include "platform/files.h"
#include "refresh/harvest_lock.h"
#include "refresh/refresh_run.h"
#include "refresh/schedule.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"

namespace tarnwick {

namespace fs = std::filesystem;

fs::path application_lock_path() {
  return config().setting.workspace / "tarnwick.lock";
}

namespace {

// "测试星球  48 条帖子 · 已完整保存 2024-03-03 至 2024-03-05  自动更新: 每天  上次: 01-02 18:00 新增 3 条 · 更新 9 条"
std::string planet_listing(const PlanetLink& link, const QDateTime& now) {
  std::string line = link.name;
  std::int64_t group = 0;
  try {
    // A group id that is no number, or too large for one, throws and leaves group at 0, which
    // marks the link as invalid below.
    group = std::stoll(link.group_id());
  } catch (const std::exception&) {
  }
  if (group != 0) {
    line += "  " + std::to_string(count_planet_topics(group)) + " 条帖子";
    const Spans spans = spans_from_json(load_coverage(group));
    // The oldest topic is looked up only when the spans are complete.
    const std::string coverage = describe_coverage(spans, is_complete(spans) ? oldest_topic_time(group) : std::nullopt);
    if (!coverage.empty()) line += " · " + coverage;
  } else {
    line += "  链接无效";
  }
  line += "  自动更新: " + schedule_label(link.schedule);
  const std::string runs = describe_runs(link, now);
  if (!runs.empty()) line += "  " + runs;
  return line;
}

// The database: the running application's server, or one of this command's own (then `own` is set and the
// application lock held, so that the window does not start on the same data meanwhile).
void open_database(std::unique_ptr<QLockFile>& app_lock, bool& own) {
  app_lock = std::make_unique<QLockFile>(QString::fromStdString(utf8_text(application_lock_path())));
  app_lock->setStaleLockTime(0);
  // Failing at once, without waiting, is the sign that another process has this workspace open.
  own = app_lock->tryLock(0);
  if (!own) app_lock.reset();
  reset_dbm();
  // An external database is used whether or not the lock was taken; otherwise only the lock's
  // holder may start the server. Without either, the port of the running server has to be found
  // first.
  if (config().external_database() || own) {
    reconnect();
    dbm().start();
    return;
  }
  auto port = dbm().running_server_port();
  if (!port) throw DatabaseError("找不到正在运行的 " + config().app_name + " 的数据库");
  config().db_port = *port;
  reconnect();
}

}  // namespace

int run_refresh_command(const RefreshCommand& command, const RefreshCommandHooks& hooks) {
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;
  try {
    init_config();
    setup_logging();
  } catch (const StartupError& e) {
    err << e.what() << std::endl;
    return 1;
  }
  auto logger = get_logger("refresh");
  std::unique_ptr<QLockFile> app_lock;
  bool own = false;
  // Declared after app_lock and so destroyed before it: the server is stopped while the lock is
  // still held, on every return path. It refers to `own` because open_database sets that later.
  // Exceptions end here, as one leaving a destructor would terminate the program.
  struct StopOwnServer {
    bool& own;
    ~StopOwnServer() {
      if (!own) return;
      try {
        dbm().stop();
      } catch (const std::exception&) {
      }
    }
  } stop_server{own};
  try {
    open_database(app_lock, own);
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "数据库错误", e);
    err << "数据库错误: " << e.what() << std::endl;
    return 1;
  }

  // Taken once, so that every planet is judged against the same moment.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  std::vector<PlanetLink> links;
  try {
    links = with_database([] { return list_planet_links(); });
    if (command.list) {
      if (links.empty()) out << "还没有星球, 请在主窗口的“下载”页新增星球链接" << std::endl;
      for (const auto& link : links) out << with_database([&] { return planet_listing(link, now); }) << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "读取星球失败", e);
    err << "读取星球失败: " << e.what() << std::endl;
    return 1;
  }

  std::vector<std::string> unknown;
  const auto planets = planets_to_refresh(links, command.names, now, &unknown);
  // An unknown name does not keep the other planets from being refreshed, but it makes the final
  // status 1.
  for (const auto& name : unknown) err << "没有名为 " << name << " 的星球" << std::endl;
  if (planets.empty()) {
    if (command.names.empty()) out << "没有到期需要更新的星球" << std::endl;
    // Nothing being due counts as success.
    return unknown.empty() ? 0 : 1;
  }
  HarvestLock lock;
  // Tried once by itself so that the waiting message is printed a single time, and only when there
  // is something to wait for.
  if (!lock.try_lock()) {
    err << "另一个下载正在进行, 等待其结束…" << std::endl;
    lock.lock(nullptr);
  }
  Refresher refresher(nullptr, hooks.browsers);
  std::vector<PlanetOutcome> outcomes;
  for (const auto& planet : planets) {
    outcomes.push_back(refresher.refresh(planet));
    // Printed and flushed after each planet, so that a long run shows how far it has come.
    out << outcome_line(outcomes.back()) << std::endl;
  }
  const int status = refresh_exit_status(outcomes);
  // An unknown name outranks the outcomes: even a 3 for a needed login becomes 1.
  return unknown.empty() ? status : 1;
}

}  // namespace tarnwick
