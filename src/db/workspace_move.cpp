#include "db/workspace_move.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "db/dbms.h"
#include "platform/files.h"
#include "shell/log.h"
#include "shell/workspace_journal.h"

namespace tarnwick {

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("workspace_move");
}

std::string system_error_text(const std::string& what, const fs::path& path, const std::error_code& error) {
  return what + " " + utf8_text(path) + ": " + error.message();
}

// What failed with a file, as the move tells it.
WorkspaceMoveError move_error(const FileError& e) {
  return WorkspaceMoveError(system_error_text(e.writing ? "无法写入" : "无法读取", e.path, e.code()));
}

// Looks at the entry itself, so a link whose target is gone still counts as present and is moved,
// or blocks a move, like any other entry.
bool lexists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether `inner` lies below `outer` (both absolute and without "." or ".." parts).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // For outer /a/b, inner /a/b/c gives "c" and lies within; /a/x gives "../x" and does not. Equal
  // paths give ".", which is not counted as within.
  fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Climbs until something exists: with only /mnt/disk present, /mnt/disk/new/ws gives /mnt/disk.
// The root has no relative part, which ends the loop.
fs::path nearest_existing(fs::path path) {
  while (!lexists(path) && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Calls `visit` for `root` itself (empty relative path) and everything below it, never following a link.
template <typename Visit>
void walk(const fs::path& root, Visit visit) {
  // The root comes first and a directory always before its contents; copy_tree depends on this to
  // create a folder before filling it.
  visit(fs::path(), fs::symlink_status(root));
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    visit(it->path().lexically_relative(root), it->symlink_status());
}

std::uintmax_t tree_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  walk(root, [&](const fs::path& rel, const fs::file_status& status) {
    if (fs::is_regular_file(status)) total += fs::file_size(root / rel);
  });
  return total;
}

void check_writable(const fs::path& dir, const fs::path& shown) {
  if (!can_create_files(dir)) throw WorkspaceMoveError("目标目录不可写: " + utf8_text(shown));
}

// Counts bytes done for one entry and reports whole percents.
class ByteProgress {
 public:
  ByteProgress(const MoveProgress& progress, std::string verb, const fs::path& name, std::uintmax_t total)
      : _progress(progress), _verb(std::move(verb)), _name(utf8_text(name)), _total(total) {
    report();
  }
  void add(std::uintmax_t bytes) {
    _done += bytes;
    if (percent() != _percent) report();
  }

 private:
  // An entry without bytes counts as complete at once, which also avoids dividing by zero.
  int percent() const { return _total ? static_cast<int>(_done * 100 / _total) : 100; }
  void report() {
    // Done is rounded down and the total up: 1 MB of 1.5 MB reads "66% (1/2 MB)", and a tiny entry
    // never shows a total of 0 MB.
    _percent = percent();
    if (_progress)
      _progress(_verb + " " + _name + ": " + std::to_string(_percent) + "% (" + std::to_string(_done / kMiB) + "/" +
                std::to_string((_total + kMiB - 1) / kMiB) + " MB)");
  }

  // Only a reference: the callback must outlive this counter.
  const MoveProgress& _progress;
  std::string _verb;
  std::string _name;
  std::uintmax_t _total;
  std::uintmax_t _done = 0;
  int _percent = -1;
};

void copy_file_data(const fs::path& from, const fs::path& to, ByteProgress& counter) {
  try {
    copy_file_exactly(from, to, [&counter](std::size_t n) { counter.add(n); });
  } catch (const FileError& e) {
    throw move_error(e);
  }
}

// Copies a tree without following links; directories get their permissions once they are filled.
void copy_tree(const fs::path& from, const fs::path& to, ByteProgress& counter) {
  std::vector<std::pair<fs::path, fs::perms>> dirs;
  walk(from, [&](const fs::path& rel, const fs::file_status& status) {
    fs::path source = rel.empty() ? from : from / rel;
    fs::path target = rel.empty() ? to : to / rel;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(source, target);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target);
      dirs.emplace_back(target, status.permissions());
    } else if (fs::is_regular_file(status)) {
      copy_file_data(source, target, counter);
    } else {
      throw WorkspaceMoveError("无法复制特殊文件: " + utf8_text(source));
    }
  });
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) fs::permissions(it->first, it->second);
}

bool same_contents(const fs::path& a, const fs::path& b, ByteProgress& counter) {
  try {
    return same_file_contents(a, b, [&counter](std::size_t n) { counter.add(n); });
  } catch (const FileError& e) {
    throw move_error(e);
  }
}

