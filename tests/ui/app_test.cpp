#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QLockFile>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "db/dbms.h"
#include "db/repository.h"
#include "db/workspace_move.h"
#include "harvest/harvest_testing.h"
#include "maker_fixture.h"
#include "shell/background_task.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/chinese_text.h"
#include "testsupport/damaged_file.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/entry.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

bool marked(QPushButton* b) {
  return b->property("selected").toBool();
}

// The pages read the stored planet links while they are built, so the main window needs its database server.
TEST(MainWindow, PagesSwitchAndKeepTheirEntryMarked) {
  testing::TempHome home;
  testing::TestDatabase database;
  testing::use_application_fonts();
  App app;
  EXPECT_EQ(app.current_frame(), "download");
  EXPECT_TRUE(marked(app.download_btn));
  EXPECT_EQ(app.windowTitle(), "Tarnwick");

  app.setting_btn->click();
  EXPECT_EQ(app.current_frame(), "setting");
  EXPECT_TRUE(marked(app.setting_btn));
  EXPECT_FALSE(marked(app.download_btn));
  EXPECT_TRUE(app.setting_frame->isVisible());
  EXPECT_FALSE(app.download_frame->isVisible());

  app._select_frame_by_name("nowhere");
  EXPECT_EQ(app.current_frame(), "");
  for (auto* b : {app.download_btn, app.search_btn, app.export_btn, app.setting_btn, app.help_btn})
    EXPECT_FALSE(marked(b));

  QWidget* before = app.download_frame;
  app._select_frame_by_name("download");
  EXPECT_EQ(app.download_frame, before);  // pages are built once and kept
}

// On every page each button with words is wide enough for them: a row that holds more controls than fit squeezes
// its buttons below their text ("刷新星球列表" showed as "新星球列").
TEST(MainWindow, EveryButtonShowsItsWholeText) {
  testing::TempHome home;
  testing::TestDatabase database;
  testing::use_application_fonts();
  App app;
  app.show();
  for (auto* page : {app.download_btn, app.search_btn, app.export_btn, app.setting_btn, app.help_btn}) {
    page->click();
    QApplication::processEvents();
    for (auto* button : app.findChildren<QAbstractButton*>()) {
      if (!button->isVisible() || button->text().isEmpty()) continue;
      const std::string where = page->text().toStdString() + ": " + button->text().toStdString();
      // A push button's words need its frame around them (the style's 80-pixel minimum is not needed); a check
      // box or radio its whole size.
      const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
      if (qobject_cast<QPushButton*>(button))
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 2 * frame) << where;
      else
        EXPECT_GE(button->width(), button->sizeHint().width()) << where;
      EXPECT_LE(button->mapTo(&app, QPoint(button->width(), 0)).x(), app.width()) << where;
    }
  }
}

// With the database server stopped in its tracks (SIGSTOP: connections hang and nothing answers), showing each
// page and pressing what reads the archive leaves the window answering: an event posted after each action is
// handled within 200 ms, where a wait for the database would take seconds.
TEST(MainWindow, WithTheDatabaseUnreachableEveryPageKeepsAnswering) {
  testing::TempHome home;
  testing::TestDatabase database;
  testing::use_application_fonts();
  alerts_testing::reset();
  add_planet_link(PlanetLink("星球", "https://wx.zsxq.com/group/1001"));
  App app;
  ASSERT_TRUE(testing::settle());
  const pid_t server = database.manager().pid();
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server};

  auto answer_time = [](const std::function<void()>& act) {
    const auto start = std::chrono::steady_clock::now();
    act();
    bool handled = false;
    QTimer::singleShot(0, [&] { handled = true; });
    while (!handled) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"the download page shown", [&] { testing::click(app.download_btn); }},
      {"its planets read again", [&] { app.download_frame->links_frame->refresh_options(); }},
      {"a planet chosen", [&] { app.download_frame->links_frame->option_menu->activated(0); }},
      {"the export page shown", [&] { testing::click(app.export_btn); }},
      {"its planet list refreshed", [&] { testing::click(app.export_frame->refresh_button); }},
      {"an export counted",
       [&] {
         app.export_frame->start_entry->setText("2024-01-01 00:00:00");
         app.export_frame->end_entry->setText("2024-12-31 00:00:00");
         testing::click(app.export_frame->export_button);
       }},
      {"the settings page shown", [&] { testing::click(app.setting_btn); }},
      {"the help page shown", [&] { testing::click(app.help_btn); }},
      // Last: the search's loading window takes the input until its count arrives.
      {"the search page shown", [&] { testing::click(app.search_btn); }},
      {"its planet list refreshed", [&] { testing::click(app.search_frame->refresh_button); }},
      {"a search", [&] { testing::click(app.search_frame->search_button); }},
  };
  for (const auto& c : cases) EXPECT_LT(answer_time(c.act), std::chrono::milliseconds(200)) << c.what;

  // Once the server answers again, what the pages asked for arrives: the search and the export find nothing.
  alerts_testing::queue_answer(std::string("Ok"));
  alerts_testing::queue_answer(std::string("Ok"));
  kill(server, SIGCONT);
  ASSERT_TRUE(testing::settle());
  std::set<std::string> texts;
  for (const auto& box : alerts_testing::shown()) texts.insert(box.text);
  EXPECT_EQ(texts, (std::set<std::string>{"没有找到任何帖子", "没有搜索到相关内容"}));
  EXPECT_EQ(app.search_frame->planet_chooser->currentText(), "星球");
  EXPECT_EQ(app.export_frame->planet_menu->currentText(), "星球");
  alerts_testing::reset();
}

