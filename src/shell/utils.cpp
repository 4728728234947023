#include "shell/utils.h"

#include <QDesktopServices>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <cctype>

#include "platform/files.h"
#include "platform/system.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"

namespace tarnwick {

void prepare_qt_for_this_system() {
  if (this_system() == OperatingSystem::Windows) qputenv("QT_ENABLE_REGEXP_JIT", "0");
}

namespace {

// Rebuilds the value from its date and clock reading so that its own zone is dropped. The
// conversion can change the day and month: 2024-01-31 16:30 becomes 2024-02-01 00:30, which
// format_datetime_4 shows as 2024-02.
std::string format_in_cst(const QDateTime& utc, const char* pattern) {
  QDateTime as_utc(utc.date(), utc.time(), QTimeZone::utc());
  return as_utc.toTimeZone(CST()).toString(QString::fromLatin1(pattern)).toStdString();
}

}  // namespace

QTimeZone UTC() {
  return QTimeZone::utc();
}

QTimeZone CST() {
  static const QTimeZone zone("Asia/Shanghai");
  return zone;
}

std::string format_datetime(const QDateTime& utc) {
  return format_in_cst(utc, "yyyy-MM-dd HH:mm");
}
std::string format_datetime_2(const QDateTime& utc) {
  return format_in_cst(utc, "yyyy-MM-dd_HH-mm-ss");
}
std::string format_datetime_3(const QDateTime& utc) {
  return format_in_cst(utc, "yyyy-MM-dd");
}
std::string format_datetime_4(const QDateTime& utc) {
  return format_in_cst(utc, "yyyy-MM");
}

std::string current_datetime_str_2() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")).toStdString();
}

QDateTime start_of_next_month(const QDateTime& value) {
  // addMonths clamps the day to the length of the target month, so January 31 lands at the end of
  // February and not in March; the day is then set to 1. December carries into the next year.
  QDate next = value.date().addMonths(1);
  QDateTime result = value;
  result.setDate(QDate(next.year(), next.month(), 1));
  result.setTime(QTime(0, 0, 0, 0));
  return result;
}

QDateTime end_of_month(const QDateTime& value) {
  QDate d = value.date();
  QDateTime result = value;
  result.setDate(QDate(d.year(), d.month(), d.daysInMonth()));
  // The milliseconds of the argument are kept, so the result is the last second of the month but
  // not necessarily its last millisecond.
  result.setTime(QTime(23, 59, 59, value.time().msec()));
  return result;
}

std::optional<QDateTime> parse_iso8601(const std::string& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
  auto m = pattern.match(QString::fromStdString(text));
  if (!m.hasMatch()) return std::nullopt;
  // The pattern checks only the shape; QDate rejects impossible days such as 2024-02-30.
  QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  int msec = 0;
  // Pads or cuts the fraction to three digits: "5" becomes "500", and "123456" becomes "123"
  // without rounding.
  if (m.capturedLength(7) > 0) msec = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
  // Groups that did not take part in the match convert to 0, so a bare date means midnight and a
  // time without seconds starts on the minute.
  QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), msec);
  if (!time.isValid()) return std::nullopt;
  int offset = 0;
  QString zone = m.captured(8);
  if (!zone.isEmpty() && zone != QStringLiteral("Z")) {
    // Removing the colon brings the offset forms together: "+08:00" gives "0800" and 28800
    // seconds, "-0530" gives -19800, and "+08" has no minutes.
    QString digits = zone.mid(1).remove(QLatin1Char(':'));
    int hours = digits.left(2).toInt();
    int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (zone[0] == QLatin1Char('-') ? -1 : 1);
  }
  // The offset says how far the clock reading is ahead of UTC, so 03:04 at +08:00 becomes 19:04 on
  // the previous day.
  QDateTime local(date, time, QTimeZone(offset));
  return local.toUTC();
}

std::string percent_decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Bytes are gathered first and decoded together, because one character may span several escapes:
  // "%E4%BD%A0" is three bytes but a single character.
  QByteArray bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid; otherwise the percent sign is copied as ordinary
    // text, as in "100%" or "a%2".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.append(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.append(text[i]);
    }
  }
  // QString::fromUtf8 turns every invalid sequence into U+FFFD.
  return QString::fromUtf8(bytes).toStdString();
}

