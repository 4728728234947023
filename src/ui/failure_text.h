// What a failure means, in Chinese, for a message box; the technical text belongs in the log.
#pragma once

#include <exception>
#include <string>

namespace tarnwick {

// What a failure means, in Chinese, for a message box. The application's own errors already speak Chinese; an
// English detail of the system they carry ("No space left on device") and every error of a library are
// replaced by what they mean for the user, and the driver's or the server's English after a database error's
// own text is left out (the hosts it names stay). The technical text belongs in the log, which the caller
// writes.
std::string failure_text(const std::exception& error);

// A line of a failure's details as the user may read it: the C++ type before it is left out, an English system
// message becomes its meaning, and English a library or the server added is cut; empty when nothing but
// English is left. The whole line stays in the log file.
std::string readable_detail(const std::string& line);

// "<what>: <failure_text>，详细信息已写入日志": the text of a box that reports a failed action.
std::string failure_message(const std::string& what, const std::exception& error);

}  // namespace tarnwick
