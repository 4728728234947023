#include "shell/first_start.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace {

std::mutex& browser_mutex() {
  static std::mutex m;
  return m;
}

fs::path& system_browser_path() {
  static fs::path program = [] {
    const auto candidates = installed_browser_candidates(this_system(), [](const char* name) {
      // As UTF-8, which the narrow std::getenv is not on Windows (C:\Users\张三\AppData\Local).
      return qEnvironmentVariable(name).toStdString();
    });
    std::error_code ec;
    for (const fs::path& candidate : candidates)
      if (fs::exists(candidate, ec)) return candidate;
    return candidates.front();
  }();
  return program;
}

std::string random_password() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  for (int i = 0; i < 16; ++i)
    password += alphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof(alphabet) - 1))];
  return password;
}

[[noreturn]] void password_error(const fs::path& file, const std::string& reason) {
  throw StartupError("无法建立数据库密码文件 " + utf8_text(file) + ": " + reason);
}

// Written whole under a private name, then linked into place: a start running at the same moment finds either
// no file or the complete one, and of two links only the first succeeds, so both use its password.
void make_password_file(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) password_error(file, ec.message());
  try {
    create_file_once(file, random_password() + "\n");  // a start that came first keeps its password
  } catch (const FileError& e) {
    password_error(file, e.code().message());
  }
}

}  // namespace

fs::path db_password_file(const Config& c) {
  return c.setting_dir / "db_password";
}

std::string user_db_password(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) make_password_file(file);
  QFile in(QString::fromStdString(utf8_text(file)));
  if (!in.open(QIODevice::ReadOnly)) password_error(file, in.errorString().toStdString());
  std::string password = in.readAll().trimmed().toStdString();
  if (password.empty()) password_error(file, "文件为空");
  return password;
}

std::vector<fs::path> installed_browser_candidates(OperatingSystem system,
                                                   const std::function<std::string(const char*)>& environment) {
  switch (system) {
    case OperatingSystem::Windows: {
      // Google Chrome, installed for every user or for this one.
      std::vector<fs::path> found;
      for (const char* root : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        const std::string folder = environment(root);
        if (!folder.empty()) found.push_back(utf8_path(folder) / "Google" / "Chrome" / "Application" / "chrome.exe");
      }
      if (found.empty()) found.push_back("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
      return found;
    }
    case OperatingSystem::MacOS:
      return {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
    case OperatingSystem::Linux:
      break;
  }
  return {"/usr/lib/chromium/chromium"};  // Debian's chromium
}

fs::path browser_program(const Config& c) {
  std::error_code ec;
  if (fs::exists(c.chrome_binary(), ec)) return c.chrome_binary();
  return system_browser();
}

fs::path system_browser() {
  std::lock_guard lock(browser_mutex());
  return system_browser_path();
}

void set_system_browser(const fs::path& program) {
  std::lock_guard lock(browser_mutex());
  system_browser_path() = program;
}

bool is_executable(const fs::path& file) {
  return is_executable_file(file);
}

}  // namespace tarnwick
