#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/pdf_line_breaking.h"

namespace tarnwick::pdf {
namespace {

constexpr int kPoint = 1024;  // pango units

// A paragraph written as a pattern, one letter a character: 'a' a Latin letter of 5 points, 'W' a letter of 60,
// 'c' a Chinese character of 10 (Unicode line breaking allows a break before and after it), ' ' a space of 3,
// '/' a slash of 3 (a break after it) and 'm' a combining mark of no width, which never starts a line.
std::vector<BreakChar> pattern(const std::string& text) {
  std::vector<BreakChar> chars;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], before = i > 0 ? text[i - 1] : '\0';
    BreakChar ch;
    ch.width = (c == 'a' ? 5 : c == 'W' ? 60 : c == 'c' ? 10 : c == 'm' ? 0 : 3) * kPoint;
    ch.space = c == ' ';
    ch.char_break = i > 0 && c != 'm';
    ch.line_break = i > 0 && c != ' ' && c != 'm' && (before == ' ' || before == '/' || before == 'c' || c == 'c');
    chars.push_back(ch);
  }
  return chars;
}

struct Case {
  const char* rule;
  std::string text;
  int line_points;
  std::vector<int> ends;
};

TEST(PdfLineBreaking, Rules) {
  const Case cases[] = {
      {"an empty paragraph takes one line", "", 50, {0}},
      {"a paragraph that fits is one line", "aaaa aaaa", 50, {9}},
      {"lines break at spaces, the space staying on the line before", "aaaa aaaa aaaa", 50, {10, 14}},
      {"a space at the end of a full line overhangs it", "aaaaaaaaaa aa", 50, {11, 13}},
      {"a run without spaces narrower than the line moves to the next line whole", "aaaaaaa cccc", 50, {8, 12}},
      {"a run wider than the line breaks between Chinese characters, filling the line", "aa cccccccc", 50, {6, 11}},
      {"a long run breaks where Unicode allows before it breaks between letters", "aaaa/aaaa/aaaa", 55, {10, 14}},
      {"a word wider than the line breaks between letters", "aaaaaaaaaaaaaaa", 50, {10, 15}},
      {"a character wider than the line gets a line of its own, with its mark", "aaWmaa", 50, {2, 4, 6}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(line_ends(pattern(c.text), c.line_points * kPoint), c.ends) << c.rule << ": \"" << c.text << '"';
}

// However the text runs, every line but one that holds a single too-wide character fits the line, and the lines
// cover the paragraph in order.
TEST(PdfLineBreaking, LinesFitAndCoverTheParagraph) {
  const std::string texts[] = {"aaa cc aaaa/aa ccccccccccccc a aaaaaaaaaaaaaaaaaaa cc", "c a c a c a c a c a c a c",
                               "Wm Wm aaWmcc", "cccccccccccccccccccccccccccccccc"};
  for (const std::string& text : texts) {
    std::vector<BreakChar> chars = pattern(text);
    std::vector<int> ends = line_ends(chars, 50 * kPoint);
    int start = 0;
    for (int end : ends) {
      ASSERT_GT(end, start) << text;
      int width = 0;
      for (int c = start; c < end; ++c) width += chars[c].width;
      if (chars[end - 1].space) width -= chars[end - 1].width;
      const bool lone_wide = end - start <= 2 && text[start] == 'W';
      EXPECT_TRUE(width <= 50 * kPoint || lone_wide) << text << " line [" << start << ", " << end << ")";
      start = end;
    }
    EXPECT_EQ(start, static_cast<int>(text.size())) << text;
  }
}

}  // namespace
}  // namespace tarnwick::pdf