TEST(MainWindow, WidthIsFixedAndHeightGrowsToTheScreen) {
  testing::TempHome home;
  testing::TestDatabase database;
  App app;
  EXPECT_EQ(app.minimumSize(), QSize(800, 600));
  EXPECT_EQ(app.maximumWidth(), 800);
  EXPECT_EQ(app.maximumHeight(), QGuiApplication::primaryScreen()->geometry().height());
  app.resize(1000, 700);
  EXPECT_EQ(app.size(), QSize(800, 700));
  app.resize(300, 300);
  EXPECT_EQ(app.size(), QSize(800, 600));
}

// One quit in the middle of some work: a fresh home and database server, a hundred stored talks, a main window
// whose harvester gets scripted browsers, and the program's event loop, which on_quit has to end. The update
// check asks a port where nothing listens unless the case points it elsewhere.
struct QuitWorld {
  testing::TempHome home;
  testing::TestDatabase database;
  testing::ScriptedBrowsers browsers;
  testing::UrlCatcher opened;
  std::unique_ptr<testing::MakerServer> maker;
  std::unique_ptr<testing::LoopbackServer> silent_service;
  fs::path old_workspace = config().setting.workspace;
  fs::path destination;
  std::int64_t stored = 0;
  std::unique_ptr<App> app;
  bool quit_returned = false;
  bool finished_at_quit = false;

  QuitWorld() {
    testing::use_application_fonts();
    setup_logging();
    alerts_testing::reset();
    QDesktopServices::setUrlHandler("http", &opened, "open");
    config().updater_url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/";
    store_talks(100, 100, "正文");
  }
  ~QuitWorld() {
    app.reset();
    QDesktopServices::unsetUrlHandler("http");
    alerts_testing::reset();
    close_logging();
    reset_tasks_stopping();
  }

