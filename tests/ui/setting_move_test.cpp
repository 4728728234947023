// Moving the workspace from the settings page: the archive ends up whole in exactly one place, whether the move
// renames within a file system, copies across file systems, is refused, or fails half-way.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "db/repository.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/workspace_journal.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/setting_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using namespace std::chrono_literals;

// Writes the bytes as given and replaces an existing file. The stream is a temporary, so the file
// is closed when the statement ends and can be read or moved at once.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Takes the permission overrides away from the calling thread, and so from the threads it starts, so that a test
// run as root meets permission bits as a user does. Restores them when it ends.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // A capability number picks one of two 32-bit words and a bit in it: number 1 is word 0, mask
    // 1 << 1. Only the effective set is reduced; the permitted set stays, which is what lets the
    // destructor put the saved sets back. Capabilities belong to a thread, so the object has to
    // end on the thread that made it.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutPermissionOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// A folder on /dev/shm, a tmpfs: another file system than the temporary folder's.
fs::path make_shm_dir() {
  std::string tmpl = "/dev/shm/tarnwick-move-test-XXXXXX";
  // mkdtemp puts the real name over the six X's, so tmpl is then the path to return.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp on /dev/shm failed");
  return tmpl;
}

Json talk(std::int64_t id) {
  return Json{{"topic_id", id},
              {"group", {{"group_id", 7}}},
              {"type", "talk"},
              {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", "帖子 " + std::to_string(id)}}},
              {"create_time", "2024-03-01T10:00:00.000+0800"}};
}

// A workspace like a user's: the browser directory with its link to the program, downloads, the database
// (twenty-five topics) and the logs, with the application log open in it.
class MoveTest : public ::testing::Test {
 public:
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    fs::create_directories(config().setting_dir);
    // Noted now because a successful move changes config(). The rest of SetUp lays down what
    // expect_whole_at looks for: 25 topics, the link, 300000 bytes of image, the report and the
    // log line.
    old_ws = config().setting.workspace;
    setup_logging();
    db = std::make_unique<TestDatabase>();
    Topics topics;
    for (int i = 1; i <= 25; ++i) topics.push_back(talk(i));
    bulk_save_topics(topics);
    fs::create_directories(config().chrome_dir());
    fs::create_symlink("/usr/lib/chromium/chromium", config().chrome_binary());
    write_text(config().images_dir() / "123" / "large.jpg", std::string(300000, 'j'));
    write_text(config().download_dir() / "报告.pdf", "%PDF-1.4 report");
    get_logger("test")->info("before the move");
  }

  // The page goes first, since a move it started uses the database manager. Logging is closed
  // before the folders on /dev/shm are removed, because after a move there the log is open inside
  // one of them.
  void TearDown() override {
    cancel_window_waits();
    page.reset();
    db.reset();
    close_logging();
    for (const auto& dir : shm_dirs) fs::remove_all(dir);
    alerts_testing::reset();
  }

  // The manager stays owned by the fixture, so db has to outlive a move that uses these options.
  WorkspaceMoveOptions options() {
    WorkspaceMoveOptions o;
    o.manager = &db->manager();
    o.pause = 0ms;
    return o;
  }

  fs::path shm_dir() {
    shm_dirs.push_back(make_shm_dir());
    return shm_dirs.back();
  }

  // Chooses `destination` on the page, answers OK to every box, and waits until the move has ended.
  std::vector<alerts_testing::ShownBox> move_from_page(const fs::path& destination) {
    page = std::make_unique<SettingFrame>(nullptr);
    page->set_move_options(options());
    page->set_directory_chooser(
        [=](QWidget*, const QString&, const QString&) { return QString::fromStdString(destination.string()); });
    page->show();
    // The tests expect two boxes, the question and the result; the third answer is a spare. They
    // are queued ahead because the boxes open during the click and the wait.
    for (int i = 0; i < 3; ++i) alerts_testing::queue_answer(std::string(alerts::OK));
    click(page->workspace_button);
    // qWaitFor keeps the event loop running, which the page needs to notice that its move has
    // ended; after three minutes it gives up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->migrating(); }, 180000)) << "the move did not end";
    return alerts_testing::shown();
  }

  std::int64_t topics() { return count_talk(""); }

  // The workspace at `ws` holds everything SetUp put there, and nothing of it is elsewhere.
  void expect_whole_at(const fs::path& ws) {
    // read_symlink looks at the link without following it, so the program it names need not exist,
    // and a copy of the program in the link's place would fail here.
    EXPECT_EQ(fs::read_symlink(ws / "chrome-linux64" / "chrome"), "/usr/lib/chromium/chromium");
    EXPECT_EQ(read_text(ws / "data/download/images/123/large.jpg"), std::string(300000, 'j'));
    EXPECT_EQ(read_text(ws / "data/download/报告.pdf"), "%PDF-1.4 report");
    EXPECT_TRUE(fs::exists(ws / "data/mongo"));
    EXPECT_NE(read_text(ws / "log/app.log").find("before the move"), std::string::npos);
    EXPECT_EQ(config().setting.workspace, ws);
    EXPECT_TRUE(db->manager().running());
    EXPECT_EQ(topics(), 25) << "the database answers with the whole archive";
    // The log goes on in the same place.
    get_logger("test")->info("after the move");
    EXPECT_NE(read_text(ws / "log/app.log").find("after the move"), std::string::npos);
  }

  // The counterpart of expect_whole_at for the other place. It looks at the three top folders
  // only, so the workspace folder itself may stay behind.
  void expect_gone_from(const fs::path& ws) {
    for (const char* name : {"chrome-linux64", "data", "log"}) EXPECT_FALSE(fs::exists(ws / name)) << ws / name;
  }

  TempHome home;
  fs::path old_ws;
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<SettingFrame> page;
  std::vector<fs::path> shm_dirs;
};

