// The application killed with SIGKILL while it writes the archive, and started again: what the user finds.
// The kills hit a process that runs the application's own code (kill_runner); the next start is the whole
// application (window, server, event loop) of kill_runner's "start".
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "db/dbms.h"
#include "db/repository.h"
#include "export/export_jobs.h"
#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

extern char** environ;

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

constexpr int kTopics = 120;

// Waits for the condition; the machine may be slow and busy, so the deadline is generous.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds deadline = 120s) {
  auto start = std::chrono::steady_clock::now();
  while (!condition()) {
    if (std::chrono::steady_clock::now() - start > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Json talk(std::int64_t id) {
  char time[40];
  std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:00:00.000+0800", int(1 + id % 12), int(1 + id % 28),
                int(id % 24));
  return Json{{"topic_id", id},
              {"group", {{"group_id", 9}}},
              {"type", "talk"},
              {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", "正文 " + std::to_string(id)}}},
              {"create_time", time}};
}

class KillTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path app = testing::make_app_dir();
  int port = testing::free_port();
  std::vector<pid_t> started;

  void SetUp() override {
    set_application_dir(app);
    testing::reload_config();
    testing::TestDatabase db;  // the archive a user has: topics in the server's files
    Topics topics;
    for (int id = 1; id <= kTopics; ++id) topics.push_back(talk(id));
    bulk_save_topics(topics);
    ASSERT_EQ(count_talk(""), kTopics);
  }
  void TearDown() override {
    for (pid_t pid : started) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGTERM);
      bool ended = eventually([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 30s);
      if (!ended && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    // A killed run leaves its server; it serves one of the test's folders and goes with them.
    stop_servers_of({home.path(), extra_place});
    close_logging();
    if (!extra_place.empty()) fs::remove_all(extra_place);
  }

  fs::path extra_place;  // a folder outside the test's home, removed at the end

  pid_t spawn(std::vector<std::string> args) {
    args.insert(args.begin(),
                {(testing::build_dir() / "tests/kill_runner").string(), app.string(), std::to_string(port)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    started.push_back(pid);
    return pid;
  }
  void kill_outright(pid_t pid) const {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Nothing of the killed run is left where a later process of the same id would meet it (a file of that name
    // older than the test is an earlier process's).
    const fs::path counters = "/dev/shm/mongoc-" + std::to_string(pid);
    std::error_code ec;
    const auto written = fs::last_write_time(counters, ec);
    EXPECT_TRUE(ec || written < began) << "the database driver's counters, " << counters;
  }
  const fs::file_time_type began = fs::file_time_type::clock::now();
  static void stop_servers_of(const std::vector<fs::path>& places) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = testing::read_text(entry.path() / "cmdline");
      for (const auto& place : places)
        if (!place.empty() && cmdline.find("mongod") != std::string::npos &&
            cmdline.find(place.string()) != std::string::npos)
          kill(std::stoi(name), SIGKILL);
    }
  }

  // How often the log holds the text. The log moves with the workspace, and a kill during a copy leaves it at
  // both places, so the fuller one counts.
  static std::size_t count_in_logs(const std::vector<fs::path>& places, const std::string& text) {
    std::size_t most = 0;
    for (const auto& place : places) {
      std::string log = testing::read_text(place / "log/app.log");
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      most = std::max(most, n);
    }
    return most;
  }
  // The next start: the whole application, until its window is up (the log moves with the workspace, so both
  // places are read).
  pid_t start_again(const std::vector<fs::path>& places) {
    const std::size_t before = count_in_logs(places, "主界面已就绪");
    pid_t pid = spawn({"start"});
    bool ready = eventually(
        [&] { return count_in_logs(places, "主界面已就绪") > before || waitpid(pid, nullptr, WNOHANG) != 0; });
    EXPECT_TRUE(ready);
    EXPECT_EQ(count_in_logs(places, "主界面已就绪"), before + 1) << "the next start did not come up";
    return pid;
  }
  // What the user sees of the archive once the window is up: the workspace the settings name and its topics.
  fs::path settings_workspace() const {
    // No setting.json yet: the default workspace, as a start reads it.
    if (!fs::exists(config().setting_file())) return Setting::defaults().workspace;
    return fs::path(Json::parse(testing::read_text(config().setting_file()))["workspace"].get<std::string>());
  }
  std::int64_t topics_seen() {
    config().db_port = port;
    reconnect();
    return count_talk("");
  }
  // Ends the program as the close button would.
  int close(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

struct MovePoint {
  const char* line;  // the kill comes while the move shows this line
  bool ends_at_new;  // the next start works in the new place
};

class MoveKillTest : public KillTest {
 protected:
  // Kills a move at the point and checks the next start: the settings name a workspace that holds every topic,
  // the other place holds no part of the archive, and the log says what the start did.
  void kill_at(const fs::path& new_place, const MovePoint& point) {
    SCOPED_TRACE(point.line);
    const fs::path old_place = config().setting.workspace;
    const fs::path notes = home.path() / "notes.txt";
    fs::remove(notes);
    pid_t mover = spawn({"move", new_place.string(), point.line, notes.string()});
    bool reached = eventually([&] {
      return testing::read_text(notes).find("已停在: ") != std::string::npos || waitpid(mover, nullptr, WNOHANG) != 0;
    });
    ASSERT_TRUE(reached);
    ASSERT_NE(testing::read_text(notes).find(std::string("已停在: ") + point.line), std::string::npos)
        << testing::read_text(notes);
    kill_outright(mover);

    const fs::path archive = point.ends_at_new ? new_place : old_place;
    const fs::path other = point.ends_at_new ? old_place : new_place;
    const std::string said = point.ends_at_new ? "上次移动工作目录时程序意外退出, 已完成移动, 工作目录现为 "
                                               : "上次移动工作目录时程序意外退出, 已撤销移动, 工作目录仍为 ";
    const std::size_t recoveries = count_in_logs({old_place, new_place}, "上次移动工作目录时程序意外退出");
    const std::size_t said_before = count_in_logs({old_place, new_place}, said + archive.string());
    pid_t next = start_again({old_place, new_place});
    testing::reload_config();  // the settings as the next start left them
    EXPECT_EQ(settings_workspace(), archive);
    EXPECT_EQ(topics_seen(), kTopics);
    EXPECT_TRUE(fs::is_directory(archive / "data/mongo"));
    EXPECT_FALSE(fs::exists(other / "data"));
    EXPECT_EQ(testing::read_text(archive / "data/download/big.bin").size(), 24u << 20);
    EXPECT_EQ(count_in_logs({archive}, said + archive.string()), said_before + 1)
        << testing::read_text(archive / "log/app.log");
    EXPECT_EQ(count_in_logs({old_place, new_place}, "上次移动工作目录时程序意外退出"), recoveries + 1);
    EXPECT_FALSE(fs::exists(home.path() / ".tarnwick/workspace_move.json"));
    EXPECT_EQ(close(next), 0);
    // The next kill starts from wherever this one left the archive.
  }

  void SetUp() override {
    KillTest::SetUp();
    // Something to copy for a while: a downloaded file of 24 MB.
    std::string bytes(24u << 20, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes) b = char(random());
    fs::create_directories(config().download_dir());
    std::ofstream(config().download_dir() / "big.bin", std::ios::binary) << bytes;
  }
};

TEST_F(MoveKillTest, AMoveOnOneDiskKilledAtEachStepStartsWithTheWholeArchive) {
  // One place on the same disk; each kill moves between the two.
  const fs::path a = config().setting.workspace;
  const fs::path b = home.path() / "moved";
  const std::vector<MovePoint> points = {
      {"正在移动数据...", false},         // the journal written and the server stopped; nothing moved yet
      {"正在启动数据库...", true},        // every entry renamed into the new place; setting.json not yet
      {"正在重新配置日志服务...", true},  // the server runs in the new place; setting.json not yet
  };
  fs::path from = a, to = b;
  for (const auto& point : points) {
    kill_at(to, point);
    if (point.ends_at_new) std::swap(from, to);
  }
}

TEST_F(MoveKillTest, AMoveAcrossDisksKilledAtEachStepStartsWithTheWholeArchive) {
  std::string tmpl = "/dev/shm/tarnwick-kill-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  extra_place = tmpl;
  struct stat here {
  }, there{};
  ASSERT_EQ(::stat(home.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(extra_place.c_str(), &there), 0);
  ASSERT_NE(here.st_dev, there.st_dev) << "/dev/shm must be another file system than " << home.path();

  const fs::path b = extra_place / "moved";
  const std::vector<MovePoint> points = {
      {"正在复制 data: 5", false},      // a part of the data copied
      {"正在校验 data: 5", false},      // a part of the copy compared with the original
      {"正在删除原位置的 data", true},  // every copy whole and on its disk; the originals about to go
      {"正在启动数据库...", true},      // the originals gone; setting.json not yet
  };
  fs::path from = config().setting.workspace, to = b;
  for (const auto& point : points) {
    kill_at(to, point);
    if (point.ends_at_new) std::swap(from, to);
  }
}

// A bulk export killed while it writes a document: the archive is whole, and every file under a final name is a
// whole document; what the kill interrupted is under a hidden temporary name only.
TEST_F(KillTest, ABulkExportKilledWhileWritingLeavesNoHalfFileUnderAFinalName) {
  const fs::path out = config().export_dir() / "killed";
  fs::create_directories(out);
  pid_t exporter = spawn({"export", out.string()});
  auto folders = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(out)) n += e.is_directory();
    return n;
  };
  auto writing = [&] {
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.path().filename().string().front() == '.') return true;
    return false;
  };
  bool mid_write =
      eventually([&] { return (folders() >= 10 && writing()) || waitpid(exporter, nullptr, WNOHANG) != 0; });
  kill_outright(exporter);
  ASSERT_TRUE(mid_write);
  ASSERT_LT(folders(), std::size_t(kTopics)) << "the export ended before the kill";

  const fs::path workspace = config().setting.workspace;
  pid_t next = start_again({workspace});
  EXPECT_EQ(topics_seen(), kTopics);

  // The same export run to its end, for what each whole file holds.
  const fs::path whole = config().export_dir() / "whole";
  fs::create_directories(whole);
  ExportRequest request;
  request.topic_count = kTopics;
  ExportJob job(request, std::make_shared<ProgressQueue>(), std::make_shared<std::atomic<bool>>(true));
  job._export_search_result(whole, QueryParams{}, false);
  ASSERT_EQ(job.success(), kTopics);

  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
    const fs::path rel = e.path().lexically_relative(out);
    const std::string bytes = testing::read_text(e.path());
    const std::string ext = e.path().extension().string();
    SCOPED_TRACE(rel.string());
    if (ext == ".md") {
      EXPECT_EQ(bytes, testing::read_text(whole / rel));
    } else if (ext == ".pdf") {
      EXPECT_NE(bytes.find("%%EOF", bytes.size() > 32 ? bytes.size() - 32 : 0), std::string::npos);
    } else if (ext == ".docx") {
      EXPECT_NE(bytes.find(std::string("PK\x05\x06", 4), bytes.size() > 64 ? bytes.size() - 64 : 0), std::string::npos);
    } else {
      ADD_FAILURE() << "unexpected file";
    }
    ++checked;
  }
  EXPECT_GE(checked, 10);
  EXPECT_EQ(close(next), 0);
}

}  // namespace
}  // namespace tarnwick