  void store_talks(int count, std::int64_t first_id, const std::string& text) {
    Topics topics;
    for (int i = 0; i < count; ++i)
      topics.push_back(Json{{"topic_id", first_id + i},
                            {"group", {{"group_id", 9}}},
                            {"type", "talk"},
                            {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", text}}},
                            {"create_time", "2024-05-01T08:00:00.000+0800"}});
    bulk_save_topics(topics);
    stored += count;
  }

  void quit() {
    app->on_quit();
    quit_returned = true;
    finished_at_quit = all_tasks_finished();
  }
  // Quits from the event loop as soon as `ready` holds, also from inside a box's own loop.
  void quit_when(std::function<bool()> ready) {
    auto* poll = new QTimer(app.get());
    QObject::connect(poll, &QTimer::timeout, app.get(), [this, poll, ready = std::move(ready)] {
      if (!ready()) return;
      poll->stop();
      quit();
    });
    poll->start(10);
  }
  std::string log_text() const { return testing::read_text(config().log_file()); }
};

struct QuitCase {
  const char* name;
  // Before the window is built; may be empty.
  std::function<void(QuitWorld&)> prepare;
  // Runs from the event loop once the window is shown; starts the work and quits while it is under way.
  std::function<void(QuitWorld&)> start;
  // The task the quit found unfinished and waited for, as the log names it; null when the quit cannot know
  // (a search's read may end while the matches are counted) or when nothing is left to wait for.
  const char* waits_for;
  // After the event loop has ended and the log is closed.
  std::function<void(QuitWorld&)> check;
};

// Quitting while each page's work runs: on_quit asks every task to stop, waits for them, hides the window and
// ends the event loop, and nothing the user stored is lost.
TEST(MainWindow, QuitInTheMiddleOfEachPagesWorkEndsEveryTaskAndTheEventLoop) {
  const QuitCase cases[] = {
      {"a keyword search whose page is still being read",
       [](QuitWorld& w) {
         // Five talks in three thousand hold the word: the read goes through the archive to find them.
         w.store_talks(3000, 10000, "日常");
         w.store_talks(5, 1, "稀有的词");
       },
       [](QuitWorld& w) {
         w.app->_select_frame_by_name("search");
         w.app->search_frame->keyword_entry->setText("稀有");
         w.app->search_frame->search_button->click();
         EXPECT_GT(w.app->search_frame->searches_pending(), 0);
         w.quit();
       },
       nullptr,
       [](QuitWorld& w) { EXPECT_TRUE(w.app->search_frame->cards().empty()) << "nothing is shown after the quit"; }},

      {"a workspace move", [](QuitWorld& w) { w.destination = testing::make_temp_dir("dest") / "ws"; },
       [](QuitWorld& w) {
         WorkspaceMoveOptions slow;
         slow.manager = &w.database.manager();
         slow.pause = std::chrono::milliseconds(200);  // the quit comes while the move is under way
         w.app->setting_frame->set_move_options(slow);
         w.app->setting_frame->set_directory_chooser(
             [dest = w.destination](QWidget*, const QString&, const QString&) { return QString::fromStdString(dest); });
         w.app->_select_frame_by_name("setting");
         alerts_testing::queue_answer(std::string(alerts::OK));
         w.app->setting_frame->workspace_button->click();
         EXPECT_TRUE(w.app->setting_frame->migrating());
         w.quit();
       },
       "workspace_move",
       [](QuitWorld& w) {
         // The move ran to its end before the program did, and the next start opens the archive there.
         EXPECT_EQ(Json::parse(testing::read_text(config().setting_file()))["workspace"], w.destination.string());
         EXPECT_EQ(config().setting.workspace, w.destination);
         EXPECT_TRUE(fs::exists(w.destination / "data" / "mongo"));
         EXPECT_FALSE(fs::exists(w.old_workspace / "data"));
       }},

      {"an update check waiting for the maker's service",
       [](QuitWorld& w) {
         w.silent_service =
             std::make_unique<testing::LoopbackServer>([](const testing::HttpRequest&) { return std::nullopt; });
         config().updater_url = w.silent_service->url("/api/update/tarnwick/");
         config().general_sleep_second = 0;
       },
       [](QuitWorld& w) { w.quit_when([&w] { return w.silent_service->count("/api/update/tarnwick/") > 0; }); },
       "update_check",
       [](QuitWorld& w) {
         EXPECT_NE(w.log_text().find("检查更新失败"), std::string::npos) << "the request timed out";
       }},

      {"an update check whose question is open",
       [](QuitWorld& w) {
         w.maker = std::make_unique<testing::MakerServer>();
         w.maker->write_update(R"({"version": "9.0.0", "url": "http://dl.invalid/", "note": ""})");
         config().updater_url = w.maker->base_url() + "api/update/tarnwick/";
         config().general_sleep_second = 0;
       },
       [](QuitWorld& w) { w.quit_when([] { return !testing::open_windows<alerts::MessageBox>().empty(); }); }, nullptr,
       [](QuitWorld& w) {
         ASSERT_EQ(alerts_testing::shown().size(), 1u);
         EXPECT_EQ(alerts_testing::shown()[0].title, "发现新版本");
         EXPECT_TRUE(testing::open_windows<alerts::MessageBox>().empty()) << "nobody is left to answer it";
         EXPECT_TRUE(w.opened.urls.empty());
       }},

      {"a bulk export", nullptr,
       [](QuitWorld& w) {
         w.app->_select_frame_by_name("export");
         w.app->export_frame->start_entry->setText("2024-01-01 00:00:00");
         w.app->export_frame->end_entry->setText("2024-12-31 00:00:00");
         alerts_testing::queue_answer(std::string(alerts::YES));
         w.app->export_frame->export_button->click();
         EXPECT_TRUE(w.app->export_frame->export_running());
         // The count arrives from its task; the quit comes once the job runs.
         w.quit_when([&w] { return w.app->export_frame->progress_window() != nullptr; });
       },
       "export_thread",
       [](QuitWorld& w) {
         std::int64_t written = 0;
         for (const auto& entry : fs::recursive_directory_iterator(config().export_dir()))
           written += entry.path().extension() == ".pdf";
         EXPECT_LT(written, 100) << "the job stopped between two topics";
         EXPECT_NE(w.log_text().find("导出已停止"), std::string::npos);
       }},

      {"a harvest in an open browser",
       [](QuitWorld&) {
         add_planet_link(PlanetLink("星球", "https://wx.zsxq.com/group/1001"));
         config().setting.time_login_wait = 0;
         config().idle_sleep_second = 1;
         config().general_sleep_second = 1;
         config().setting.time_wait_scratch = 1;
       },
       [](QuitWorld& w) {
         w.app->download_frame->open_button->click();
         w.quit_when([&w] { return w.app->download_frame->log_box->toPlainText().contains("没有更多内容需要下载"); });
       },
       nullptr,  // the harvest is stopped, and waited for, before the tasks are
       [](QuitWorld& w) {
         ASSERT_EQ(w.browsers.sessions.size(), 1u);
         EXPECT_EQ(w.browsers.sessions[0]->quits, 1) << "no browser outlives the program";
         EXPECT_FALSE(w.app->download_frame->browser_open());
       }},
  };
  for (const QuitCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w;
    if (c.prepare) c.prepare(w);
    w.app = std::make_unique<App>(w.browsers.factory());
    QTimer::singleShot(0, w.app.get(), [&] { c.start(w); });
    // A quit that leaves the loop running (a window that refuses to close) fails here instead of holding the test.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] {
      ADD_FAILURE() << "the event loop still ran";
      QCoreApplication::exit(1);
    });
    deadline.start(120000);
    EXPECT_EQ(QApplication::exec(), 0);
    deadline.stop();
    EXPECT_TRUE(w.quit_returned);
    EXPECT_TRUE(w.finished_at_quit) << unfinished_task_names();
    EXPECT_FALSE(w.app->isVisible());
    EXPECT_EQ(count_talk(""), w.stored) << "every stored talk is still there";
    close_logging();
    if (c.waits_for) {
      // The page's own task is among those waited for (a read of the archive may be under way beside it).
      const std::string log = w.log_text();
      const auto at = log.find("退出前等待后台任务结束: ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(c.waits_for), std::string::npos) << log.substr(at, 200);
    }
    c.check(w);
  }
}

// Start-up failures run the whole entry point in this process, with the error box answered by the test seam.
struct StartupTest : ::testing::Test {
  testing::TempHome home;
  void SetUp() override {
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string("Ok"));
  }
  void TearDown() override {
    close_logging();
    alerts_testing::reset();
  }
  // Starts the application from that folder, expects it to end with 1, and puts the application folder back.
  void run_failing_from(const fs::path& app_dir) {
    fs::path previous = application_dir();
    set_application_dir(app_dir);
    EXPECT_EQ(run_application(), 1);
    set_application_dir(previous);
    testing::reload_config();
  }
};

