// The start after a run killed during a workspace move: every state a kill can leave, from the journal and the
// entries found at both places, ends with the settings naming the place that holds the whole archive.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/config.h"
#include "shell/log.h"
#include "shell/workspace_journal.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using testing::TempHome;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const std::vector<fs::path> kNames = {"chrome", "data", "log"};

// What an entry holds when whole; a part of it is a copy under way or an original being removed.
std::string whole_text(const fs::path& name) {
  return "all of " + name.string() + std::string(4096, 'x');
}

enum class At { none, whole, part };

void put_entry(const fs::path& dir, const fs::path& name, At at) {
  if (at == At::none) return;
  write(dir / name / "file", at == At::whole ? whole_text(name) : whole_text(name).substr(0, 100));
  if (at == At::whole) write(dir / name / "deeper/second", name.string());
}

bool is_whole(const fs::path& dir, const fs::path& name) {
  return testing::read_text(dir / name / "file") == whole_text(name) &&
         testing::read_text(dir / name / "deeper/second") == name.string();
}

std::string log_text() {
  setup_logging();
  close_logging();
  return testing::read_text(config().log_file());
}

struct Kill {
  const char* when;
  bool backwards;        // the journal is the one of a failed move being put back
  bool whole_at_target;  // the journal's phase
  std::map<std::string, At> at_old, at_new;
  bool settings_name_new;  // setting.json was written before the kill
  bool ends_at_new;
};

constexpr At W = At::whole, P = At::part, N = At::none;

const Kill kKills[] = {
    {"before the first entry moves", false, false, {{"chrome", W}, {"data", W}, {"log", W}}, {}, false, false},
    {"after the browser was renamed", false, false, {{"data", W}, {"log", W}}, {{"chrome", W}}, false, false},
    {"after the data was renamed", false, false, {{"log", W}}, {{"chrome", W}, {"data", W}}, false, false},
    {"after every rename, before the journal says so",
     false,
     false,
     {},
     {{"chrome", W}, {"data", W}, {"log", W}},
     false,
     false},
    {"after every rename, before setting.json", false, true, {}, {{"chrome", W}, {"data", W}, {"log", W}}, false, true},
    {"after setting.json, before the journal went",
     false,
     true,
     {},
     {{"chrome", W}, {"data", W}, {"log", W}},
     true,
     true},
    {"while the data is copied to another disk",
     false,
     false,
     {{"chrome", W}, {"data", W}, {"log", W}},
     {{"chrome", W}, {"data", P}},
     false,
     false},
    {"after the copies were checked, before the originals go",
     false,
     true,
     {{"chrome", W}, {"data", W}, {"log", W}},
     {{"chrome", W}, {"data", W}, {"log", W}},
     false,
     true},
    {"while the originals are removed",
     false,
     true,
     {{"data", P}, {"log", W}},
     {{"chrome", W}, {"data", W}, {"log", W}},
     false,
     true},
    // A failed move puts the entries back with a journal of its own, from the new place to the old.
    {"while a failed move copies the data back",
     true,
     false,
     {{"chrome", W}, {"data", P}},
     {{"chrome", W}, {"data", W}, {"log", W}},
     false,
     true},
    {"while a failed move removes the copies at the new place",
     true,
     true,
     {{"chrome", W}, {"data", W}, {"log", W}},
     {{"data", P}},
     false,
     false},
    {"while a failed move renames the entries back",
     true,
     false,
     {{"chrome", W}},
     {{"data", W}, {"log", W}},
     false,
     true},
};

