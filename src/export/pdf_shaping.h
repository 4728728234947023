// Paragraph shaping for the PDF writer: each paragraph is shaped once as one line and cut into lines from
// those glyphs, so drawing a line reads nothing but its glyphs.
#pragma once

#include <pango/pango.h>

#include <string>
#include <utility>
#include <vector>

#include "export/pdf_layout.h"

// Paragraph shaping for the PDF writer, on the text thread: a paragraph's text is tidied, shaped once by pango
// and harfbuzz as one line, broken into lines by the rules of pdf_line_breaking.h, and cut into those lines from
// the glyphs already made, so that drawing a line later reads nothing but its glyphs.
namespace tarnwick::pdf {

// Runs of white space become one space, white space at both ends goes, and control characters (which have no
// glyph) are dropped. Everything else reaches the page as it is: no character is read as markup.
std::string paragraph_text(const std::string& text);

// A run's logical width from its glyphs' advances, in pango units.
int run_width(const PangoGlyphItem* run);

// A paragraph shaped into lines on the text thread, ready to be placed on the pages. A line is either a run of
// glyph items cut from the paragraph shaped as one line, or a line of a layout that pango wrapped itself.
struct ShapedLine {
  double x = 0;  // left offset in points
  std::vector<PangoGlyphItem*> runs;
  PangoLayoutLine* layout_line = nullptr;
};
struct ShapedParagraph {
  const ParagraphStyle* style = nullptr;
  std::string text;               // what the glyph items index into
  PangoLayout* layout = nullptr;  // owns the layout lines
  std::vector<ShapedLine> lines;  // the glyph items are owned here; all released on the text thread
};

// Frees the paragraph's glyph items and layout, on the thread that shaped it.
void release(ShapedParagraph& shaped);

// Shapes paragraphs in the three styles with the fonts of one pango context; one thread at a time.
class ParagraphShaper {
 public:
  explicit ParagraphShaper(PangoContext* context, int line_width = kLineWidth);
  ~ParagraphShaper();
  ParagraphShaper(const ParagraphShaper&) = delete;
  ParagraphShaper& operator=(const ParagraphShaper&) = delete;

  // The paragraph's lines with their glyphs and offsets; `text` is already tidied (paragraph_text).
  ShapedParagraph shape(const ParagraphStyle& style, std::string text) const;

 private:
  using Layouts = std::vector<std::pair<const ParagraphStyle*, PangoLayout*>>;

  std::vector<int> line_ends(PangoLayout* layout, const std::string& text, const std::vector<int>& offsets) const;
  void cut_into_lines(ShapedParagraph& shaped, const PangoLayoutLine* line, const std::vector<int>& offsets,
                      const std::vector<int>& ends) const;
  void wrap_with_pango(ShapedParagraph& shaped, const std::vector<int>& offsets, const std::vector<int>& ends) const;
  static PangoLayout* find_layout(const Layouts& layouts, const ParagraphStyle& style);
  PangoLayout* layout_for(const ParagraphStyle& style) const { return find_layout(_layouts, style); }
  PangoLayout* one_line_for(const ParagraphStyle& style) const { return find_layout(_one_line_layouts, style); }

  int _line_width;
  PangoAttrList* _attrs;
  Layouts _layouts;
  Layouts _one_line_layouts;  // the same, never wrapped
};

}  // namespace tarnwick::pdf
