// Moving the workspace (database and downloaded files) to another folder: either everything arrives and the
// settings follow, or the move is put back and the old workspace stays in use.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/config.h"
#include "shell/errors.h"

namespace tarnwick {

class MongoManager;

// A line the move shows the user while it works ("正在移动数据...", the copy's progress).
using MoveProgress = std::function<void(const std::string& text)>;

// A move that was refused before anything was touched, or one that failed and was put back.
class WorkspaceMoveError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// The move itself succeeded and the archive is whole at the new place, but setting.json could not be written:
// the next start writes it from the move's journal, or "保存设置" does now.
class WorkspaceSettingsError : public WorkspaceMoveError {
 public:
  using WorkspaceMoveError::WorkspaceMoveError;
};

// Whether the archive lives in a database server the application does not run itself; a move then leaves the
// database alone. The application runs its own server, so this answers false.
bool uses_external_database();

struct WorkspaceMoveOptions {
  // The server whose files move; dbm() when null.
  MongoManager* manager = nullptr;
  std::function<bool()> database_is_external = uses_external_database;
  // A short rest after each step, so the user can read every line of the busy window.
  std::chrono::milliseconds pause{500};
};

// The entries of a workspace a move carries, in order: the browser, the data and the log directory (names
// relative to the workspace).
std::vector<fs::path> workspace_entry_names(const Config& c);

// Refuses a destination before anything moves: one inside the workspace or holding it, one that holds an entry
// of the same name as one of the workspace's, one that is not a writable directory, and, for entries that must be
// copied to another file system, one without room for them.
void check_move_destination(const fs::path& workspace, const fs::path& destination, const std::vector<fs::path>& names);

// Moves the named entries of `from` (those that exist) into `to` under their own names and returns the names
// moved. Within one file system an entry is renamed; across file systems it is copied, the copy compared with
// the original (the same entries, sizes and contents), and only once every entry is whole at `to` are the
// originals removed. All or nothing: when an entry fails, the ones already moved go back before the error is
// raised. An entry that already exists at `to` is never overwritten. `whole_at_target`, when given, is called
// once every entry is whole at `to` and on its disk, before any original is removed; when it throws, the move
// is undone as any other failure.
std::vector<fs::path> move_entries(const fs::path& from, const fs::path& to, const std::vector<fs::path>& names,
                                   const MoveProgress& progress,
                                   const std::function<void()>& whole_at_target = nullptr);

// Moves the workspace to `destination`: writes the move's journal, closes the log, stops the database server,
// moves the browser, data and log directories, points the configuration and the server at the new place,
// restarts the server, reopens the log there, writes setting.json naming it and removes the journal. A run
// killed at any step leaves the journal, from which the next start finishes or undoes the move. A failure puts
// everything back (entries, workspace, server and log at the old place) and raises WorkspaceMoveError with what
// failed; only setting.json failing after a whole move raises WorkspaceSettingsError.
void migrate_workspace(const fs::path& destination, const MoveProgress& progress,
                       const WorkspaceMoveOptions& options = {});

}  // namespace tarnwick
