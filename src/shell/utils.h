// Small helpers every layer shares: times in Asia/Shanghai (every time the user sees), the built-in fonts and
// pictures, the desktop's viewer and file manager, and number and text conversions.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QTimeZone>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

QTimeZone UTC();
// Asia/Shanghai: every time shown to or typed by the user.
QTimeZone CST();

// Called first in main (and the tests' main): on Windows Qt then matches regular expressions without its JIT,
// whose stack is a thread-local of Qt's library that a thread ending frees from memory already given back.
void prepare_qt_for_this_system();

// Each takes a UTC time: whatever zone the value carries is replaced by UTC without shifting the clock
// reading, then the instant is shown in Asia/Shanghai.
std::string format_datetime(const QDateTime& utc);    // %Y-%m-%d %H:%M
std::string format_datetime_2(const QDateTime& utc);  // %Y-%m-%d_%H-%M-%S
std::string format_datetime_3(const QDateTime& utc);  // %Y-%m-%d
std::string format_datetime_4(const QDateTime& utc);  // %Y-%m
// The computer's local time now, as %Y-%m-%d_%H-%M-%S.
std::string current_datetime_str_2();

// Month arithmetic in the argument's own zone.
QDateTime start_of_next_month(const QDateTime& value);
QDateTime end_of_month(const QDateTime& value);

// Parses an ISO-8601 date-time; a text without an offset is taken as UTC. Empty when the text is not one.
std::optional<QDateTime> parse_iso8601(const std::string& text);

// The community's inline elements replaced by their decoded titles.
std::string format_topic_text(const std::string& text);
// Decodes %XX escapes as UTF-8 bytes (invalid sequences become U+FFFD); a lone "%" and "+" stay.
std::string percent_decode(const std::string& text);

// A whole number typed by the user; fails with InvalidValueError.
std::int64_t ensure_integer(std::int64_t value, bool allow_empty_as_zero = true);
std::int64_t ensure_integer(const std::string& value, bool allow_empty_as_zero = true);
std::int64_t ensure_integer(const nlohmann::json& value, bool allow_empty_as_zero = true);

std::filesystem::path open_builtin_font(const std::string& name);
std::filesystem::path builtin_image_path(const std::string& name);
QImage open_builtin_image(const std::string& name);
QImage open_not_found_image();
QImage open_external_image(const std::filesystem::path& path);

// Opens the picture in the platform's viewer; logs, never fails.
void explore_image(const std::filesystem::path& path);
// Opens the folder itself in the file manager.
void reveal_dir(const std::filesystem::path& path);

}  // namespace tarnwick
