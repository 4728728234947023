// Line breaking for the PDF writer: where a paragraph's lines end, decided from character widths and Unicode
// break opportunities alone, so the rules are tested without any font.
#pragma once

#include <vector>

// Where the lines of a paragraph end, from the widths of its characters and the break opportunities Unicode line
// breaking gives between them. The rules, in order:
// - lines break at spaces, and a space at the end of a line may overhang it;
// - a run without spaces breaks inside (between Chinese characters, after a hyphen or a slash) only when it is
//   wider than the line, so that a shorter run moves to the next line whole;
// - a part of such a run still wider than the line breaks between any two characters;
// - a character wider than the line gets a line of its own, together with the marks that belong to it.
namespace tarnwick::pdf {

struct BreakChar {
  int width = 0;            // advance, in pango units
  bool space = false;       // an ordinary space, the only white space left in a tidied paragraph
  bool line_break = false;  // Unicode line breaking allows a line to end before this character
  bool char_break = false;  // a line may end before this character at all (not inside a cluster)
};

// The index after the last character of each line, in order; an empty paragraph still takes one line, {0}.
// Widths are in pango units; line_width is the width of the line in the same units.
std::vector<int> line_ends(const std::vector<BreakChar>& chars, int line_width);

}  // namespace tarnwick::pdf