TEST_F(StartupTest, PortTakenShowsTheErrorBoxOverAHiddenRoot) {
  int fd = testing::listen_on(27018);
  if (fd < 0) GTEST_SKIP() << "port 27018 is in use by another program on this machine";
  int status = run_application();
  close(fd);
  EXPECT_EQ(status, 1);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showerror");
  EXPECT_EQ(shown[0].title, "错误");
  EXPECT_EQ(shown[0].text, "数据库错误: 数据库端口已被占用, 请重启电脑或关闭mongod进程后重试。");
  EXPECT_TRUE(testing::open_windows<App>().empty());
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("WARNING - 数据库未在运行"), std::string::npos);
}

// A server that ends while it starts: the box says why in Chinese, with advice only where restarting can help;
// the server's own words go to the log.
TEST_F(StartupTest, ServerThatExitsAtOnceIsToldByItsCause) {
  struct Case {
    const char* script;
    const char* box;
    const char* logged;
  };
  const Case cases[] = {
      {"echo 'lock file in use' >&2\nexit 48\n",
       "数据库错误: 数据库程序启动失败 (退出码 48), 请重启电脑或关闭mongod进程后重试。",
       "数据库程序启动失败 (退出码 48): lock file in use"},
      {"echo 'mongod: cannot listen' >&2\necho 'cause: port-in-use' >&2\nexit 48\n",
       "数据库错误: 数据库端口已被占用, 请重启电脑或关闭mongod进程后重试。", "mongod: cannot listen"},
      {"echo 'mongod: cannot open the data files, the disk is full' >&2\necho 'cause: disk-full' >&2\nexit 4\n",
       "数据库错误: 磁盘空间不足，请清理磁盘后再试。", "mongod: cannot open the data files, the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string("Ok"));
    fs::path fake = testing::make_temp_dir("fake") / "mongod";
    std::ofstream(fake) << "#!/bin/sh\n" << c.script;
    fs::permissions(fake, fs::perms::owner_all);
    StartupHooks real;
    real.before_database_start = [&](MongoManager& m) {
      m.set_mongod_path(fake);
      m.set_waits(5, 1);
      fs::create_directories(config().db_dir());
      std::ofstream(config().db_dir() / "existing.wt") << "data";
    };
    EXPECT_EQ(run_application(real), 1);
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].function, "showerror");
    EXPECT_EQ(shown[0].text, c.box);
    EXPECT_NE(testing::read_text(config().log_file()).find(c.logged), std::string::npos);
    close_logging();
  }
}

