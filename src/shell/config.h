// The configuration: the user's settings (setting.json) over the installation's values, every field with a
// default so an empty file is complete; one process-wide object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system.h"

namespace tarnwick {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The user's settings, kept in setting.json. Every field has a default, so an empty object is complete.
struct Setting {
  fs::path workspace;
  int text_font_size = 12;
  int time_login_wait = 15;
  bool allow_download_duplicates = false;
  bool skip_download_files = false;
  bool skip_download_images = false;
  bool skip_download_images_in_comments = true;
  int time_wait_scratch = 3;
  bool allow_automatic_download = true;
  bool enable_automatic_refresh_latest = false;
  int threshold_automatic_refresh_latest = 20;
  std::vector<std::string> sift_file_types;
  int stop_after_duplicate_count = 0;
  // Exports: the topics' comments after their text, an EPUB beside the other documents, the PDF's paper.
  bool export_comments = false;
  bool export_epub = false;
  std::string paper_size = "letter";  // "letter" (US Letter) or "a4"
  // "登录系统时启动": an autostart entry starts the application in the tray at login.
  bool start_at_login = false;
  // Closing the window while a planet has a schedule: kept in the tray (true) or quit (false), as the user
  // answered once; not asked yet when absent.
  std::optional<bool> close_to_tray;

  // The defaults, with the workspace under the current home directory.
  static Setting defaults();
  // Fails with ValidationError naming the key when a present value does not fit its field; unknown keys are ignored.
  static Setting from_json(const Json& object);
  // All keys in their fixed order (close_to_tray null until asked).
  Json to_json() const;
};

// Values supplied with the installation in resource/installation.json.
struct Installation {
  std::string web_base_url;    // community web pages, ends in "/"
  std::string api_base_url;    // community API, ends in "/"
  std::string maker_base_url;  // the maker's services, ends in "/"
  std::string db_password;
  std::string db_uri;          // optional: an existing MongoDB deployment instead of the bundled server
  std::string guide_base_url;  // the manual's pages, ends in "/"; optional, the maker's "guide/tarnwick/"
  int db_port = 0;             // optional: the bundled server's port, kept even when another program holds it

  // Reads the file; a missing, unreadable or incomplete file is a StartupError naming it.
  static Installation load(const fs::path& file);
};

// The configuration: fixed values, the user's settings, and every path of the workspace,
// derived afresh on each read so that a new workspace moves them all at once.
class Config {
 public:
  Config() = default;
  explicit Config(const Installation& installation);

  fs::path setting_dir;
  Setting setting;

  std::string app_name = "Tarnwick";
  std::string app_version = "1.7.6";
  std::string db_host = "127.0.0.1";
  int db_port = 27018;
  // The installation names the port (db_port): a start never moves to another when it is taken.
  bool db_port_fixed = false;
  std::string db_name = "zsxq";
  std::string web_url;  // the community web host's root, with the closing "/"
  std::string api_url;
  std::string group_api_url;
  std::string sticky_api_url;       // regular expression
  std::string topic_api_url;        // regular expression
  std::string planet_link_pattern;  // regular expression, anchored at both ends
  std::string updater_url;
  std::string topic_url;
  std::string quick_start_page;
  std::string setting_help_page;
  std::string send_log_url;
  std::string log_level = "INFO";
  int general_sleep_second = 3;
  int idle_sleep_second = 10;
  int http_timeout = 5;
  std::string db_password;
  // The connection string of an existing deployment from the installation; empty for the bundled server.
  std::string external_db_uri;

  // True when the archive lives in an existing deployment: no server of ours is started, stopped or moved.
  bool external_database() const { return !external_db_uri.empty(); }

  fs::path log_dir() const { return setting.workspace / "log"; }
  fs::path log_file() const { return log_dir() / "app.log"; }
  fs::path db_log_file() const { return log_dir() / "db.log"; }
  fs::path data_dir() const { return setting.workspace / "data"; }
  fs::path browser_cache_dir() const { return data_dir() / "cache"; }
  fs::path download_dir() const { return data_dir() / "download"; }
  fs::path images_dir() const { return download_dir() / "images"; }
  fs::path db_dir() const { return data_dir() / "mongo"; }
  fs::path export_dir() const { return data_dir() / "export"; }
  fs::path chrome_dir() const;
  fs::path chrome_binary() const;
  fs::path chrome_driver() const;
  fs::path setting_file() const { return setting_dir / "setting.json"; }
  fs::path old_setting_file() const;
  std::string db_uri() const;
};

// The folder holding the application's own files (bin/, resource/): the executable's folder.
fs::path application_dir();
// Where the browser of the workspace (Chrome for Testing), its program and the program's browser driver are on
// each system.
fs::path chrome_dir_in(const fs::path& workspace, OperatingSystem system);
fs::path chrome_binary_in(const fs::path& chrome_dir, OperatingSystem system);
fs::path chrome_driver_in(const fs::path& app_dir, OperatingSystem system);
// Tests point the application at a folder of their own.
void set_application_dir(const fs::path& dir);
// The user's home folder, and a test's own instead (empty: the user's again). Windows' Qt reads the profile folder
// from the system, whatever HOME says, so the tests name theirs here.
fs::path home_dir();
void set_home_dir(const fs::path& dir);

// The process-wide configuration. init_config() replaces it with new_config().
Config& config();
Config& init_config();

Config new_config();
void load_setting(Config& c = config());
void save_setting(const Config& c = config());
void migrate(const Config& c = config());

// The settings file's exact text: two-space indent, keys in order, non-ASCII as is, no final newline.
std::string setting_file_text(const Setting& setting);

// Escapes the dots of a URL for use in a regular expression.
std::string escape_dots(const std::string& url);
std::string percent_encode(const std::string& text);

}  // namespace tarnwick
