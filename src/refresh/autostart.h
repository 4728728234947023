// "登录系统时启动": the desktop's autostart entry that starts the application in the tray at login.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick {

// $XDG_CONFIG_HOME/autostart/io.tarnwick.Tarnwick.desktop (~/.config when XDG_CONFIG_HOME is not set).
std::filesystem::path autostart_entry();
// The entry's text: starts `program` with --tray.
std::string autostart_entry_text(const std::filesystem::path& program);
// Writes the entry (on) or removes it (off); a failure is a TarnwickError naming the file.
void apply_autostart(bool on, const std::filesystem::path& program);

}  // namespace tarnwick
