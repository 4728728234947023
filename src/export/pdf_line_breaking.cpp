#include "export/pdf_line_breaking.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "export/pdf_layout.h"

namespace tarnwick::pdf {

std::vector<int> line_ends(const std::vector<BreakChar>& chars, int line_width) {
  const int n = static_cast<int>(chars.size());
  std::vector<std::int64_t> before(static_cast<std::size_t>(n) + 1, 0);  // width of the characters before c
  for (int c = 0; c < n; ++c) before[c + 1] = before[c] + chars[c].width;
  auto is_space = [&](int c) { return chars[c].space; };

  // A run narrower than the line by half a point or more is kept whole.
  std::vector<char> in_long_run(static_cast<std::size_t>(n), 0);
  const int keep_limit = line_width - kUnitsPerPoint / 2;
  for (int c = 0; c < n;) {
    int end = c;
    while (end < n && !is_space(end)) ++end;
    if (before[end] - before[c] > keep_limit) std::fill(in_long_run.begin() + c, in_long_run.begin() + end, 1);
    c = end + 1;
  }
  // Breaks before character c (0 < c < n).
  auto word_break = [&](int c) { return chars[c].line_break && (is_space(c - 1) || is_space(c) || in_long_run[c]); };
  auto char_break = [&](int c) { return word_break(c) || (in_long_run[c] && chars[c].char_break); };
  auto fits = [&](int start, int c) {  // characters [start, c) on one line, a space at its end overhanging
    return before[c] - before[start] - (c > start && is_space(c - 1) ? chars[c - 1].width : 0) <= line_width;
  };
  // The last break after start allowed by `allowed` that leaves a line that fits, or -1.
  auto last_fitting = [&](int start, auto allowed) {
    int found = -1;
    for (int c = start + 1; c < n; ++c) {
      if (allowed(c) && fits(start, c)) found = c;
      if (before[c] - before[start] > line_width) break;  // no later break fits either
    }
    return found;
  };

  std::vector<int> ends;
  for (int start = 0; start < n;) {
    int end = n;
    if (!fits(start, n)) {
      end = last_fitting(start, word_break);
      if (end < 0) end = last_fitting(start, char_break);
      if (end < 0) {  // not even one character fits: it gets the line to itself
        end = start + 1;
        while (end < n && !chars[end].char_break) ++end;
      }
    }
    ends.push_back(end);
    start = end;
  }
  if (ends.empty()) ends.push_back(0);
  return ends;
}

}  // namespace tarnwick::pdf
