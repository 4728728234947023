#include "ui/failure_text.h"

#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "db/errors.h"
#include "harvest/httpclient.h"
#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace {

// The system's errors a user can act on, with what to do about them.
const std::pair<int, const char*> kSystemErrors[] = {
    {ENOSPC, "磁盘空间不足，请清理磁盘后再试"},
    {quota_exceeded_errno(), "磁盘配额已满，请清理磁盘后再试"},
    {EFBIG, "文件太大，无法写入"},
    {EACCES, "没有访问权限，请换一个目录或检查权限"},
    {EPERM, "没有操作权限，请换一个目录或检查权限"},
    {EROFS, "磁盘是只读的，请换一个目录"},
    {ENOENT, "文件或目录不存在"},
    {EEXIST, "文件或目录已存在"},
    {ENOTDIR, "路径不是目录"},
    {EISDIR, "路径是一个目录"},
    {ENOTEMPTY, "目录不是空的"},
    {EBUSY, "文件正被其他程序使用，请关闭后再试"},
    {ENAMETOOLONG, "文件名太长"},
    {EIO, "磁盘读写出错，请检查磁盘"},
};

std::string system_text(int code) {
  for (const auto& [known, text] : kSystemErrors)
    if (known == code) return text;
  return "文件操作失败";
}

bool is_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Our text up to the English that a library or the server added after it ("无法连接数据库 db:27017: No suitable
// servers found" keeps "无法连接数据库 db:27017"); the text as it is when nothing English ends it.
std::string without_english_tail(const std::string& text) {
  for (auto at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1)) {
    std::string kept = text.substr(0, at);
    if (is_ascii(text.substr(at + 2))) return is_ascii(kept) ? text : kept;
  }
  return text;
}

// Our text with an English system message in it replaced by its meaning; nothing when there is none.
std::optional<std::string> with_system_meaning(const std::string& text) {
  for (const auto& [code, meaning] : kSystemErrors) {
    if (code == 0) continue;
    std::string english = std::generic_category().message(code);
    auto at = text.find(english);
    if (at == std::string::npos) continue;
    auto cut = text.find("filesystem error");
    if (cut == std::string::npos || cut > at) cut = at;
    std::string kept = text.substr(0, cut);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ':')) kept.pop_back();
    return kept.empty() ? std::string(meaning) : kept + ": " + meaning;
  }
  return std::nullopt;
}

}  // namespace

std::string readable_detail(const std::string& line) {
  std::string text = line;
  // "tarnwick::DriverError: ..." or "std::system_error: ...": the type is for the log.
  static const QRegularExpression type_prefix(QStringLiteral("^[A-Za-z_][A-Za-z0-9_:<>]*: "));
  if (auto match = type_prefix.match(QString::fromStdString(text)); match.hasMatch())
    text = text.substr(static_cast<std::size_t>(match.capturedLength(0)));  // the prefix is ASCII
  if (auto meaning = with_system_meaning(text)) return *meaning;
  text = without_english_tail(text);
  return is_ascii(text) ? std::string() : text;
}

std::string failure_text(const std::exception& error) {
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system_text(errno_of(system->code()));
  // The server's own words (a rejected query, a refused login) are English.
  if (dynamic_cast<const OperationFailure*>(&error)) return "数据库拒绝了该操作";
  if (dynamic_cast<const ConnectionFailure*>(&error)) return "无法连接数据库";
  if (dynamic_cast<const HttpReadTimeout*>(&error)) return "网络请求超时，请稍后再试";
  if (dynamic_cast<const HttpConnectionError*>(&error)) return "无法连接服务器，请检查网络后再试";
  if (auto* http = dynamic_cast<const HttpRequestException*>(&error))
    return http->status() > 0 ? "服务器返回错误 (状态码 " + std::to_string(http->status()) + ")" : "网络请求失败";
  if (dynamic_cast<const ValidationError*>(&error)) return "存储的记录不完整或格式不对";
  if (!dynamic_cast<const TarnwickError*>(&error)) return "程序内部错误";
  std::string text = error.what();
  // An English system message at the end of our own text gives way to its meaning.
  if (auto meaning = with_system_meaning(text)) return *meaning;
  // The database layer puts the driver's or the server's words after its own.
  if (dynamic_cast<const DatabaseError*>(&error)) text = without_english_tail(text);
  if (is_ascii(text)) return "程序内部错误";
  return text;
}

std::string failure_message(const std::string& what, const std::exception& error) {
  return what + ": " + failure_text(error) + "，详细信息已写入日志";
}

}  // namespace tarnwick