std::string format_topic_text(const std::string& text) {
  // The first pass takes elements with only a type and a title; the others allow one further
  // attribute, fixed by type. The order of attributes matters, and an element that fits no pattern
  // stays in the text. A style is accepted but dropped.
  static const QRegularExpression passes[] = {
      QRegularExpression(QStringLiteral(R"re(<e type="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
      QRegularExpression(QStringLiteral(R"re(<e type="web" href="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
      QRegularExpression(
          QStringLiteral(R"re(<e type="mention" uid="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
      QRegularExpression(
          QStringLiteral(R"re(<e type="hashtag" hid="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
  };
  QString current = QString::fromStdString(text);
  // Each pass reads the output of the one before. The text between matches is copied unchanged and
  // each element gives way to its decoded title: a hashtag titled "%23a%23" leaves "#a#".
  for (const auto& re : passes) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(current);
    while (it.hasNext()) {
      auto m = it.next();
      out += current.mid(last, m.capturedStart() - last);
      out += QString::fromStdString(percent_decode(m.captured(1).toStdString()));
      last = m.capturedEnd();
    }
    out += current.mid(last);
    current = out;
  }
  return current.toStdString();
}

// Lets callers treat an integer like the other input types; the flag has no effect here.
std::int64_t ensure_integer(std::int64_t value, bool) {
  return value;
}

std::int64_t ensure_integer(const std::string& value, bool allow_empty_as_zero) {
  // Surrounding whitespace is ignored, so a blank entry counts as empty and gives 0 or an error
  // depending on the flag.
  QString s = QString::fromStdString(value).trimmed();
  if (s.isEmpty()) {
    if (allow_empty_as_zero) return 0;
    throw InvalidValueError("输入值不是有效的整数");
  }
  QString ascii;
  for (qsizetype i = 0; i < s.size(); ++i) {
    QChar c = s[i];
    if (i == 0 && (c == QLatin1Char('+') || c == QLatin1Char('-'))) {
      ascii += c;
    } else if (c.isDigit() && c.digitValue() >= 0) {
      // Any decimal digit counts, full-width ones included.
      ascii += QChar(u'0' + c.digitValue());
    } else {
      throw InvalidValueError("输入值不是有效的整数");
    }
  }
  // Catches what the character check lets through: a sign with no digits, and a number outside the
  // 64-bit range.
  bool ok = false;
  qlonglong n = ascii.toLongLong(&ok);
  if (!ok) throw InvalidValueError("输入值不是有效的整数");
  return n;
}

std::int64_t ensure_integer(const nlohmann::json& value, bool allow_empty_as_zero) {
  // A JSON number with a fraction part, even 3.0, is not an integer to the library and is refused,
  // as are booleans and null. Strings follow the rules for typed text.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return ensure_integer(value.get<std::string>(), allow_empty_as_zero);
  throw InvalidValueError("输入类型必须为有效的整数");
}

std::filesystem::path open_builtin_font(const std::string& name) {
  return application_dir() / "resource/font" / utf8_path(name);
}

std::filesystem::path builtin_image_path(const std::string& name) {
  return application_dir() / "resource/img" / utf8_path(name);
}

QImage open_builtin_image(const std::string& name) {
  return open_external_image(builtin_image_path(name));
}

QImage open_not_found_image() {
  return open_builtin_image("not-found-image.jpg");
}

QImage open_external_image(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) throw FileNotFoundError("文件不存在: " + utf8_text(path));
  QImageReader reader(QString::fromStdString(utf8_text(path)));
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull())
    throw ImageFormatError("无法识别的图片文件 " + utf8_text(path) + ": " + reader.errorString().toStdString());
  return image;
}

void explore_image(const std::filesystem::path& path) {
  auto logger = get_logger("utils");
  if (!std::filesystem::exists(path)) {
    logger->error("找不到图片文件: {}", utf8_text(path));
    return;
  }
  // Windows opens a file with the program associated with its type; the other desktops with their opener, whose
  // failure is told by its status.
  if (this_system() == OperatingSystem::Windows) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(utf8_text(path)))))
      logger->error("无法打开图片 {}: 没有关联的程序", utf8_text(path));
    return;
  }
  const QString opener = this_system() == OperatingSystem::MacOS ? QStringLiteral("open") : QStringLiteral("xdg-open");
  QProcess process;
  process.start(opener, {QString::fromStdString(utf8_text(path))});
  if (!process.waitForStarted()) {
    logger->error("无法打开图片 {}: 无法启动 {} ({})", utf8_text(path), opener.toStdString(),
                  process.errorString().toStdString());
    return;
  }
  process.waitForFinished(-1);
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    logger->error("无法打开图片 {}: {} 的退出码为 {}", utf8_text(path), opener.toStdString(), process.exitCode());
}

void reveal_dir(const std::filesystem::path& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(utf8_text(path))));
}

}  // namespace tarnwick