// The copy holds exactly the original's entries, of the same kinds, sizes and contents.
void verify_copy(const fs::path& from, const fs::path& to, ByteProgress& counter) {
  auto mismatch = [&](const fs::path& rel) {
    return WorkspaceMoveError("复制后校验失败: " + utf8_text(rel.empty() ? from : from / rel));
  };
  std::size_t entries = 0;
  walk(from, [&](const fs::path& rel, const fs::file_status& status) {
    ++entries;
    fs::path source = rel.empty() ? from : from / rel;
    fs::path target = rel.empty() ? to : to / rel;
    std::error_code ec;
    fs::file_status copy = fs::symlink_status(target, ec);
    if (ec || copy.type() != status.type()) throw mismatch(rel);
    if (fs::is_symlink(status) && fs::read_symlink(source) != fs::read_symlink(target)) throw mismatch(rel);
    if (fs::is_regular_file(status) &&
        (fs::file_size(source) != fs::file_size(target) || !same_contents(source, target, counter)))
      throw mismatch(rel);
  });
  std::size_t copied = 0;
  walk(to, [&](const fs::path&, const fs::file_status&) { ++copied; });
  if (copied != entries) throw mismatch(fs::path());
}

// Copied files reach the disk before their originals are removed.
void flush_to_disk(const fs::path& dir) {
  flush_file_system(dir);
}

}  // namespace

bool uses_external_database() {
  return config().external_database();
}

// Paths relative to the workspace, so the same list can be joined to the old and the new
// directory.
std::vector<fs::path> workspace_entry_names(const Config& c) {
  return {c.chrome_dir().lexically_relative(c.setting.workspace), "data", "log"};
}

void check_move_destination(const fs::path& workspace, const fs::path& destination,
                            const std::vector<fs::path>& names) {
  const fs::path from = fs::weakly_canonical(fs::absolute(workspace));
  const fs::path to = fs::weakly_canonical(fs::absolute(destination));
  if (to == from) throw WorkspaceMoveError("新的工作目录与当前工作目录相同");
  if (lies_within(to, from)) throw WorkspaceMoveError("新的工作目录不能位于当前工作目录之中");
  if (lies_within(from, to)) throw WorkspaceMoveError("当前工作目录不能位于新的工作目录之中");

  // The move never takes over what is already there; refused now, before anything moves.
  for (const auto& name : names)
    if (lexists(from / name) && lexists(to / name)) throw WorkspaceMoveError("目标目录中已存在 " + utf8_text(name));

  const fs::path existing = nearest_existing(to);
  if (!fs::is_directory(existing)) throw WorkspaceMoveError("目标路径不是目录: " + utf8_text(existing));
  check_writable(existing, to);

  std::uintmax_t needed = 0;
  for (const auto& name : names) {
    // What lies on another file system is copied, so it needs room there.
    if (on_same_file_system(from / name, existing) == false) needed += tree_bytes(from / name);
  }
  if (needed == 0) return;
  std::uintmax_t available = fs::space(existing).available;
  if (needed > available)
    throw WorkspaceMoveError("目标磁盘空间不足: 需要 " + std::to_string((needed + kMiB - 1) / kMiB) + " MB, 可用 " +
                             std::to_string(available / kMiB) + " MB");
}

std::vector<fs::path> move_entries(const fs::path& from, const fs::path& to, const std::vector<fs::path>& names,
                                   const MoveProgress& progress, const std::function<void()>& whole_at_target) {
  std::vector<fs::path> moved;
  std::vector<fs::path> copied;  // moved by copying; their originals are still in place
  try {
    for (const auto& name : names) {
      const fs::path source = from / name;
      const fs::path target = to / name;
      if (!lexists(source)) continue;
      if (lexists(target)) throw WorkspaceMoveError("目标目录中已存在 " + utf8_text(name));
      std::error_code ec;
      fs::rename(source, target, ec);
      if (!ec) {
        moved.push_back(name);
        continue;
      }
      if (ec != std::errc::cross_device_link)
        throw WorkspaceMoveError("无法移动 " + utf8_text(source) + " 到 " + utf8_text(target) + ": " + ec.message());
      // Another file system: copy, and keep the original until the copy is known to be whole.
      try {
        std::uintmax_t bytes = tree_bytes(source);
        ByteProgress copying(progress, "正在复制", name, bytes);
        copy_tree(source, target, copying);
        ByteProgress checking(progress, "正在校验", name, bytes);
        verify_copy(source, target, checking);
      } catch (...) {
        fs::remove_all(target, ec);
        throw;
      }
      moved.push_back(name);
      copied.push_back(name);
    }
    if (!copied.empty()) flush_to_disk(to);
    if (whole_at_target) whole_at_target();
  } catch (const std::exception& e) {
    std::string failed_back;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ec;
      if (std::find(copied.begin(), copied.end(), *it) != copied.end())
        fs::remove_all(to / *it, ec);
      else
        fs::rename(to / *it, from / *it, ec);
      if (ec) failed_back += "; 未能移回 " + utf8_text(to / *it) + ": " + ec.message();
    }
    throw WorkspaceMoveError(e.what() + failed_back);
  }
  // Every entry is whole at the destination: only now do the originals of the copies go.
  for (const auto& name : copied) {
    if (progress) progress("正在删除原位置的 " + utf8_text(name) + "...");
    std::error_code ec;
    fs::remove_all(from / name, ec);
  }
  return moved;
}

