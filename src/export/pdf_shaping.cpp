#include "export/pdf_shaping.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "export/pdf_fonts.h"
#include "export/pdf_line_breaking.h"

namespace tarnwick::pdf {

static_assert(PANGO_SCALE == kUnitsPerPoint);

namespace {

bool collapsible_space(QChar c) {
  // No-break spaces keep their meaning; every other kind of white space is collapsed.
  return c.isSpace() && c != QChar(0x00A0) && c != QChar(0x2007) && c != QChar(0x202F);
}

int line_width(const PangoLayoutLine* line) {
  int width = 0;
  for (const GSList* run = line->runs; run; run = run->next)
    width += run_width(static_cast<PangoGlyphItem*>(run->data));
  return width;
}

// Where a line of this width starts in a layout of layout_width, as pango places it: centred lines are rounded
// to whole points when both widths are whole.
double line_offset(int layout_width, int width, bool centred) {
  if (!centred) return 0;
  int x = (layout_width - width) / 2;
  if (((layout_width | width) & (PANGO_SCALE - 1)) == 0) x = PANGO_UNITS_ROUND(x);
  return double(x) / PANGO_SCALE;
}

}  // namespace

std::string paragraph_text(const std::string& text) {
  QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString out;
  out.reserve(in.size());
  bool pending_space = false;
  for (QChar c : in) {
    if (collapsible_space(c)) {
      pending_space = !out.isEmpty();
      continue;
    }
    if (c.category() == QChar::Other_Control) continue;
    if (pending_space) out += QChar(' ');
    pending_space = false;
    out += c;
  }
  return out.toStdString();
}

// A run's logical width from its glyphs' advances. It is what pango's extents give, but pango would ask the
// font for every glyph's extents again to get there: the one cost of shaping that grows with every glyph drawn.
int run_width(const PangoGlyphItem* run) {
  return run->start_x_offset + pango_glyph_string_get_width(run->glyphs) + run->end_x_offset;
}

void release(ShapedParagraph& shaped) {
  for (ShapedLine& line : shaped.lines)
    for (PangoGlyphItem* run : line.runs) pango_glyph_item_free(run);
  shaped.lines.clear();
  if (shaped.layout) g_object_unref(std::exchange(shaped.layout, nullptr));
}

ParagraphShaper::ParagraphShaper(PangoContext* context, int line_width) : _line_width(line_width) {
  _attrs = pango_attr_list_new();
  pango_attr_list_insert(_attrs, pango_attr_insert_hyphens_new(FALSE));
  for (const ParagraphStyle* style : {&kTitleStyle, &kSubtitleStyle, &kSourceStyle, &kCommentsHeadingStyle,
                                      &kCommentAuthorStyle, &kFooterStyle, &kBodyStyle}) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kTextFamily);
    pango_font_description_set_absolute_size(font, style->font_size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, _line_width);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_auto_dir(layout, FALSE);
    pango_layout_set_alignment(layout, style->centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_attributes(layout, _attrs);
    _layouts.push_back({style, layout});
    PangoLayout* one_line = pango_layout_copy(layout);
    pango_layout_set_width(one_line, -1);
    _one_line_layouts.push_back({style, one_line});
  }
}

ParagraphShaper::~ParagraphShaper() {
  for (auto& [style, layout] : _layouts) g_object_unref(layout);
  for (auto& [style, layout] : _one_line_layouts) g_object_unref(layout);
  pango_attr_list_unref(_attrs);
}

ShapedParagraph ParagraphShaper::shape(const ParagraphStyle& style, std::string text) const {
  ShapedParagraph shaped{&style, std::move(text), nullptr, {}};
  const std::string& t = shaped.text;
  std::unique_ptr<PangoLayout, decltype(&g_object_unref)> one_line(pango_layout_copy(one_line_for(style)),
                                                                   g_object_unref);
  pango_layout_set_text(one_line.get(), t.data(), static_cast<int>(t.size()));
  std::vector<int> offsets;  // of each character, and of the end
  for (const char* at = t.c_str(); at < t.c_str() + t.size(); at = g_utf8_next_char(at))
    offsets.push_back(static_cast<int>(at - t.c_str()));
  offsets.push_back(static_cast<int>(t.size()));
  std::vector<int> ends = line_ends(one_line.get(), t, offsets);

  bool left_to_right = pango_layout_get_line_count(one_line.get()) == 1;
  const PangoLayoutLine* line = pango_layout_get_line_readonly(one_line.get(), 0);
  for (const GSList* run = line->runs; run && left_to_right; run = run->next)
    left_to_right = static_cast<const PangoGlyphItem*>(run->data)->item->analysis.level % 2 == 0;
  if (left_to_right)
    cut_into_lines(shaped, line, offsets, ends);
  else
    wrap_with_pango(shaped, offsets, ends);
  return shaped;
}

