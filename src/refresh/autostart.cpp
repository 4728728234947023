/*
 * Switches starting at login on or off by writing or deleting one desktop entry in the user's
 * autostart directory. The path and the text are built apart from each other, and apply_autostart
 * brings them together.
 */
#include "refresh/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "shell/errors.h"
#include "shell/workspace_journal.h"

namespace tarnwick {

namespace fs = std::filesystem;

fs::path autostart_entry() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative value is passed over like an unset or empty one, since it would resolve against the
  // current directory.
  if (config_home && *config_home && fs::path(config_home).is_absolute()) {
    base = config_home;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".config";
  }
  return base / "autostart" / "io.tarnwick.Tarnwick.desktop";
}

std::string autostart_entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarnwick\n"
         "Comment=登录系统时在后台启动, 按计划更新星球\n"
         "Exec=\"" +
         utf8_text(program) +
         "\" --tray\n"
         "Icon=io.tarnwick.Tarnwick\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void apply_autostart(bool on, const fs::path& program) {
  const fs::path entry = autostart_entry();
  std::error_code ec;
  if (!on) {
    // A file that is already gone leaves ec clear, so switching off twice is no error.
    fs::remove(entry, ec);
    if (ec) throw TarnwickError("无法删除自动启动文件 " + utf8_text(entry) + ": " + ec.message());
    return;
  }
  fs::create_directories(entry.parent_path(), ec);
  if (ec) throw TarnwickError("无法创建目录 " + utf8_text(entry.parent_path()) + ": " + ec.message());
  write_file_durably(entry, autostart_entry_text(program));
}

}  // namespace tarnwick
