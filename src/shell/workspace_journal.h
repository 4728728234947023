// The journal of a workspace move, kept beside setting.json so a move that a killed run left half-way is
// finished or undone at the next start; and the whole-file write that the settings and the stored images use.
#pragma once

#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "platform/files.h"

#include "shell/config.h"

namespace tarnwick {

// The record of a workspace move under way, kept beside setting.json from before the first entry moves until
// the settings name the place that holds the archive. A run killed half-way leaves it, and the next start
// finishes or undoes the move from it before anything opens the workspace.
struct WorkspaceJournal {
  fs::path workspace;           // the workspace the settings named when the move began
  fs::path from;                // the entries go from here ...
  fs::path to;                  // ... to here (a move that is being put back runs from the new place to the old)
  std::vector<fs::path> names;  // the entries that move, relative to both places
  // Every entry is whole at `to`: from here on the copies at `to` are the archive and what is left at `from`
  // (originals being removed, or copies being made back) is not.
  bool whole_at_target = false;

  Json to_json() const;
  // Fails with ValidationError when the record is not one this program wrote.
  static WorkspaceJournal from_json(const Json& object);
};

// How far replace_file goes before it returns: Flushed waits until the file and its name are on the disk, so a
// crash too leaves the old file or the new one; Written leaves that to the system, so a crash soon after can
// leave an empty or partial file under the name (a reader that cares checks the file).
enum class Durability { Written, Flushed };
// Writes the whole text under a temporary name in the file's folder and renames it over the file: a failed
// write, a full disk among them, leaves the old file (or none) and no temporary file, never a truncated one.
// A failure is a std::system_error with the system's error code.
void replace_file(const fs::path& file, const std::string& text, Durability durability);
// replace_file, flushed: what the settings and the move's journal are written with.
void write_file_durably(const fs::path& file, const std::string& text);

fs::path workspace_journal_file(const Config& c = config());
// Written whole under a temporary name, flushed and renamed, so the journal is either the old one or the new.
void write_workspace_journal(const WorkspaceJournal& journal, const Config& c = config());
void remove_workspace_journal(const Config& c = config());

// Held by a move for its whole course, so that a second start never takes a live move's journal for a killed
// one. The lock is the kernel's, on the settings folder: it goes with the process however it ends.
class WorkspaceMoveLock {
 public:
  // Creates the folder when it is missing; throws when it cannot be opened. held() is false when another
  // process holds the lock.
  explicit WorkspaceMoveLock(const fs::path& setting_dir);
  ~WorkspaceMoveLock();
  WorkspaceMoveLock(const WorkspaceMoveLock&) = delete;
  WorkspaceMoveLock& operator=(const WorkspaceMoveLock&) = delete;
  bool held() const;

 private:
  std::unique_ptr<FolderLock> _lock;
};

// Brings every entry of the journal to one place and returns it: an entry found at both places keeps the copy
// the journal calls whole and loses the other; an entry found only at the other place (it was renamed, so it is
// whole) is renamed back. Throws when an entry cannot be brought over; nothing is removed that is not also
// whole at the returned place.
fs::path settle_workspace_move(const WorkspaceJournal& journal);

// At start, before the log, the lock or the database server touch the workspace: when a run ended during a
// move, settles the move, points the settings (and setting.json) at the place that now holds the archive,
// removes the journal and leaves one line for the log saying what was done.
void recover_workspace_move(Config& c);

}  // namespace tarnwick