// The character widths and break opportunities of the paragraph laid out as one line, broken by line_ends.
std::vector<int> ParagraphShaper::line_ends(PangoLayout* layout, const std::string& text,
                                            const std::vector<int>& offsets) const {
  int n_attrs = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &n_attrs);
  const int n = static_cast<int>(offsets.size()) - 1;  // characters
  if (n_attrs != n + 1) return {n};
  std::vector<int> widths(static_cast<std::size_t>(n), 0);
  for (const GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next)
    for (const GSList* l = static_cast<PangoLayoutLine*>(line->data)->runs; l; l = l->next) {
      auto* run = static_cast<PangoGlyphItem*>(l->data);
      auto first = std::lower_bound(offsets.begin(), offsets.end(), run->item->offset);
      pango_glyph_item_get_logical_widths(run, text.c_str(), widths.data() + (first - offsets.begin()));
    }
  std::vector<BreakChar> chars(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c)
    chars[c] = {widths[c], text[static_cast<std::size_t>(offsets[c])] == ' ', bool(attrs[c].is_line_break),
                bool(attrs[c].is_char_break)};
  return pdf::line_ends(chars, _line_width);
}

// Left-to-right text is cut into its lines from the glyphs of the one line: pango's own wrapping shapes what is
// left of a paragraph again for every line it makes, which doubles the cost of a whole document.
void ParagraphShaper::cut_into_lines(ShapedParagraph& shaped, const PangoLayoutLine* line,
                                     const std::vector<int>& offsets, const std::vector<int>& ends) const {
  const std::string& text = shaped.text;
  std::vector<PangoGlyphItem*> runs;  // copies, cut into the lines below
  for (const GSList* l = line->runs; l; l = l->next)
    runs.push_back(pango_glyph_item_copy(static_cast<PangoGlyphItem*>(l->data)));
  std::size_t next = 0;
  auto take_run = [&]() { return next < runs.size() ? runs[next++] : nullptr; };
  PangoGlyphItem* rest = take_run();
  for (int end : ends) {
    ShapedLine shaped_line;
    const int end_byte = offsets[end];
    while (rest && rest->item->offset < end_byte) {
      if (rest->item->offset + rest->item->length <= end_byte) {
        shaped_line.runs.push_back(rest);
        rest = take_run();
        continue;
      }
      // The rest of the run goes on: the part before end_byte (to its cluster's end) ends this line.
      PangoGlyphItem* part = pango_glyph_item_split(rest, text.c_str(), end_byte - rest->item->offset);
      if (part) {
        shaped_line.runs.push_back(part);
      } else {
        shaped_line.runs.push_back(rest);
        rest = take_run();
      }
      break;
    }
    int width = 0;
    for (PangoGlyphItem* run : shaped_line.runs) width += run_width(run);
    shaped_line.x = line_offset(_line_width, width, shaped.style->centred);
    shaped.lines.push_back(std::move(shaped_line));
  }
  // Whatever a cluster boundary pushed past the last line still belongs on it.
  for (; rest; rest = take_run()) shaped.lines.back().runs.push_back(rest);
}

// Text with a right-to-left part is wrapped by pango, which reorders every line it makes, at the same breaks:
// no break is allowed inside a line.
void ParagraphShaper::wrap_with_pango(ShapedParagraph& shaped, const std::vector<int>& offsets,
                                      const std::vector<int>& ends) const {
  const ParagraphStyle& style = *shaped.style;
  const std::string& text = shaped.text;
  PangoLayout* layout = pango_layout_copy(layout_for(style));
  shaped.layout = layout;
  PangoAttrList* attrs = pango_attr_list_copy(_attrs);
  int start = 0;
  for (int end : ends) {
    PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
    keep->start_index = static_cast<guint>(offsets[start]);
    keep->end_index = static_cast<guint>(offsets[end]);
    pango_attr_list_insert(attrs, keep);
    start = end;
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  const int layout_width = pango_layout_get_width(layout);
  for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
    auto* l = static_cast<PangoLayoutLine*>(line->data);
    shaped.lines.push_back({line_offset(layout_width, line_width(l), style.centred), {}, l});
  }
}

PangoLayout* ParagraphShaper::find_layout(const Layouts& layouts, const ParagraphStyle& style) {
  for (auto& [s, layout] : layouts)
    if (s == &style) return layout;
  return layouts.back().second;
}

}  // namespace tarnwick::pdf