TEST(WorkspaceRecovery, EveryKillPointStartsWithTheWholeArchiveNamedInTheSettings) {
  for (const Kill& kill : kKills) {
    SCOPED_TRACE(kill.when);
    TempHome home;
    const fs::path old_place = home.path() / "tarnwick";
    const fs::path new_place = home.path() / "moved";
    ASSERT_EQ(config().setting.workspace, old_place);
    fs::remove_all(old_place);  // the log folder this test's own start made
    for (const auto& name : kNames) {
      auto at = [&](const std::map<std::string, At>& side) {
        auto it = side.find(name.string());
        return it == side.end() ? N : it->second;
      };
      put_entry(old_place, name, at(kill.at_old));
      put_entry(new_place, name, at(kill.at_new));
    }
    config().setting.time_login_wait = 42;  // another setting, kept whatever happens
    config().setting.workspace = kill.settings_name_new ? new_place : old_place;
    fs::create_directories(config().setting_dir);
    save_setting();
    WorkspaceJournal journal{old_place, old_place, new_place, kNames, kill.whole_at_target};
    if (kill.backwards) std::swap(journal.from, journal.to);
    write_workspace_journal(journal);

    testing::reload_config();  // the next start

    const fs::path archive = kill.ends_at_new ? new_place : old_place;
    const fs::path other = kill.ends_at_new ? old_place : new_place;
    EXPECT_EQ(config().setting.workspace, archive);
    auto saved = Json::parse(testing::read_text(config().setting_file()));
    EXPECT_EQ(saved["workspace"], archive.string());
    EXPECT_EQ(saved["time_login_wait"], 42);
    for (const auto& name : kNames) {
      EXPECT_TRUE(is_whole(archive, name)) << name;
      EXPECT_FALSE(fs::exists(other / name)) << name;
    }
    EXPECT_FALSE(fs::exists(workspace_journal_file()));
    const std::string line = kill.ends_at_new ? "上次移动工作目录时程序意外退出, 已完成移动, 工作目录现为 "
                                              : "上次移动工作目录时程序意外退出, 已撤销移动, 工作目录仍为 ";
    EXPECT_NE(log_text().find(line + archive.string()), std::string::npos);
  }
}

// A journal found while another run holds the move is that run's: the start leaves it and the entries alone.
TEST(WorkspaceRecovery, ALiveMoveIsLeftToTheRunThatMakesIt) {
  TempHome home;
  const fs::path old_place = home.path() / "tarnwick";
  const fs::path new_place = home.path() / "moved";
  put_entry(old_place, "data", W);
  put_entry(new_place, "data", P);
  fs::create_directories(config().setting_dir);
  write_workspace_journal({old_place, old_place, new_place, kNames, false});
  {
    WorkspaceMoveLock live(config().setting_dir);
    ASSERT_TRUE(live.held());
    testing::reload_config();
    EXPECT_TRUE(fs::exists(workspace_journal_file()));
    EXPECT_TRUE(fs::exists(new_place / "data"));
    EXPECT_NE(log_text().find("另一个运行中的程序正在移动工作目录"), std::string::npos);
  }
  // Once that run has ended, the next start settles the move.
  testing::reload_config();
  EXPECT_FALSE(fs::exists(workspace_journal_file()));
  EXPECT_FALSE(fs::exists(new_place / "data"));
  EXPECT_TRUE(is_whole(old_place, "data"));
}

// A journal that is not one this program wrote moves nothing; the settings stay as they were.
TEST(WorkspaceRecovery, AJournalThatCannotBeReadTouchesNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"from\": "},
      {"a name outside the workspace",
       R"({"workspace": "/a", "from": "/a", "to": "/b", "names": ["../x"], "whole_at_target": true})"},
      {"no phase", R"({"workspace": "/a", "from": "/a", "to": "/b", "names": ["data"]})"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    TempHome home;
    const fs::path workspace = config().setting.workspace;
    write(workspace_journal_file(), text);
    testing::reload_config();
    EXPECT_EQ(config().setting.workspace, workspace);
    EXPECT_EQ(testing::read_text(workspace_journal_file()), text);
    EXPECT_NE(log_text().find("工作目录移动记录 " + workspace_journal_file().string() + " 无法读取, 未做处理"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick
