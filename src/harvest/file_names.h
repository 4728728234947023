// Names for the files a harvest saves, spelt as the browser saves them, and XPath literals for finding them
// on the page.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// The text as an XPath string literal that matches it exactly, whatever quotes it holds.
std::string xpath_literal(const std::string& text);
// ".pdf" for "report.PDF"; empty for names without a dot, whose only dot is the first character, or ending in a dot.
std::string file_extension(const std::string& name);
// The attachment name as one file name inside the download folder, spelt as the browser saves it: separators,
// quotes, wildcards, ":", control characters, a leading blank or "~" replaced by "_", trailing dots and blanks
// dropped; never empty, ".", or "..".
std::string local_file_name(const std::string& name);
// True for a name that would point elsewhere if used as a path: separators, NUL, ".", "..", a drive prefix.
bool is_path_like(const std::string& name);
// True for the browser's file of a download still in progress.
bool is_partial_download(const std::string& file_name);
// ['a', 'b'] as the log lines show lists of names.
std::string format_name_list(const std::vector<std::string>& names);

}  // namespace tarnwick