// The files of a data directory that SQLite writes (the database, its log, the log's index), byte for byte.
std::map<std::string, std::string> database_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"tarnwick-data.sqlite", "tarnwick-data.sqlite-wal", "tarnwick-data.sqlite-shm"})
    files[name] = fs::exists(dir / name) ? testing::read_text(dir / name) : "(no file)";
  return files;
}

// An archive of several megabytes of talks written by our server on a port of the test's own, whose file's last
// megabyte is then garbled as a failing disk leaves it.
void write_damaged_archive(int port) {
  config().db_port = port;
  reconnect();
  {
    MongoManager m(config().db_dir(), config().db_log_file(), config().db_host, port, "mongod");
    m.set_waits(0.5, 15);
    m.start();
    std::mt19937_64 random(3);
    Topics topics;
    for (int i = 0; i < 800; ++i) {
      topics.push_back(
          Json{{"topic_id", 1000 + i},
               {"group", {{"group_id", 9}}},
               {"type", "talk"},
               {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", testing::chinese_text(random, 2000)}}},
               {"create_time", "2024-05-01T08:00:00.000+0800"}});
    }
    bulk_save_topics(topics);
    m.stop();
  }
  fs::path file = config().db_dir() / "tarnwick-data.sqlite";
  ASSERT_GE(fs::file_size(file), std::uintmax_t{4} << 20);
  testing::garble_database_end(file, 1 << 20, 5);
}

// A damaged archive: the start says so at once and asks. No ends the run with every file as it was; Yes keeps
// the files aside under a dated name, byte for byte, and the application starts on an empty archive.
TEST_F(StartupTest, DamagedArchiveIsKeptAsideForAnEmptyOneWhenTheUserSaysSo) {
  int port = testing::free_port();
  write_damaged_archive(port);
  fs::path dir = config().db_dir();
  auto damaged = database_files(dir);
  StartupHooks hooks;
  hooks.before_database_start = [&](MongoManager&) {
    config().db_port = port;
    reset_dbm();
    reconnect();
    dbm().set_waits(0.5, 15);
  };
  // The question names the folder the files will be kept in: "mongo.损坏-<today>" beside the data directory.
  const std::string before = "数据库文件已损坏，无法打开。\n\n是否将损坏的文件原样保留在 ";
  const std::string after = "，并以空的存档启动？选 No 则退出，文件不动。";
  auto folder_named = [&](const std::string& question) {
    EXPECT_EQ(question.rfind(before, 0), 0u) << question;
    EXPECT_TRUE(question.ends_with(after)) << question;
    if (question.size() < before.size() + after.size()) return fs::path();
    fs::path folder = question.substr(before.size(), question.size() - before.size() - after.size());
    EXPECT_EQ(folder.parent_path(), dir.parent_path());
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("mongo\\.损坏-\\d{4}-\\d{2}-\\d{2}")))
        << folder;
    return folder;
  };

  alerts_testing::reset();
  alerts_testing::queue_answer(std::string(alerts::NO));
  EXPECT_EQ(run_application(hooks), 1);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "askyesno");
  EXPECT_EQ(shown[0].title, "数据库文件已损坏");
  EXPECT_FALSE(fs::exists(folder_named(shown[0].text)));
  EXPECT_TRUE(testing::open_windows<App>().empty());
  EXPECT_TRUE(database_files(dir) == damaged) << "the damaged files changed";
  close_logging();
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find("数据库文件已损坏: mongod: cannot open the data files, they are damaged: page "),
            std::string::npos);
  EXPECT_NE(log.find("退出程序，损坏的数据库文件保持原样"), std::string::npos);

  alerts_testing::reset();
  alerts_testing::queue_answer(std::string(alerts::YES));
  std::int64_t talks = -1;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto windows = testing::open_windows<App>();
    if (windows.empty()) return;
    poll.stop();
    talks = count_talk("");
    save_setting("after the damage", Json(true));
    testing::close_from_title_bar(windows[0]);
  });
  poll.start(50);
  EXPECT_EQ(run_application(hooks), 0);
  EXPECT_EQ(talks, 0) << "the start was not on an empty archive";
  ASSERT_EQ(alerts_testing::shown().size(), 1u);
  fs::path aside = folder_named(alerts_testing::shown()[0].text);
  EXPECT_TRUE(database_files(aside) == damaged) << "the kept files differ from the damaged ones";
  EXPECT_TRUE(fs::exists(dir / "tarnwick-data.sqlite"));
  EXPECT_NE(testing::read_text(config().log_file()).find("损坏的数据库文件已移到 " + aside.string()),
            std::string::npos);
}

