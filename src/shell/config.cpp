#include "shell/config.h"

#include <QDir>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "shell/errors.h"
#include "shell/first_start.h"
#include "shell/log.h"
#include "shell/workspace_journal.h"

namespace tarnwick {

namespace {

// A function-local static is built on first use, so application_dir works even when called during
// static initialisation. The mutex guards the override path below.
std::mutex& app_dir_mutex() {
  static std::mutex m;
  return m;
}

// An empty path means that no override is set.
fs::path& app_dir_override() {
  static fs::path dir;
  return dir;
}

// Addresses are joined by plain concatenation later, so each base must end in a slash: "host/api"
// becomes "host/api/", while "host/api/" stays as it is.
std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// A missing key yields the fallback, but a value of the wrong type throws. A number written as
// 14.0 is a floating-point value in JSON terms and is refused too.
int int_field(const Json& object, const char* key, int fallback) {
  if (!object.contains(key)) return fallback;
  const Json& v = object[key];
  if (!v.is_number_integer()) throw ValidationError(key, "must be a whole number");
  return v.get<int>();
}

bool bool_field(const Json& object, const char* key, bool fallback) {
  if (!object.contains(key)) return fallback;
  const Json& v = object[key];
  if (!v.is_boolean()) throw ValidationError(key, "must be true or false");
  return v.get<bool>();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8_text(file));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Setting Setting::defaults() {
  Setting s;
  s.workspace = home_dir() / "tarnwick";
  return s;
}

Setting Setting::from_json(const Json& o) {
  if (!o.is_object()) throw ValidationError("setting", "must be a JSON object");
  Setting s = defaults();
  if (o.contains("workspace")) {
    if (!o["workspace"].is_string()) throw ValidationError("workspace", "must be a text");
    s.workspace = utf8_path(o["workspace"].get<std::string>());
  }
  s.text_font_size = int_field(o, "text_font_size", s.text_font_size);
  s.time_login_wait = int_field(o, "time_login_wait", s.time_login_wait);
  s.allow_download_duplicates = bool_field(o, "allow_download_duplicates", s.allow_download_duplicates);
  s.skip_download_files = bool_field(o, "skip_download_files", s.skip_download_files);
  s.skip_download_images = bool_field(o, "skip_download_images", s.skip_download_images);
  s.skip_download_images_in_comments =
      bool_field(o, "skip_download_images_in_comments", s.skip_download_images_in_comments);
  s.time_wait_scratch = int_field(o, "time_wait_scratch", s.time_wait_scratch);
  s.allow_automatic_download = bool_field(o, "allow_automatic_download", s.allow_automatic_download);
  s.enable_automatic_refresh_latest =
      bool_field(o, "enable_automatic_refresh_latest", s.enable_automatic_refresh_latest);
  s.threshold_automatic_refresh_latest =
      int_field(o, "threshold_automatic_refresh_latest", s.threshold_automatic_refresh_latest);
  if (o.contains("sift_file_types")) {
    const Json& v = o["sift_file_types"];
    if (!v.is_array()) throw ValidationError("sift_file_types", "must be a list of texts");
    for (const Json& item : v) {
      if (!item.is_string()) throw ValidationError("sift_file_types", "must be a list of texts");
      s.sift_file_types.push_back(item.get<std::string>());
    }
  }
  s.stop_after_duplicate_count = int_field(o, "stop_after_duplicate_count", s.stop_after_duplicate_count);
  s.export_comments = bool_field(o, "export_comments", s.export_comments);
  s.export_epub = bool_field(o, "export_epub", s.export_epub);
  if (o.contains("paper_size")) {
    const Json& v = o["paper_size"];
    if (!v.is_string() || (v != "letter" && v != "a4"))
      throw ValidationError("paper_size", "must be \"letter\" or \"a4\"");
    s.paper_size = v.get<std::string>();
  }
  s.start_at_login = bool_field(o, "start_at_login", s.start_at_login);
  if (o.contains("close_to_tray") && !o["close_to_tray"].is_null())
    s.close_to_tray = bool_field(o, "close_to_tray", false);
  return s;
}

Json Setting::to_json() const {
  Json o = Json::object();
  o["workspace"] = utf8_text(fs::path(workspace).make_preferred());
  o["text_font_size"] = text_font_size;
  o["time_login_wait"] = time_login_wait;
  o["allow_download_duplicates"] = allow_download_duplicates;
  o["skip_download_files"] = skip_download_files;
  o["skip_download_images"] = skip_download_images;
  o["skip_download_images_in_comments"] = skip_download_images_in_comments;
  o["time_wait_scratch"] = time_wait_scratch;
  o["allow_automatic_download"] = allow_automatic_download;
  o["enable_automatic_refresh_latest"] = enable_automatic_refresh_latest;
  o["threshold_automatic_refresh_latest"] = threshold_automatic_refresh_latest;
  o["sift_file_types"] = sift_file_types;
  o["stop_after_duplicate_count"] = stop_after_duplicate_count;
  o["export_comments"] = export_comments;
  o["export_epub"] = export_epub;
  o["paper_size"] = paper_size;
  o["start_at_login"] = start_at_login;
  o["close_to_tray"] = close_to_tray ? Json(*close_to_tray) : Json(nullptr);
  return o;
}

std::string setting_file_text(const Setting& setting) {
  // dump() keeps non-ASCII characters as they are and writes no trailing newline.
  return setting.to_json().dump(2);
}

Installation Installation::load(const fs::path& file) {
  Json o;
  try {
    o = Json::parse(read_file(file));
  } catch (const std::exception& e) {
    throw StartupError("无法读取安装配置文件 " + utf8_text(file) + ": " + e.what());
  }
  Installation inst;
  auto text = [&](const char* key) {
    if (!o.is_object() || !o.contains(key) || !o[key].is_string() || o[key].get<std::string>().empty())
      throw StartupError("安装配置文件 " + utf8_text(file) + " 缺少字段 " + key);
    return o[key].get<std::string>();
  };
  inst.web_base_url = with_slash(text("web_base_url"));
  inst.api_base_url = with_slash(text("api_base_url"));
  inst.maker_base_url = with_slash(text("maker_base_url"));
  // Without a password of the installation's, each user's first start makes one of their own.
  if (o.contains("db_password")) inst.db_password = text("db_password");
  if (o.contains("db_uri")) {
    const Json& uri = o["db_uri"];
    std::string value = uri.is_string() ? uri.get<std::string>() : std::string();
    if (value.rfind("mongodb://", 0) != 0 && value.rfind("mongodb+srv://", 0) != 0)
      throw StartupError("安装配置文件 " + utf8_text(file) + " 的字段 db_uri 必须以 mongodb:// 或 mongodb+srv:// 开头");
    inst.db_uri = value;
  }
  if (o.contains("db_port")) {
    const Json& port = o["db_port"];
    if (!port.is_number_integer() || port.get<int64_t>() < 1 || port.get<int64_t>() > 65535)
      throw StartupError("安装配置文件 " + utf8_text(file) + " 的字段 db_port 必须是 1 到 65535 之间的整数");
    inst.db_port = port.get<int>();
  }
  // Optional: where the manual's two pages live, by default on the maker's host.
  inst.guide_base_url = inst.maker_base_url + "guide/tarnwick/";
  if (o.contains("guide_base_url")) inst.guide_base_url = with_slash(text("guide_base_url"));
  return inst;
}

Config::Config(const Installation& inst) {
  setting_dir = home_dir() / ".tarnwick";
  setting = Setting::defaults();
  web_url = inst.web_base_url;
  api_url = inst.api_base_url;
  group_api_url = api_url + "v2/groups/";
  sticky_api_url = escape_dots(api_url) + R"(v2/groups/\d+/topics/sticky)";
  topic_api_url = escape_dots(api_url) + R"(v2/(groups|hashtags)/\d+/topics\?)";
  planet_link_pattern = "^" + escape_dots(web_url) + R"(group/\d+$)";
  topic_url = web_url + "dweb2/index/topic_detail";
  updater_url = inst.maker_base_url + "api/update/tarnwick/";
  quick_start_page = inst.guide_base_url + "index.html";
  setting_help_page = inst.guide_base_url + "usage.html#%E8%AE%BE%E7%BD%AE";
  send_log_url = inst.maker_base_url + "api/log/";
  db_password = inst.db_password;
  external_db_uri = inst.db_uri;
  if (inst.db_port > 0) {
    db_port = inst.db_port;
    db_port_fixed = true;
  }
}

fs::path chrome_dir_in(const fs::path& workspace, OperatingSystem system) {
  switch (system) {
    case OperatingSystem::MacOS:
      return workspace / "Google Chrome for Testing.app";
    case OperatingSystem::Windows:
      return workspace / "chrome-win64";
    case OperatingSystem::Linux:
      break;
  }
  return workspace / "chrome-linux64";
}

fs::path chrome_binary_in(const fs::path& chrome_dir, OperatingSystem system) {
  switch (system) {
    case OperatingSystem::MacOS:
      return chrome_dir / "Contents/MacOS/Google Chrome for Testing";
    case OperatingSystem::Windows:
      return chrome_dir / "chrome.exe";
    case OperatingSystem::Linux:
      break;
  }
  return chrome_dir / "chrome";
}

fs::path chrome_driver_in(const fs::path& app_dir, OperatingSystem system) {
  return app_dir / "bin" / (system == OperatingSystem::Windows ? "chromedriver.exe" : "chromedriver");
}

fs::path Config::chrome_dir() const {
  return chrome_dir_in(setting.workspace, this_system());
}

fs::path Config::chrome_binary() const {
  return chrome_binary_in(chrome_dir(), this_system());
}

fs::path Config::chrome_driver() const {
  return chrome_driver_in(application_dir(), this_system());
}

// Lies next to the setting directory, not inside it, so it is found directly in the home
// directory.
fs::path Config::old_setting_file() const {
  return setting_dir.parent_path() / ".tarnwick.json";
}

std::string Config::db_uri() const {
  if (external_database()) return external_db_uri;
  // The password is encoded because characters such as "@", ":" or "/" would be read as parts of
  // the address. authSource makes the server look up the user in this same database. An external
  // address is passed on unchanged above.
  return "mongodb://zsxq:" + percent_encode(db_password) + "@" + db_host + ":" + std::to_string(db_port) + "/" +
         db_name + "?authSource=" + db_name;
}

fs::path application_dir() {
  std::lock_guard lock(app_dir_mutex());
  if (!app_dir_override().empty()) return app_dir_override();
  fs::path exe = own_program();
  if (!exe.empty()) return exe.parent_path();
  return fs::current_path();
}

// Passing an empty path removes the override again.
void set_application_dir(const fs::path& dir) {
  std::lock_guard lock(app_dir_mutex());
  app_dir_override() = dir;
}

fs::path& home_dir_override() {
  static fs::path dir;
  return dir;
}

fs::path home_dir() {
  {
    std::lock_guard lock(app_dir_mutex());
    if (!home_dir_override().empty()) return home_dir_override();
  }
  return utf8_path(QDir::homePath().toStdString());
}

void set_home_dir(const fs::path& dir) {
  std::lock_guard lock(app_dir_mutex());
  home_dir_override() = dir;
}

Config& config() {
  static Config instance;
  return instance;
}

Config& init_config() {
  // new_config finishes before the assignment, so if it throws, the shared object keeps its former
  // content. References obtained from config() stay valid because the object is assigned to, not
  // replaced.
  config() = new_config();
  return config();
}

Config new_config() {
  Config c(Installation::load(application_dir() / "resource" / "installation.json"));
  if (c.db_password.empty() && !c.external_database()) c.db_password = user_db_password(db_password_file(c));
  load_setting(c);
  // Before anything is created in the workspace: a move a killed run left half-way decides which one it is.
  recover_workspace_move(c);
  std::error_code ec;
  fs::create_directories(c.log_dir(), ec);
  if (ec || !fs::is_directory(c.log_dir()))
    throw StartupError("无法创建日志目录 " + utf8_text(c.log_dir()) + ": " + ec.message());
  return c;
}

namespace {

// Keeps a settings file that could not be read beside it, under the first name of setting.json.bad,
// setting.json.bad.2, ... that is free or already holds the same bytes, so no earlier copy is ever overwritten.
// Returns where it is, or empty when it could not be copied.
fs::path keep_bad_setting_file(const fs::path& file) {
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (const std::exception&) {
    return {};
  }
  for (int n = 1;; ++n) {
    fs::path aside = file;
    aside += utf8_path(n == 1 ? ".bad" : ".bad." + std::to_string(n));
    std::error_code ec;
    if (fs::exists(aside, ec)) {
      std::string kept;
      try {
        kept = read_file(aside);
      } catch (const std::exception&) {
        continue;
      }
      if (kept == bytes) return aside;
      continue;
    }
    fs::copy_file(file, aside, ec);
    return ec ? fs::path() : aside;
  }
}

}  // namespace

void load_setting(Config& c) {
  fs::path file = c.setting_file();
  if (!fs::exists(file)) file = c.old_setting_file();
  if (!fs::exists(file)) return;
  try {
    c.setting = Setting::from_json(Json::parse(read_file(file)));
  } catch (const std::exception& e) {
    // A broken file is left as it is and a copy is kept aside, so the user's next save cannot lose it; the
    // defaults serve until then.
    c.setting = Setting::defaults();
    fs::path aside = keep_bad_setting_file(file);
    std::string where = aside.empty() ? "无法另存该文件" : "原文件已另存为 " + utf8_text(aside);
    defer_log_warning("设置文件 " + utf8_text(file) + " 无效, 使用默认设置 (" + where + "): " + e.what());
  }
}

void replace_file(const fs::path& file, const std::string& text, Durability durability) {
  // Written whole beside the old file (flushed to the disk when asked) and renamed over it: a failure, a full
  // disk among them, leaves the old file or the new one, never a truncated one, and no temporary file.
  try {
    replace_file_contents(file, text, durability == Durability::Flushed);
  } catch (const FileError& e) {
    throw std::system_error(e.code(), "无法写入文件 " + utf8_text(file));
  }
}

void write_file_durably(const fs::path& file, const std::string& text) {
  replace_file(file, text, Durability::Flushed);
}

void save_setting(const Config& c) {
  write_file_durably(c.setting_file(), setting_file_text(c.setting));
}

void migrate(const Config& c) {
  fs::create_directories(c.setting_dir);
  // Moves the old file only when no current one exists, so newer settings are not overwritten.
  if (!fs::exists(c.setting_file()) && fs::exists(c.old_setting_file())) {
    std::error_code ec;
    fs::rename(c.old_setting_file(), c.setting_file(), ec);
    if (ec) {
      // Renaming can fail, for instance between file systems, so the file is copied instead.
      // copy_file throws on failure, so the old file is removed only once the copy exists.
      fs::copy_file(c.old_setting_file(), c.setting_file(), fs::copy_options::overwrite_existing);
      fs::remove(c.old_setting_file());
    }
  }
  // Removing these logs is a courtesy; failure, or their absence, is ignored.
  std::error_code ignored;
  fs::remove(c.setting.workspace / ".log", ignored);
  fs::remove(c.setting.workspace / ".db.log", ignored);
}

// Turns "a.b" into "a\.b" for use inside a regular expression. Other special characters pass
// through unchanged.
std::string escape_dots(const std::string& url) {
  std::string out;
  for (char ch : url) {
    if (ch == '.') out += '\\';
    out += ch;
  }
  return out;
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which
  // non-ASCII bytes could otherwise give.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // The high and low four bits each select one hex digit: "@" is 0x40, giving 4 and 0, hence
      // "%40". A multi-byte UTF-8 character is encoded byte by byte.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace tarnwick
