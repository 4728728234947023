#include "ui/entry.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTranslator>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "db/dbms.h"
#include "db/errors.h"
#include "export/pdf_writer.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "refresh/refresh_command.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/app.h"
#include "ui/app_font.h"
#include "ui/failure_text.h"

namespace tarnwick {

namespace {

bool g_quit_requested = false;
QPointer<App> g_window;
std::unique_ptr<QLockFile> g_workspace_lock;

void stop_database_quietly() {
  try {
    dbm().stop();
  } catch (const std::exception& e) {
    // stop has logged it already
  }
}

void install_chinese_translations() {
  auto* translator = new QTranslator(qApp);
  if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(translator);
}

// Runs a step that must succeed before there is a log to write to: a failure (no installation file, no log
// folder) is told on standard error and in an error box, and the start ends.
template <typename Step>
bool startup_step(Step step) {
  try {
    step();
    return true;
  } catch (const StartupError& e) {
    std::cerr << e.what() << std::endl;
    HiddenApp hidden;
    alerts::showerror(&hidden, "错误", e.what());
    return false;
  }
}

// One Tarnwick per workspace. A lock left by a run that crashed names a process that no longer exists, or this
// one, and is taken over. False only when a live run holds the lock.
bool lock_workspace() {
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(utf8_text(application_lock_file())));
  lock->setStaleLockTime(0);  // stale only when its process is gone, however old it is
  // The process a crashed run's lock names may be this very run: the system hands the same ids out again (Windows
  // the same small ones after every restart), and a lock held by a live process would keep this run out for good.
  qint64 pid = 0;
  QString host;
  if (lock->getLockInfo(&pid, &host, nullptr) && pid == QCoreApplication::applicationPid() &&
      host == QSysInfo::machineHostName())
    lock->removeStaleLockFile();
  if (!lock->tryLock(0)) {
    if (lock->error() == QLockFile::LockFailedError) return false;
    // The workspace cannot hold a lock file (read-only, full): run unguarded rather than not at all.
    std::cerr << "无法创建应用锁文件 " << utf8_text(application_lock_file()) << std::endl;
  }
  g_workspace_lock = std::move(lock);
  return true;
}

// The question of step 5 when the database file is damaged.
std::string damaged_archive_question(const fs::path& aside) {
  return "数据库文件已损坏，无法打开。\n\n是否将损坏的文件原样保留在 " + utf8_text(aside) +
         "，并以空的存档启动？选 No 则退出，文件不动。";
}

// Step 5, the database server. A damaged database file is the user's to decide about: kept aside (renamed, never
// deleted) for a start with an empty archive, or left as it is and the run ends: false then.
bool start_database() {
  auto logger = get_logger("main");
  try {
    dbm().start();
    return true;
  } catch (const ServerExitError& e) {
    if (e.cause() != ServerExitError::Cause::DamagedData) throw;
    log_exception(logger, spdlog::level::err, "数据库错误", e);
  }
  HiddenApp hidden;
  if (alerts::askyesno(&hidden, "数据库文件已损坏", damaged_archive_question(dbm().damaged_files_folder())) !=
      alerts::YES) {
    logger->info("退出程序，损坏的数据库文件保持原样");
    return false;
  }
  try {
    dbm().set_aside_damaged_files();
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "无法移走损坏的数据库文件", e);
    alerts::showerror(&hidden, "错误", "无法移走损坏的数据库文件: " + failure_text(e) + "。文件保持原样。");
    return false;
  }
  dbm().start();  // into the empty data directory, provisioned as on a first run
  return true;
}

// What the box of a database error advises after saying what failed; nothing where restarting cannot help.
std::string database_advice(const DatabaseError& error) {
  if (config().external_database()) return ", 请检查安装配置中的数据库地址 (db_uri) 和网络连接后重试。";
  auto* ended = dynamic_cast<const ServerExitError*>(&error);
  if (ended &&
      (ended->cause() == ServerExitError::Cause::DamagedData || ended->cause() == ServerExitError::Cause::DiskFull))
    return "。";
  return ", 请重启电脑或关闭mongod进程后重试。";
}

}  // namespace

fs::path application_lock_file() {
  return application_lock_path();  // shared with the command line's runs
}

bool relock_workspace() {
  g_workspace_lock.reset();
  return lock_workspace();
}

void install_termination_handlers() {
  static bool installed = false;
  if (installed) return;
  const int requests = termination_requests();
  if (requests < 0) return;
  installed = true;
  auto* notifier = new QSocketNotifier(requests, QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [requests] {
    take_termination_request(requests);
    g_quit_requested = true;
    if (g_window)
      g_window->on_quit();
    else
      QCoreApplication::quit();
  });
}

int run_application(const StartupHooks& hooks) {
  install_chinese_translations();
  register_application_fonts();

  // 1. The configuration (settings loaded, log folder created).
  if (!startup_step([] { init_config(); })) return 1;
  // A second start of a running workspace says so and touches nothing of the first run (server, log).
  if (!lock_workspace()) {
    std::string message = config().app_name + " 已在运行, 请使用已打开的窗口。";
    std::cerr << message << std::endl;
    HiddenApp hidden;
    alerts::showinfo(&hidden, "提示", message);
    return 0;
  }
  struct Unlock {
    ~Unlock() { g_workspace_lock.reset(); }  // on every way out, after the server has stopped
  } unlock;

  // 2. The database client (connects on first use) and the server manager.
  reset_dbm();
  reconnect();

  // 3. The application log.
  if (!startup_step([] { setup_logging(); })) return 1;
  auto logger = get_logger("main");
  // The PDF writer's fonts are registered once, before any export worker can start.
  try {
    init_pdf_fonts();
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "无法加载内置字体", e);
  }

  // 4. The server is stopped at exit, whatever the way out.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(stop_database_quietly);
  }

  std::unique_ptr<App> window;
  int status = 0;
  try {
    if (hooks.before_database_start) hooks.before_database_start(dbm());
    if (!start_database()) {  // 5.
      status = 1;
    } else if (!g_quit_requested) {
      window = std::make_unique<App>();  // 6.
      g_window = window.get();
      if (hooks.start_in_tray) window->start_in_tray();
      migrate();  // 7.
      logger->info("主界面已就绪");
      QApplication::exec();  // 8.
    }
  } catch (const DatabaseError& e) {
    log_exception(logger, spdlog::level::err, "数据库错误", e);
    std::unique_ptr<HiddenApp> hidden;
    QWidget* master = window.get();
    if (!master) {
      hidden = std::make_unique<HiddenApp>();
      master = hidden.get();
    }
    // The box names what failed and, for a deployment, its hosts; the driver's own words are in the log.
    alerts::showerror(master, "错误", "数据库错误: " + failure_text(e) + database_advice(e));
    status = 1;
  } catch (const std::exception& e) {
    if (window) window->on_quit();
    log_exception(logger, spdlog::level::err, "启动失败", e);
    std::cerr << describe_exception(e) << std::endl;
    status = 1;
  }
  window.reset();
  // 9.
  stop_database_quietly();
  return status;
}

}  // namespace tarnwick
