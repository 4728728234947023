#include "harvest/file_names.h"

#include <QString>

#include <cctype>
#include <string_view>

namespace tarnwick {

std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both kinds of quote: glue single-quoted pieces and "'" together.
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t quote = text.find('\'', start);
    std::string piece = text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    if (!piece.empty()) {
      out += (first ? "" : ", ") + ("'" + piece + "'");
      first = false;
    }
    if (quote == std::string::npos) break;
    out += (first ? "" : ", ") + std::string("\"'\"");
    first = false;
    start = quote + 1;
  }
  return out + ")";
}

std::string file_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return QString::fromStdString(name.substr(dot)).toLower().toStdString();
}

std::string local_file_name(const std::string& name) {
  // The browser saves a name with these characters replaced by "_", a leading blank or "~" likewise, and
  // trailing dots and blanks dropped; the check for an earlier download looks for that same name.
  std::string out = name;
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos || byte < 0x20 || byte == 0x7f) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c != ' ' && c != '~') break;
    c = '_';
  }
  return out.empty() ? "_" : out;
}

bool is_path_like(const std::string& name) {
  return name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." || name == ".." ||
         (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
}

bool is_partial_download(const std::string& file_name) {
  // The browser first writes a hidden temporary file (".org.chromium.Chromium.XXXXXX", Chrome's own name for
  // Chrome), then renames it "….crdownload", then gives it its name.
  const std::string_view name(file_name);
  return name.ends_with(".crdownload") || name.starts_with(".org.chromium.Chromium.") ||
         name.starts_with(".com.google.Chrome.");
}

std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

}  // namespace tarnwick