void migrate_workspace(const fs::path& destination, const MoveProgress& progress, const WorkspaceMoveOptions& options) {
  Config& c = config();
  MongoManager& manager = options.manager ? *options.manager : dbm();
  const bool external = options.database_is_external && options.database_is_external();
  const fs::path from = c.setting.workspace;
  fs::path to = fs::absolute(destination).lexically_normal();
  if (!to.has_filename() && to.has_relative_path()) to = to.parent_path();  // "/mnt/disk/ws/"
  // The entries this workspace has: the journal names these alone, so what a start settles is only ever ours.
  std::vector<fs::path> names;
  for (const auto& name : workspace_entry_names(c))
    if (lexists(from / name)) names.push_back(name);
  auto say = [&](const std::string& text) {
    if (progress) progress(text);
  };
  auto rest = [&] { std::this_thread::sleep_for(options.pause); };

  try {
    check_move_destination(from, to, names);
  } catch (const std::exception& e) {
    logger()->warn("操作失败: {}", e.what());
    throw;
  }

  // No other run may settle this move as a killed one while it goes on.
  std::optional<WorkspaceMoveLock> lock;
  try {
    lock.emplace(c.setting_dir);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "操作失败: 无法锁定设置目录", e);
    throw WorkspaceMoveError(std::string("无法锁定设置目录: ") + e.what());
  }
  if (!lock->held()) throw WorkspaceMoveError("另一个程序正在移动工作目录");
  // The journal reaches the disk before the first entry moves; each step that changes which copy is whole
  // rewrites it, so a run killed at any point leaves what the next start needs to finish or undo the move.
  WorkspaceJournal journal{from, from, to, names, false};
  try {
    write_workspace_journal(journal, c);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "操作失败: 无法写入移动记录", e);
    throw WorkspaceMoveError(std::string("无法写入移动记录: ") + e.what());
  }
  // What this run does after a failure follows the journal on the disk, so it changes only once written.
  auto whole_at_target = [&] {
    WorkspaceJournal next = journal;
    next.whole_at_target = true;
    write_workspace_journal(next, c);
    journal = next;
  };

  bool log_closed = false;
  bool server_touched = false;
  std::vector<fs::path> moved;
  try {
    say("正在日志服务...");
    close_logging();
    log_closed = true;
    rest();

    say("正在停止数据库...");
    if (!external) {
      server_touched = true;
      manager.stop();
    }
    rest();

    say("正在移动数据...");
    fs::create_directories(to);
    moved = move_entries(from, to, names, say, whole_at_target);
    rest();

    say("正在启动数据库...");
    c.setting.workspace = to;
    if (!external) {
      manager.update_environment(c.db_dir(), c.db_log_file());
      manager.start();
    }

    say("正在重新配置日志服务...");
    setup_logging();
    rest();
  } catch (const std::exception& e) {
    std::string error = e.what();
    say("正在恢复原工作目录...");
    // A server that failed to start at the new place may still hold its files there.
    if (server_touched && manager.running()) {
      try {
        manager.stop();
      } catch (const std::exception& stop_error) {
        error += "; " + std::string(stop_error.what());
      }
    }
    fs::path archive = from;
    if (!moved.empty()) {
      try {
        journal = WorkspaceJournal{from, to, from, moved, false};
        write_workspace_journal(journal, c);
        move_entries(to, from, moved, say, whole_at_target);
      } catch (const std::exception& back) {
        // The archive stays whole at the new place; work on there rather than split it.
        archive = to;
        error += "; 未能移回原工作目录, 数据保留在 " + utf8_text(to) + ": " + back.what();
      }
    }
    // Whatever a failed step left half-way is put in order the way the next start would, and the settings
    // name the place that holds the archive; the journal stays when that fails, for the next start.
    bool settled = false;
    try {
      archive = settle_workspace_move(journal);
      settled = true;
    } catch (const std::exception& settle_error) {
      error += "; " + std::string(settle_error.what());
    }
    c.setting.workspace = archive;
    if (archive != from) {
      try {
        save_setting(c);
      } catch (const std::exception& save_error) {
        settled = false;
        error += "; " + std::string(save_error.what());
      }
    }
    if (settled) remove_workspace_journal(c);
    if (server_touched) {
      manager.update_environment(c.db_dir(), c.db_log_file());
      try {
        manager.start();
      } catch (const std::exception& start_error) {
        error += "; 数据库未能重新启动: " + std::string(start_error.what());
      }
    }
    if (log_closed) {
      try {
        setup_logging();
      } catch (const std::exception& log_error) {
        error += "; " + std::string(log_error.what());
      }
    }
    log_exception(logger(), spdlog::level::err, "操作失败: " + error, e);
    throw WorkspaceMoveError(error);
  }

  for (const auto& name : moved)
    if (lexists(from / name)) logger()->warn("旧工作目录中的 {} 未能完全删除, 可手动删除", utf8_text(from / name));
  logger()->info("工作目录已移动到 {}", utf8_text(to));
  // The bookkeeping: only once the settings name the new place does the journal go.
  try {
    save_setting(c);
  } catch (const std::exception& e) {
    log_exception(logger(), spdlog::level::err, "保存设置失败", e);
    throw WorkspaceSettingsError(e.what());
  }
  remove_workspace_journal(c);
}

}  // namespace tarnwick
