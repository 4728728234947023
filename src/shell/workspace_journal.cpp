#include "shell/workspace_journal.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "shell/errors.h"
#include "shell/log.h"

namespace tarnwick {

namespace {

bool lexists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path path_field(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string() || object[key].get<std::string>().empty())
    throw ValidationError(key, "不是路径");
  return utf8_path(object[key].get<std::string>());
}

}  // namespace

Json WorkspaceJournal::to_json() const {
  Json entries = Json::array();
  for (const auto& name : names) entries.push_back(utf8_text(name));
  return Json{{"workspace", utf8_text(workspace)},
              {"from", utf8_text(from)},
              {"to", utf8_text(to)},
              {"names", entries},
              {"whole_at_target", whole_at_target}};
}

WorkspaceJournal WorkspaceJournal::from_json(const Json& object) {
  if (!object.is_object()) throw ValidationError("journal", "不是对象");
  WorkspaceJournal j;
  j.workspace = path_field(object, "workspace");
  j.from = path_field(object, "from");
  j.to = path_field(object, "to");
  if (!object.contains("names") || !object["names"].is_array()) throw ValidationError("names", "不是列表");
  for (const auto& name : object["names"]) {
    if (!name.is_string()) throw ValidationError("names", "不是路径");
    fs::path p = utf8_path(name.get<std::string>());
    // Names stay below both places: a record naming "..", "/" or nothing is not one this program wrote.
    if (p.empty() || p.is_absolute() || utf8_text(p.lexically_normal()).rfind("..", 0) == 0)
      throw ValidationError("names", "不是工作目录中的条目: " + utf8_text(p));
    j.names.push_back(p);
  }
  if (!object.contains("whole_at_target") || !object["whole_at_target"].is_boolean())
    throw ValidationError("whole_at_target", "不是布尔值");
  j.whole_at_target = object["whole_at_target"].get<bool>();
  return j;
}

fs::path workspace_journal_file(const Config& c) {
  return c.setting_dir / "workspace_move.json";
}

void write_workspace_journal(const WorkspaceJournal& journal, const Config& c) {
  fs::create_directories(c.setting_dir);
  write_file_durably(workspace_journal_file(c), journal.to_json().dump(2));
}

void remove_workspace_journal(const Config& c) {
  fs::path file = workspace_journal_file(c);
  std::error_code ec;
  fs::remove(file, ec);
  flush_folder(c.setting_dir);
}

WorkspaceMoveLock::WorkspaceMoveLock(const fs::path& setting_dir) {
  fs::create_directories(setting_dir);
  _lock = std::make_unique<FolderLock>(setting_dir);
}

WorkspaceMoveLock::~WorkspaceMoveLock() = default;

bool WorkspaceMoveLock::held() const {
  return _lock && _lock->held();
}

fs::path settle_workspace_move(const WorkspaceJournal& journal) {
  const fs::path& whole = journal.whole_at_target ? journal.to : journal.from;
  const fs::path& other = journal.whole_at_target ? journal.from : journal.to;
  for (const auto& name : journal.names) {
    if (!lexists(other / name)) continue;
    if (lexists(whole / name)) {
      // A copy being made or an original being removed: the whole one is at the other place.
      fs::remove_all(other / name);
    } else {
      // Only a rename leaves an entry at one place alone, and a rename moves it whole.
      fs::create_directories((whole / name).parent_path());
      fs::rename(other / name, whole / name);
    }
  }
  return whole;
}

void recover_workspace_move(Config& c) {
  const fs::path file = workspace_journal_file(c);
  if (!lexists(file)) return;
  std::optional<WorkspaceMoveLock> lock;
  try {
    lock.emplace(c.setting_dir);
  } catch (const std::exception& e) {
    defer_log_warning("无法锁定设置目录, 本次启动不处理移动记录 " + utf8_text(file) + ": " + e.what());
    return;
  }
  if (!lock->held()) {
    defer_log_warning("另一个运行中的程序正在移动工作目录, 本次启动不处理移动记录 " + utf8_text(file));
    return;
  }
  WorkspaceJournal journal;
  try {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    journal = WorkspaceJournal::from_json(Json::parse(text.str()));
  } catch (const std::exception& e) {
    // Written whole or not at all, so an unreadable record was never ours: it is left for the user to look at.
    defer_log_warning("工作目录移动记录 " + utf8_text(file) + " 无法读取, 未做处理: " + e.what());
    return;
  }
  fs::path archive;
  try {
    archive = settle_workspace_move(journal);
  } catch (const std::exception& e) {
    // Nothing whole was removed; the settings name the place that holds the data, and the next start tries again.
    archive = lexists(journal.to / "data") && !lexists(journal.from / "data") ? journal.to : journal.from;
    c.setting.workspace = archive;
    try {
      save_setting(c);
    } catch (const std::exception&) {
      // this run works there all the same
    }
    defer_log_warning("上次移动工作目录时程序意外退出, 未能整理工作目录 (" + std::string(e.what()) + "), 暂时使用 " +
                      utf8_text(archive) + ", 请检查 " + utf8_text(journal.from) + " 和 " + utf8_text(journal.to));
    return;
  }
  if (c.setting.workspace != archive) {
    c.setting.workspace = archive;
    save_setting(c);
  }
  remove_workspace_journal(c);
  if (archive == journal.workspace)
    defer_log_warning("上次移动工作目录时程序意外退出, 已撤销移动, 工作目录仍为 " + utf8_text(archive));
  else
    defer_log_warning("上次移动工作目录时程序意外退出, 已完成移动, 工作目录现为 " + utf8_text(archive));
}

}  // namespace tarnwick