TEST_F(StartupTest, MissingServerProgramEndsWithoutABox) {
  StartupHooks hooks;
  hooks.before_database_start = [](MongoManager& m) { m.set_mongod_path(config().setting.workspace / "nothing"); };
  EXPECT_EQ(run_application(hooks), 1);
  EXPECT_TRUE(alerts_testing::shown().empty());
  std::string log = testing::read_text(config().log_file());
  EXPECT_NE(log.find((config().setting.workspace / "nothing").string()), std::string::npos);
  EXPECT_NE(log.find("FileNotFoundError"), std::string::npos);
}

TEST_F(StartupTest, MissingInstallationFileIsShownAndEnds) {
  fs::path app_dir = testing::make_temp_dir("bare-app");
  run_failing_from(app_dir);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find((app_dir / "resource/installation.json").string()), std::string::npos);
}

TEST_F(StartupTest, DeploymentAddressThatIsNotAConnectionStringIsShownAndEnds) {
  fs::path app_dir = testing::make_app_dir();
  testing::set_installation_value(app_dir, "db_uri", "http://zsxq:secret@db.example.net/");
  run_failing_from(app_dir);
  auto shown = alerts_testing::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("db_uri 必须以 mongodb:// 或 mongodb+srv:// 开头"), std::string::npos);
  EXPECT_EQ(shown[0].text.find("secret"), std::string::npos);
}

// The real program in an application folder of its own, under the test's HOME. The fixture ends whatever it
// started, also when a check fails.
struct ProgramTest : ::testing::Test {
  testing::TempHome home;
  fs::path app = testing::make_app_dir();
  std::vector<pid_t> started;