TEST_F(MoveTest, MoveWithinOneFileSystemCarriesTheWholeArchive) {
  // The last folder does not exist yet, and its name has a space and Chinese characters that have
  // to survive the move and the settings file.
  const fs::path dest = make_temp_dir("dest") / "新 工作目录";
  ASSERT_EQ(topics(), 25);
  auto boxes = move_from_page(dest);

  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].function, "askokcancel");
  EXPECT_EQ(boxes[1].function, "showsuccess");
  EXPECT_EQ(boxes[1].text, "操作成功，请重启软件");
  EXPECT_FALSE(page->loading_window) << "the loading window is closed";
  expect_whole_at(dest);
  expect_gone_from(old_ws);
  EXPECT_EQ(Json::parse(read_text(config().setting_file()))["workspace"], dest.string());
  EXPECT_FALSE(fs::exists(workspace_journal_file())) << "the bookkeeping is done";
  EXPECT_NE(read_text(dest / "log/db.log").size(), 0u) << "the server logs at the new place";
}

TEST_F(MoveTest, MoveAcrossFileSystemsCopiesChecksAndThenRemovesTheOriginal) {
  const fs::path dest = shm_dir() / "ws";
  std::vector<std::string> progress;
  // Called without the page, so the progress texts can be collected and the move is over when the
  // call returns.
  migrate_workspace(
      dest, [&](const std::string& text) { progress.push_back(text); }, options());

  expect_whole_at(dest);
  expect_gone_from(old_ws);
  auto has = [&](const std::string& prefix) {
    return std::any_of(progress.begin(), progress.end(), [&](const auto& p) { return p.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(progress.front(), "正在日志服务...");
  EXPECT_TRUE(has("正在复制 data: 100%")) << "the copy reports its progress";
  EXPECT_TRUE(has("正在校验 data: 100%"));
  EXPECT_EQ(progress.back(), "正在重新配置日志服务...");
}

TEST_F(MoveTest, DestinationHoldingDataIsRolledBackToTheOldWorkspace) {
  const fs::path dest = make_temp_dir("dest");
  // The browser directory moves before data, so the conflict is met with one part already carried
  // over. Rolling back has to return that part and leave the foreign file alone.
  write_text(dest / "data" / "mine.txt", "someone else's data");
  auto boxes = move_from_page(dest);

  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].function, "showerror");
  EXPECT_EQ(boxes[1].text, "操作失败: 目标目录中已存在 data");
  expect_whole_at(old_ws);
  EXPECT_FALSE(fs::exists(dest / "chrome-linux64")) << "the browser moved first and came back";
  EXPECT_EQ(read_text(dest / "data" / "mine.txt"), "someone else's data");
  EXPECT_FALSE(fs::exists(dest / "data" / "mongo"));
  EXPECT_NE(read_text(old_ws / "log/app.log").find("操作失败: 目标目录中已存在 data"), std::string::npos);
  EXPECT_FALSE(fs::exists(config().setting_file())) << "a failed move writes no settings";
  EXPECT_FALSE(fs::exists(workspace_journal_file())) << "the move was put back whole";
  EXPECT_EQ(page->workspace_label->text().toStdString(), dest.string()) << "the label keeps the choice";
}

TEST_F(MoveTest, UnreadableFileAcrossFileSystemsIsRolledBack) {
  const fs::path dest = shm_dir() / "ws";
  const fs::path locked = config().download_dir() / "locked.bin";
  write_text(locked, "secret");
  // A copy has to open the file and fails, where a rename would not have noticed. The override has
  // to be off during the move, or root could read the file anyway. The bits come back before the
  // checks, which read the file too.
  fs::permissions(locked, fs::perms::none);
  {
    WithoutPermissionOverride as_a_user;
    EXPECT_THROW(migrate_workspace(dest, nullptr, options()), WorkspaceMoveError);
  }
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  expect_whole_at(old_ws);
  EXPECT_EQ(read_text(locked), "secret");
  for (const char* name : {"chrome-linux64", "data", "log"}) EXPECT_FALSE(fs::exists(dest / name)) << name;
  EXPECT_NE(read_text(old_ws / "log/app.log").find("操作失败: 无法读取 " + locked.string()), std::string::npos);
}

// Each destination is refused up front. An unchanged process id shows that the server was not even
// stopped, since a restart would give a new one. Errors are compared by their beginning because
// some go on with a path or a figure.
TEST_F(MoveTest, RefusedDestinationsTouchNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(MoveTest&)> destination;
    const char* error;
  } cases[] = {
      {"inside the workspace", [](MoveTest& t) { return t.old_ws / "data" / "new"; },
       "新的工作目录不能位于当前工作目录之中"},
      {"holding the workspace", [](MoveTest& t) { return t.old_ws.parent_path(); },
       "当前工作目录不能位于新的工作目录之中"},
      {"not writable",
       [](MoveTest&) {
         fs::path dir = make_temp_dir("readonly");
         // Read and enter but not write, so ws cannot be created inside; root is bound by this
         // only without the override.
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return dir / "ws";
       },
       "目标目录不可写: "},
      {"a file",
       [](MoveTest&) {
         fs::path f = make_temp_dir("file") / "f";
         write_text(f, "x");
         return f;
       },
       "目标路径不是目录: "},
      {"too small for the copy",
       [](MoveTest& t) {
         // A sparse file takes no room here but would be written out in full by a copy.
         std::ofstream(t.old_ws / "data" / "huge.bin").close();
         // 2^40 bytes are 1048576 MiB. The rest of the archive adds to that figure, so only the
         // leading 10485 is expected in the message.
         fs::resize_file(t.old_ws / "data" / "huge.bin", std::uintmax_t(1) << 40);
         return t.shm_dir() / "ws";
       },
       "目标磁盘空间不足: 需要 10485"},
  };
  const pid_t server = db->manager().pid();
  for (const auto& c : cases) {
    fs::path dest = c.destination(*this);
    // Made anew in each round, after the destination, so that setting up a case runs with the
    // usual rights.
    WithoutPermissionOverride as_a_user;
    try {
      migrate_workspace(dest, nullptr, options());
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const WorkspaceMoveError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(db->manager().pid(), server) << c.name << ": the server was not stopped";
    EXPECT_EQ(config().setting.workspace, old_ws) << c.name;
    EXPECT_FALSE(fs::exists(dest / "data")) << c.name;
  }
  fs::remove(old_ws / "data" / "huge.bin");
  expect_whole_at(old_ws);
}

TEST_F(MoveTest, ClosingTheWindowDuringAMoveStillWritesTheSettings) {
  const fs::path dest = make_temp_dir("dest") / "ws";
  page = std::make_unique<SettingFrame>(nullptr);
  WorkspaceMoveOptions slow = options();
  slow.pause = 200ms;  // the window closes while the move is under way
  page->set_move_options(slow);
  page->set_directory_chooser([=](QWidget*, const QString&, const QString&) { return QString::fromStdString(dest); });
  page->show();
  alerts_testing::queue_answer(std::string(alerts::OK));
  click(page->workspace_button);
  // Has to hold here, or the close below would come after the move and test nothing.
  ASSERT_TRUE(page->migrating());
  // No event loop runs between this and the read of the settings file, so the destructor itself
  // has to wait for the move and write the new path.
  page.reset();  // no poll runs after this

  // The next start opens the archive at its new place.
  EXPECT_EQ(Json::parse(read_text(config().setting_file()))["workspace"], dest.string());
  expect_whole_at(dest);
}

TEST_F(MoveTest, OpenBrowserStopsTheMoveBeforeAnythingMoves) {
  const fs::path dest = make_temp_dir("dest") / "ws";
  page = std::make_unique<SettingFrame>(nullptr);
  page->set_move_options(options());
  // The check takes effect after the question is confirmed, hence the two answers: one for the
  // question and one for the refusal.
  page->set_browser_running_check([] { return true; });
  page->set_directory_chooser([=](QWidget*, const QString&, const QString&) { return QString::fromStdString(dest); });
  alerts_testing::queue_answer(std::string(alerts::OK));
  alerts_testing::queue_answer(std::string(alerts::OK));
  click(page->workspace_button);

  auto boxes = alerts_testing::shown();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].function, "showerror");
  EXPECT_NE(boxes[1].text.find("浏览器正在运行"), std::string::npos) << boxes[1].text;
  EXPECT_FALSE(page->migrating());
  EXPECT_FALSE(page->loading_window);
  EXPECT_FALSE(fs::exists(dest));
  expect_whole_at(old_ws);
}

TEST_F(MoveTest, ExternalDatabaseIsLeftAlone) {
  const fs::path dest = make_temp_dir("dest") / "ws";
  const pid_t server = db->manager().pid();
  WorkspaceMoveOptions o = options();
  // With this the move leaves the server process alone while downloads and logs still go. They are
  // checked one by one here, not through expect_whole_at.
  o.database_is_external = [] { return true; };
  migrate_workspace(dest, nullptr, o);
  EXPECT_EQ(db->manager().pid(), server) << "the server was neither stopped nor restarted";
  EXPECT_TRUE(fs::exists(dest / "data" / "download" / "报告.pdf"));
  EXPECT_NE(read_text(dest / "log/app.log").find("before the move"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