  void SetUp() override { fs::copy_file(testing::build_dir() / "tarnwick", app / "tarnwick"); }
  void TearDown() override {
    for (pid_t pid : started) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGTERM);  // lets the program stop its database server
      for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    close_logging();
  }

  pid_t launch() {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.path().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl((app / "tarnwick").c_str(), "tarnwick", nullptr);
      _exit(127);
    }
    started.push_back(pid);
    return pid;
  }
  fs::path log_file() const { return home.path() / "tarnwick/log/app.log"; }
  std::size_t count_in_log(const std::string& text) const {
    std::string log = testing::read_text(log_file());
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds the line `times` times; the machine may be slow, so the deadline is generous.
  bool wait_for_log(const std::string& text, std::size_t times = 1) const {
    auto start = std::chrono::steady_clock::now();
    while (count_in_log(text) < times) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(90)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // Ends the program as the window's close button would and returns its exit status.
  int close_program(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The living database servers whose command line serves this workspace's data directory.
  std::vector<pid_t> servers_of_workspace() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      std::ifstream stat(entry.path() / "stat");
      std::string state((std::istreambuf_iterator<char>(stat)), {});
      if (cmdline.find(config().db_dir().string()) != std::string::npos && state.find(") Z ") == std::string::npos)
        found.push_back(std::stoi(name));
    }
    return found;
  }
  bool port_27018_taken() const { return testing::port_accepts(27018); }
};

TEST_F(ProgramTest, TerminationSignalClosesLikeTheCloseButton) {
  if (port_27018_taken()) GTEST_SKIP() << "port 27018 is in use";
  pid_t pid = launch();
  ASSERT_TRUE(wait_for_log("主界面已就绪")) << testing::read_text(log_file());
  EXPECT_EQ(close_program(pid), 0);
  EXPECT_NE(testing::read_text(log_file()).find("INFO   - 数据库已停止"), std::string::npos);
  EXPECT_FALSE(port_27018_taken());
  EXPECT_TRUE(servers_of_workspace().empty());
}

// A run killed outright leaves its server behind; the next start stops that server, starts its own, and finds
// everything written before the kill.
TEST_F(ProgramTest, StartAfterACrashTakesOverTheServerLeftBehind) {
  if (port_27018_taken()) GTEST_SKIP() << "port 27018 is in use";
  pid_t first = launch();
  ASSERT_TRUE(wait_for_log("主界面已就绪")) << testing::read_text(log_file());
  reconnect();
  save_setting("written_before_the_crash", Json("kept"));
  auto left = servers_of_workspace();
  ASSERT_EQ(left.size(), 1u);

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_EQ(servers_of_workspace(), left);  // the server outlives the program

  pid_t second = launch();
  ASSERT_TRUE(wait_for_log("主界面已就绪", 2)) << testing::read_text(log_file());
  EXPECT_EQ(count_in_log("INFO   - 已停止上次运行遗留的数据库进程 (pid " + std::to_string(left[0]) + ")"), 1u);
  auto now = servers_of_workspace();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], left[0]);
  reconnect();
  auto entry = find_setting("written_before_the_crash");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->value, "kept");
  EXPECT_EQ(close_program(second), 0);
  EXPECT_TRUE(servers_of_workspace().empty());
}

// A second start of the same workspace tells the user and ends, touching neither the first run's server nor
// its log.
TEST_F(ProgramTest, SecondInstanceSaysAlreadyRunningAndLeavesTheFirstAlone) {
  if (port_27018_taken()) GTEST_SKIP() << "port 27018 is in use";
  pid_t first = launch();
  ASSERT_TRUE(wait_for_log("主界面已就绪")) << testing::read_text(log_file());

  alerts_testing::reset();
  alerts_testing::queue_answer(std::string("Ok"));
  int status = run_application();
  auto shown = alerts_testing::shown();
  alerts_testing::reset();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].function, "showinfo");
  EXPECT_EQ(shown[0].title, "提示");
  EXPECT_EQ(shown[0].text, "Tarnwick 已在运行, 请使用已打开的窗口。");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(testing::open_windows<App>().empty());

  EXPECT_EQ(count_in_log("正在启动数据库"), 1u);
  EXPECT_EQ(count_in_log("数据库未在运行"), 0u);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
  reconnect();
  EXPECT_TRUE(is_server_alive());
  save_setting("after_second_start", Json(1));
  EXPECT_EQ(find_setting("after_second_start")->value, 1);
  EXPECT_EQ(close_program(first), 0);
}

// A crashed run's lock that names this very process (the system has given its id to this run, as Windows does
// after every restart) is stale: the run takes the workspace over instead of saying it is already running.
TEST_F(StartupTest, LockNamingThisVeryProcessIsTakenOver) {
  const QString file = QString::fromStdString(application_lock_file().string());
  fs::create_directories(application_lock_file().parent_path());
  QByteArray left;
  {
    QLockFile crashed(file);
    ASSERT_TRUE(crashed.tryLock(0));
    QFile held(file);
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    left = held.readAll();
  }
  QFile never_let_go(file);
  ASSERT_TRUE(never_let_go.open(QIODevice::WriteOnly));
  never_let_go.write(left);
  never_let_go.close();
  EXPECT_TRUE(relock_workspace());
}

// An existing deployment (our own server, started apart): the program starts no server of its own, creates
// its indexes there, and leaves it running when it ends.
TEST_F(ProgramTest, ExistingDeploymentIsUsedAndLeftRunning) {
  std::unique_ptr<testing::TestDatabase> deployment;
  int port = 0;
  {
    testing::TempHome elsewhere;
    deployment = std::make_unique<testing::TestDatabase>();
    port = config().db_port;
  }
  testing::set_installation_value(app, "db_uri",
                                  "mongodb://zsxq:" + std::string(testing::kTestDbPassword) +
                                      "@127.0.0.1:" + std::to_string(port) + "/zsxq?authSource=zsxq");
  pid_t pid = launch();
  ASSERT_TRUE(wait_for_log("主界面已就绪")) << testing::read_text(log_file());
  EXPECT_TRUE(servers_of_workspace().empty());
  EXPECT_FALSE(fs::exists(config().db_dir()));
  EXPECT_EQ(close_program(pid), 0);

  std::string log = testing::read_text(log_file());
  EXPECT_NE(log.find("正在连接数据库 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(log.find("正在启动数据库"), std::string::npos);
  EXPECT_EQ(log.find(testing::kTestDbPassword), std::string::npos);
  EXPECT_TRUE(deployment->manager().running());
  EXPECT_EQ(kill(deployment->manager().pid(), 0), 0);
  config().db_port = port;
  reconnect();
  EXPECT_TRUE(is_server_alive());
  // The program created the indexes in the deployment.
  Lease lease;
  mongoc_collection_t* talk = lease.collection("talk");
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(talk, nullptr);
  const bson_t* doc;
  int indexes = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++indexes;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(talk);
  EXPECT_GT(indexes, 1);
}

// An existing deployment that refuses the login or cannot be reached: an error box naming the host, with the
// driver's English in the log alone; the password is in neither the box nor the log.
TEST_F(StartupTest, ExistingDeploymentThatCannotBeUsedIsShownWithoutThePassword) {
  testing::TestDatabase deployment;
  struct Case {
    std::string name;
    int port;
    std::string password;
    std::string box_start;
  };
  int closed_port = testing::free_port();
  std::vector<Case> cases = {
      {"wrong password", config().db_port, "Wr0ngSecret-9876", "数据库错误: 数据库登录失败 127.0.0.1:"},
      {"unreachable", closed_port, testing::kTestDbPassword, "数据库错误: 无法连接数据库 127.0.0.1:"},
  };
  fs::path previous = application_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = testing::make_app_dir();
    testing::set_installation_value(
        app, "db_uri",
        "mongodb://zsxq:" + c.password + "@127.0.0.1:" + std::to_string(c.port) + "/zsxq?authSource=zsxq");
    set_application_dir(app);
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string("Ok"));
    EXPECT_EQ(run_application(), 1);
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              c.box_start + std::to_string(c.port) + ", 请检查安装配置中的数据库地址 (db_uri) 和网络连接后重试。");
    std::string log = testing::read_text(config().log_file());
    EXPECT_NE(log.find(c.box_start.substr(std::string("数据库错误: ").size()) + std::to_string(c.port) + ": "),
              std::string::npos);
    for (const std::string& secret : {c.password, std::string(testing::kTestDbPassword)}) {
      EXPECT_EQ(shown[0].text.find(secret), std::string::npos);
      EXPECT_EQ(log.find(secret), std::string::npos);
    }
    close_logging();
  }
  set_application_dir(previous);
  testing::reload_config();
}

}  // namespace
}  // namespace tarnwick
