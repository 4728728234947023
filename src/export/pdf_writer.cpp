/*
 * Turns articles into one PDF file. The articles become a flat list of blocks; one thread prepares
 * the pictures and another shapes the paragraphs, while the calling thread walks the blocks and
 * places the results on cairo pages. Results are taken strictly in block order, so the lists given
 * to both threads must match the blocks. Cairo's bytes pass through a sink into a temporary file,
 * and the first write error ends the drawing loop. Title page and contents are drawn last, since
 * they need the articles' pages. Once cairo has completed the document, page order, links and PNG
 * data are appended, and the file is committed after a successful close.
 */
#include "export/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include <QDateTime>
#include <QString>

#include "export/articles.h"
#include "export/output_files.h"
#include "export/pdf_fonts.h"
#include "export/pdf_layout.h"
#include "export/pdf_pictures.h"
#include "export/pdf_png_streams.h"
#include "export/pdf_shaping.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "shell/errors.h"
#include "shell/prefetch.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using namespace pdf;

// ---- Content ------------------------------------------------------------------------------------------------

struct Block {
  // The kind decides which fields count: a paragraph uses style, text and link, a space its
  // height, a picture its index, a bookmark its text as the outline title, a page break none.
  enum class Kind { Paragraph, Space, Picture, PageBreak, Bookmark };
  Kind kind;
  const ParagraphStyle* style = nullptr;
  std::string text;
  double height = 0;
  // Index into Content::pictures, which runs through all articles and their comments.
  std::size_t picture = 0;
  std::string link;  // a paragraph that links to this address

  // Keeps the address of the style, and the shaper finds its layout by that address. Pass one of
  // the shared style constants: a copy would get the last layout, the body's.
  static Block paragraph(const ParagraphStyle& style, std::string text, std::string link = {}) {
    return {Kind::Paragraph, &style, std::move(text), 0, 0, std::move(link)};
  }
  static Block space(double height) { return {Kind::Space, nullptr, {}, height, 0, {}}; }
  static Block picture_at(std::size_t index) { return {Kind::Picture, nullptr, {}, 0, index, {}}; }
  static Block page_break() { return {Kind::PageBreak, nullptr, {}, 0, 0, {}}; }
  static Block bookmark(std::string title) { return {Kind::Bookmark, nullptr, std::move(title), 0, 0, {}}; }
};

// Blank lines survive as empty strings: "a\n\nb" gives "a", "" and "b", and an empty text gives
// one empty line. A carriage return stays at a line's end until paragraph_text drops it as white
// space.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The picture pointers lead into the articles given to collect, which must therefore outlive the
// drawing.
struct Content {
  std::vector<Block> blocks;
  std::vector<const Image*> pictures;
};

// What the document will hold, in order. Paragraphs keep their text as stored: the text thread tidies it as it
// shapes it. Pictures are only listed here: the picture thread finds and reads them.
Content collect(const std::vector<ArticleEntity>& articles, bool merged) {
  Content content;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const ArticleEntity& article = articles[i];
    if (merged && i > 0) content.blocks.push_back(Block::page_break());
    // Comes after the page break because a bookmark takes the page that is current when it is
    // drawn. Each article gets exactly one, so draw_contents can look up an article's page by the
    // article's index.
    if (merged) content.blocks.push_back(Block::bookmark(article.title.empty() ? article.subtitle() : article.title));
    if (!article.title.empty()) content.blocks.push_back(Block::paragraph(kTitleStyle, article.title));
    if (std::string subtitle = article.subtitle(); !subtitle.empty())
      content.blocks.push_back(Block::paragraph(kSubtitleStyle, std::move(subtitle)));
    // An empty article.link leaves this line plain, as PageFlow adds no link area for an empty
    // address.
    if (std::string source = source_line(article); !source.empty())
      content.blocks.push_back(Block::paragraph(kSourceStyle, std::move(source), article.link));
    // Without this test an empty text would still yield one empty paragraph from split_lines, and
    // the space after it.
    if (!article.text.empty()) {
      for (std::string& line : split_lines(article.text))
        content.blocks.push_back(Block::paragraph(kBodyStyle, std::move(line)));
      content.blocks.push_back(Block::space(kSpaceAfterText));
    }
    auto add_pictures = [&content](const std::vector<Image>& images) {
      for (const Image& image : images) {
        // The size before the push is the index the picture is about to get: with three pictures
        // listed the block holds 3. Swapping the two lines would make every index one too high.
        content.blocks.push_back(Block::picture_at(content.pictures.size()));
        content.pictures.push_back(&image);
      }
    };
    add_pictures(article.images);
    if (!article.comments.empty()) {
      content.blocks.push_back(Block::paragraph(kCommentsHeadingStyle, comments_heading(article.comments.size())));
      for (const ArticleComment& comment : article.comments) {
        content.blocks.push_back(Block::paragraph(kCommentAuthorStyle, comment_line(comment)));
        for (std::string& line : split_lines(comment.text))
          content.blocks.push_back(Block::paragraph(kBodyStyle, std::move(line)));
        add_pictures(comment.images);
      }
    }
  }
  return content;
}

// The page numbers of the footer, drawn from the digits shaped once before the text thread starts (a font map
// serves one thread at a time; drawing shaped glyphs does not use it).
class FooterNumbers {
 public:
  // Shaped in the order 0 to 9, so that c - '0' finds a digit.
  FooterNumbers(const ParagraphShaper& shaper, PageGeometry geometry) : _geometry(geometry) {
    for (char digit = '0'; digit <= '9'; ++digit) _digits.push_back(shaper.shape(kFooterStyle, std::string(1, digit)));
  }
  // Frees the glyphs on the thread that shaped them, as release requires; write_pdf creates and
  // destroys this object on its own thread.
  ~FooterNumbers() {
    for (ShapedParagraph& digit : _digits) release(digit);
  }
  // A copy would share the glyph items and free them a second time.
  FooterNumbers(const FooterNumbers&) = delete;
  FooterNumbers& operator=(const FooterNumbers&) = delete;

  // The number centred under the frame.
  void draw(cairo_t* cr, int number) const {
    // The number must not be negative, since a minus sign has no entry in _digits. The widths are
    // summed first to find the left end: a number 12 points wide starts 6 points left of the
    // page's middle.
    const std::string text = std::to_string(number);
    double width = 0;
    for (char c : text) width += digit_width(c);
    double x = _geometry.page_width / 2 - width / 2;
    const double baseline = _geometry.page_height - kFooterBaseline;
    for (char c : text) {
      const ShapedParagraph& digit = _digits[static_cast<std::size_t>(c - '0')];
      // The line's own offset is left out, because x already places the digit.
      for (const ShapedLine& line : digit.lines)
        for (PangoGlyphItem* run : line.runs) {
          cairo_move_to(cr, x, baseline);
          pango_cairo_show_glyph_item(cr, digit.text.c_str(), run);
        }
      x += digit_width(c);
    }
  }

 private:
  // Advance in points. Centring and drawing both use it, so they cannot disagree.
  double digit_width(char c) const {
    double width = 0;
    for (const ShapedLine& line : _digits[static_cast<std::size_t>(c - '0')].lines)
      for (PangoGlyphItem* run : line.runs) width += double(run_width(run)) / PANGO_SCALE;
    return width;
  }

  PageGeometry _geometry;
  std::vector<ShapedParagraph> _digits;
};

// ---- Drawing ------------------------------------------------------------------------------------------------

struct PdfSink {
  // Shared between cairo's write callback and write_pdf, which owns and closes the file. `error`
  // is the errno of the first failed write, 0 while there is none.
  std::FILE* file = nullptr;
  int error = 0;
  bool discard = false;
};

constexpr unsigned int kDirectWrite = 64 * 1024;

// Refuses everything after the first failure, which keeps the first errno and puts no later bytes
// behind a gap.
cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PdfSink*>(closure);
  if (sink->discard || sink->error) return CAIRO_STATUS_WRITE_ERROR;
  auto failed = [sink] {
    // A short write need not set errno, and 0 would read as success, so EIO stands in for it.
    sink->error = errno ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  };
  if (length < kDirectWrite)
    return std::fwrite(data, 1, length, sink->file) == length ? CAIRO_STATUS_SUCCESS : failed();
  // A picture's data goes to the file directly rather than through the stream's buffer: one copy less.
  return write_past_buffer(sink->file, data, length) ? CAIRO_STATUS_SUCCESS : failed();
}

// Places shaped paragraphs and pictures on the pages, in the drawing thread. Every page gets its number in the
// footer: its place in the finished document, `number_offset` pages after its place among the pages drawn here.
class PageFlow {
 public:
  PageFlow(cairo_t* cr, PageGeometry geometry, const FooterNumbers& footer, int number_offset)
      : _cr(cr), _geometry(geometry), _footer(footer), _number_offset(number_offset), _y(geometry.frame_top()) {}

  // Places line by line, so a paragraph can run over several pages. _y is the top of the line and
  // the glyphs sit on a baseline font_size below it.
  void paragraph(const ShapedParagraph& shaped, const std::string& link) {
    const ParagraphStyle& style = *shaped.style;
    // Dropped at the top of a page, so that text there starts at the frame's edge.
    if (!_page_empty) _y += style.space_before;
    const double left = _geometry.frame_left();
    for (const ShapedLine& line : shaped.lines) {
      // On an empty page the line is drawn even if it is too tall, as a new page would offer no
      // more room. kFuzz keeps rounding in the summed heights from pushing out a line that just
      // fits.
      if (!_page_empty && _y + style.leading > _geometry.frame_bottom() + kFuzz) new_page();
      const double baseline = _y + style.font_size;
      // A line wrapped by pango is shown whole here; its runs are empty, so the loop below adds
      // nothing to it.
      if (line.layout_line) {
        cairo_move_to(_cr, left + line.x, baseline);
        pango_cairo_show_layout_line(_cr, line.layout_line);
      }
      double x = left + line.x;
      for (PangoGlyphItem* run : line.runs) {
        cairo_move_to(_cr, x, baseline);
        pango_cairo_show_glyph_item(_cr, shaped.text.c_str(), run);
        x += double(run_width(run)) / PANGO_SCALE;
      }
      // One area per line. PDF heights count up from the page's bottom: on a page 842 high, a line
      // with its top at 100 and a leading of 15 covers 727 to 742. _page counts from 1 but
      // PageLink::page from 0, and the target page -1 selects the address.
      if (!link.empty())
        _links.push_back({_page - 1, left + line.x, _geometry.page_height - _y - style.leading, x,
                          _geometry.page_height - _y, -1, 0, link});
      _y += style.leading;
      _page_empty = false;
    }
    // May take _y past the frame's bottom; the next line or picture then opens a new page.
    _y += style.space_after;
  }

  void space(double height) {
    if (!_page_empty) _y += height;
  }

  // Draws the picture centred in the frame at its placed size. It is not split: one that does not
  // fit moves to a new page, unless the page is still empty.
  void picture(const PlacedPicture& picture, cairo_surface_t* surface) {
    const PlacedSize& size = picture.size;
    if (!_page_empty && _y + size.height > _geometry.frame_bottom() + kFuzz) new_page();
    double stored_w = picture.info.width, stored_h = picture.info.height;
    // A JPEG passed through as stored still has to be turned here; the others are drawn as their
    // surface holds them.
    int orientation = picture.info.jpeg_pass_through ? picture.info.orientation : 1;
    // The scale must match the pixels the surface really has, so an image surface is asked for its
    // size; for other kinds the size in info stands.
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
      stored_w = cairo_image_surface_get_width(surface);
      stored_h = cairo_image_surface_get_height(surface);
    }
    // Orientations 5 to 8 swap the sides: 4000 × 3000 stored with orientation 6 is shown as 3000 ×
    // 4000, and placed at 300 × 400 points it is scaled by 0.1.
    double shown_w = orientation >= 5 ? stored_h : stored_w;
    double shown_h = orientation >= 5 ? stored_w : stored_h;
    // Cairo applies the transformation added last to the pixels first: they are turned upright,
    // then scaled, then moved into place. The steps must stay in this order, and the restore keeps
    // them from affecting what is drawn next.
    cairo_save(_cr);
    cairo_translate(_cr, _geometry.frame_left() + (_geometry.frame_width() - size.width) / 2, _y);
    cairo_scale(_cr, size.width / shown_w, size.height / shown_h);
    cairo_matrix_t upright = orientation_matrix(orientation, stored_w, stored_h);
    cairo_transform(_cr, &upright);
    cairo_set_source_surface(_cr, surface, 0, 0);
    cairo_paint(_cr);
    cairo_restore(_cr);
    _y += size.height;
    _page_empty = false;
  }

  // Does nothing on an empty page, so an article that drew nothing leaves no blank page behind.
  void page_break() {
    if (!_page_empty) new_page();
  }

  // An outline entry for what follows, pointing at the top of the current page.
  void bookmark(const std::string& title) {
    // Cairo counts pages from 1, as _page does, and takes the position from the top left corner.
    const std::string link = "page=" + std::to_string(_page) + " pos=[0 0]";
    cairo_pdf_surface_add_outline(cairo_get_target(_cr), CAIRO_PDF_OUTLINE_ROOT, title.c_str(), link.c_str(),
                                  cairo_pdf_outline_flags_t(0));
    _bookmarked_pages.push_back(_page);
  }

  // Call once, after the last block. It leaves _page alone, unlike new_page, so that pages() then
  // gives the number of pages drawn.
  void finish() { end_page(); }

  int pages() const { return _page; }
  // The page drawn here (from 1) of each bookmark, in order.
  const std::vector<int>& bookmarked_pages() const { return _bookmarked_pages; }
  // The areas of the linked paragraphs.
  std::vector<PageLink>& links() { return _links; }

 private:
  void end_page() {
    // Must come before cairo_show_page, which ends the page. With three front pages the first page
    // drawn here shows the number 4.
    _footer.draw(_cr, _page + _number_offset);
    cairo_show_page(_cr);
  }

  void new_page() {
    end_page();
    ++_page;
    _y = _geometry.frame_top();
    _page_empty = true;
  }

  cairo_t* _cr;
  PageGeometry _geometry;
  const FooterNumbers& _footer;
  int _number_offset;
  // Where the next item's top goes, in points down from the page's top.
  double _y;
  // True until a line or picture is placed; meanwhile spaces and page breaks are skipped and
  // nothing is moved to a new page.
  bool _page_empty = true;
  int _page = 1;
  std::vector<int> _bookmarked_pages;
  std::vector<PageLink> _links;
};

// ---- Title page and table of contents -----------------------------------------------------------------------

constexpr double kContentsLeading = 18;
constexpr double kContentsFontSize = 10;
constexpr double kContentsHeadingHeight = 40;  // "目录" and the space under it
constexpr double kContentsNumberWidth = 40;    // kept free for the page number at the line's right end

// Entries on the first page of the table of contents (under its heading) and on each further page.
int contents_first_page_entries(const PageGeometry& g) {
  // Rounded down to whole entries: a frame 700 points high holds 660 / 18 = 36 entries here and
  // 700 / 18 = 38 on a further page.
  return static_cast<int>((g.frame_height() - kContentsHeadingHeight) / kContentsLeading);
}
int contents_page_entries(const PageGeometry& g) {
  return static_cast<int>(g.frame_height() / kContentsLeading);
}
// Must give exactly the number of pages draw_contents will draw, because the articles' numbers and
// the page order are computed from it. With 36 and 38 entries per page, 100 articles need 1 + (64
// + 37) / 38 = 3 pages; no entries still need one. The frame must hold at least one line, since
// `more` is a divisor.
int contents_pages(std::size_t entries, const PageGeometry& g) {
  const auto first = static_cast<std::size_t>(contents_first_page_entries(g));
  if (entries <= first) return 1;
  const auto more = static_cast<std::size_t>(contents_page_entries(g));
  return 1 + static_cast<int>((entries - first + more - 1) / more);
}

using LayoutPtr = std::unique_ptr<PangoLayout, decltype(&g_object_unref)>;

// Sizes and widths are in points and converted to pango units here. The context's font map serves
// one thread at a time, so use this only when no text thread is shaping.
LayoutPtr text_layout(PangoContext* context, double size, double width, bool centred) {
  LayoutPtr layout(pango_layout_new(context), g_object_unref);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, kTextFamily);
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout.get(), centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  return layout;
}

// Draws the layout with its top at y; returns its height.
double show_at(cairo_t* cr, PangoLayout* layout, double x, double y) {
  // For a whole layout the current point is its top left corner, not a baseline as for single
  // lines.
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  return double(height) / PANGO_SCALE;
}

std::string contents_entry_text(const ArticleEntity& article) {
  std::string entry = article.title.empty() ? article.subtitle() : article.title;
  if (!article.author.empty()) entry += "  " + article.author;
  // Tidying turns the article's line breaks into spaces, so the excerpt can follow on the same
  // line.
  std::string excerpt = paragraph_text(article.text);
  if (!excerpt.empty()) {
    // Limits the excerpt to 60 UTF-16 units, where a limit in bytes would come much sooner for
    // Chinese text. The ellipsis in draw_contents makes the final cut to the line's width.
    QString start = QString::fromStdString(excerpt).left(60);
    entry += "  " + start.toStdString();
  }
  return entry;
}

// The planets of the articles, each once, in order of first appearance.
std::string planets_of(const std::vector<ArticleEntity>& articles) {
  // The set only tells whether a name was seen, while the string keeps the order: A, B, A gives
  // "A、B".
  std::string out;
  std::set<std::string> seen;
  for (const ArticleEntity& article : articles)
    if (!article.planet.empty() && seen.insert(article.planet).second)
      out += (out.empty() ? "" : "、") + article.planet;
  return out;
}

// From the earliest to the latest article's time, as the subtitles give them.
std::string time_range_of(const std::vector<ArticleEntity>& articles) {
  // Dates are compared as text, which is the order of time only if they are written from the year
  // down with fixed widths. Articles without a date are passed over; the result is empty when none
  // has one, and a single date when all are equal.
  std::string first, last;
  for (const ArticleEntity& article : articles) {
    if (article.date.empty()) continue;
    if (first.empty() || article.date < first) first = article.date;
    if (last.empty() || article.date > last) last = article.date;
  }
  if (first.empty()) return {};
  return first == last ? first : first + " 至 " + last;
}

// Stacks centred lines from 22 % of the frame's height downwards, each starting below the height
// the previous one really took, so a name that wraps pushes the rest down. The page shows no
// number of its own, but counts as page 1.
void draw_title_page(cairo_t* cr, PangoContext* context, const PageGeometry& g, const std::string& name,
                     const std::vector<ArticleEntity>& articles) {
  const double left = g.frame_left(), width = g.frame_width();
  double y = g.frame_top() + g.frame_height() * 0.22;
  if (std::string planets = planets_of(articles); !planets.empty()) {
    LayoutPtr planet = text_layout(context, 24, width, true);
    pango_layout_set_text(planet.get(), planets.c_str(), -1);
    y += show_at(cr, planet.get(), left, y) + 18;
  }
  LayoutPtr label = text_layout(context, 16, width, true);
  pango_layout_set_text(label.get(), name.c_str(), -1);
  y += show_at(cr, label.get(), left, y) + 48;
  std::vector<std::string> facts;
  if (std::string range = time_range_of(articles); !range.empty()) facts.push_back(range);
  facts.push_back("共" + std::to_string(articles.size()) + "个帖子");
  // The day in the CST() zone, whatever zone the machine is set to.
  facts.push_back("导出日期：" + QDateTime::currentDateTime().toTimeZone(CST()).toString("yyyy-MM-dd").toStdString());
  for (const std::string& fact : facts) {
    LayoutPtr line = text_layout(context, 12, width, true);
    pango_layout_set_text(line.get(), fact.c_str(), -1);
    y += show_at(cr, line.get(), left, y) + 10;
  }
  cairo_show_page(cr);
}

// The table of contents: one line per article, its text cut to fit, its page number at the right, the whole
// line a link to the article's first page. `drawn_pages` are the pages as drawn (the articles' come first),
// `numbers` the pages' numbers in the finished document.
void draw_contents(cairo_t* cr, PangoContext* context, const PageGeometry& g, const FooterNumbers& footer,
                   int first_number, const std::vector<ArticleEntity>& articles, const std::vector<int>& drawn_pages,
                   const std::vector<int>& numbers, int first_drawn_page, std::vector<PageLink>& links) {
  const double left = g.frame_left(), width = g.frame_width();
  LayoutPtr heading = text_layout(context, 16, width, true);
  pango_layout_set_text(heading.get(), "目录", -1);
  LayoutPtr entry = text_layout(context, kContentsFontSize, width - kContentsNumberWidth, false);
  pango_layout_set_ellipsize(entry.get(), PANGO_ELLIPSIZE_END);
  // Keeps a line break inside a title from starting a second line; every entry must stay one line
  // high, because y moves on by a fixed leading.
  pango_layout_set_single_paragraph_mode(entry.get(), TRUE);
  LayoutPtr number = text_layout(context, kContentsFontSize, kContentsNumberWidth, false);
  pango_layout_set_alignment(number.get(), PANGO_ALIGN_RIGHT);

  int page = 0;
  double y = g.frame_top();
  int room = 0;
  // Closes the previous contents page, if there is one, and opens the next with its number of free
  // entries. `page` counts those opened, so with first_number 2 the second one is numbered 3.
  auto start_page = [&] {
    if (page > 0) {
      footer.draw(cr, first_number + page - 1);
      cairo_show_page(cr);
    }
    ++page;
    y = g.frame_top();
    if (page == 1) {
      show_at(cr, heading.get(), left, y);
      y += kContentsHeadingHeight;
      room = contents_first_page_entries(g);
    } else {
      room = contents_page_entries(g);
    }
  };
  start_page();
  for (std::size_t i = 0; i < articles.size(); ++i) {
    // Opened only when another entry needs it: a list that fills its page exactly is not followed
    // by an empty one, in agreement with contents_pages.
    if (room == 0) start_page();
    const std::string text = contents_entry_text(articles[i]);
    pango_layout_set_text(entry.get(), text.c_str(), -1);
    show_at(cr, entry.get(), left, y);
    const std::string shown = std::to_string(numbers[i]);
    pango_layout_set_text(number.get(), shown.c_str(), -1);
    show_at(cr, number.get(), left + width - kContentsNumberWidth, y);
    // Both pages are places from 0 in drawing order, not final numbers, hence the - 1 on a
    // bookmark's page. The target height is the full page height because PDF counts upwards, which
    // shows the page from its top.
    links.push_back({first_drawn_page + page - 1,
                     left,
                     g.page_height - y - kContentsLeading,
                     left + width,
                     g.page_height - y,
                     drawn_pages[i] - 1,
                     g.page_height,
                     {}});
    y += kContentsLeading;
    --room;
  }
  // start_page closes only the page before the one it opens, so the last is closed here.
  footer.draw(cr, first_number + page - 1);
  cairo_show_page(cr);
}

fs::path write_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                   const std::vector<ArticleEntity>& articles, bool merged, PaperSize paper, bool front_matter) {
  check_export_name(folder_name);
  check_export_name(file_name);
  const PageGeometry geometry = page_geometry(paper);
  // Declared before the drawing objects, so that it outlives the context and the text thread that
  // use it.
  FontMapLease font_map;
  Content content = collect(articles, merged);
  PngStreams png_streams;
  PicturePreparer preparer(png_streams, merged, geometry);
  fs::path folder = make_export_folder(output_dir, folder_name);
  // A merged document opens with a title page and its table of contents. Their pages are drawn after the
  // articles, once the articles' pages are known, and moved to the front when the document is complete; the
  // number of contents pages follows from the number of articles, so the articles' page numbers are known
  // before they are drawn.
  const int front_pages = merged && front_matter ? 1 + contents_pages(articles.size(), geometry) : 0;
  // Stays empty without front pages, which leaves the pages as drawn.
  std::vector<int> page_order;
  std::vector<PageLink> links;

  PendingFile pending(folder / utf8_path(file_name + ".pdf"));
  PdfSink sink;
  sink.file = open_stream(pending.temp_path(), "wb");
  if (!sink.file) throw_file_error("无法写入文件", pending.target(), errno);
  // Declared after `pending`, so on an exception the file is closed before `pending` is destroyed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_guard(sink.file, std::fclose);
  // Has to come before the first write to the stream. The buffer of 1 MiB gathers the writes
  // shorter than kDirectWrite.
  std::setvbuf(sink.file, nullptr, _IOFBF, 1 << 20);
  {
    SurfacePtr surface(
        cairo_pdf_surface_create_for_stream(write_to_sink, &sink, geometry.page_width, geometry.page_height));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, file_name.c_str());
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
    std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(new_text_context(font_map.get(), cr.get()),
                                                                     g_object_unref);
    try {
      // The order of these declarations matters: the footer's digits are shaped before the text
      // thread exists, and both Prefetch objects, in the inner scope, go before the shaper they
      // call.
      ParagraphShaper shaper(context.get(), geometry.line_width());
      FooterNumbers footer(shaper, geometry);
      PageFlow flow(cr.get(), geometry, footer, front_pages);
      {
        // Three threads: pictures are read and text is shaped ahead of the thread that draws the pages.
        Prefetch<PreparedPicture> pictures(content.pictures.size(), 4,
                                           [&](std::size_t i) { return preparer.prepare(*content.pictures[i]); });
        // The paragraph blocks in document order, so that the n-th text.next() below belongs to
        // the n-th paragraph block.
        std::vector<const Block*> paragraphs;
        for (const Block& block : content.blocks)
          if (block.kind == Block::Kind::Paragraph) paragraphs.push_back(&block);
        Prefetch<ShapedParagraph> text(
            paragraphs.size(), 64,
            [&](std::size_t i) { return shaper.shape(*paragraphs[i]->style, paragraph_text(paragraphs[i]->text)); },
            release);
        for (const Block& block : content.blocks) {
          switch (block.kind) {
            case Block::Kind::Paragraph: {
              ShapedParagraph shaped = text.next();
              flow.paragraph(shaped, block.link);
              // Handed back rather than freed here, because glyph items are released on the thread
              // that shaped them.
              text.give_back(std::move(shaped));
              break;
            }
            case Block::Kind::Space:
              flow.space(block.height);
              break;
            case Block::Kind::Picture: {
              // Taken for every picture block, also when there is no surface to draw; skipping it
              // would give the following blocks the wrong pictures.
              PreparedPicture picture = pictures.next();
              if (picture.surface) flow.picture(picture.placed, picture.surface.get());
              break;
            }
            case Block::Kind::PageBreak:
              flow.page_break();
              break;
            case Block::Kind::Bookmark:
              flow.bookmark(block.text);
              break;
          }
          // Leaves the loop over the blocks, not just the switch. The error itself is reported
          // after the surface is finished.
          if (sink.error) break;
        }
        flow.finish();
      }
      // The text thread has ended: the font map is this thread's alone again.
      if (front_pages > 0 && !sink.error) {
        std::vector<int> numbers;
        // With three front pages, an article that starts on drawn page 5 gets the number 8.
        for (int drawn : flow.bookmarked_pages()) numbers.push_back(drawn + front_pages);
        // Drawn after the contents; placed before them.
        const int body = flow.pages();
        // Numbering starts at 2, after the title page. `body` is the count of article pages and so
        // also the place, from 0, of the first contents page.
        draw_contents(cr.get(), context.get(), geometry, footer, 2, articles, flow.bookmarked_pages(), numbers, body,
                      flow.links());
        draw_title_page(cr.get(), context.get(), geometry, file_name, articles);
        // With 10 article pages and 3 front pages, the contents were drawn at places 10 and 11 and
        // the title page at 12, so the order becomes 12, 10, 11, 0 to 9.
        page_order.push_back(body + front_pages - 1);
        for (int i = 0; i < front_pages - 1; ++i) page_order.push_back(body + i);
        for (int i = 0; i < body; ++i) page_order.push_back(i);
      }
      links = std::move(flow.links());
    } catch (...) {
      // Must be set before the exception leaves this block: destroying the surface makes cairo
      // finish the document and call write_to_sink again.
      sink.discard = true;  // nothing more is written; the temporary file goes away
      throw;
    }
    cr.reset();
    // Cairo writes the rest of the document here, including its cross-reference table, so errors
    // can be judged only afterwards. The sink's error is tested first, as it holds the system's
    // reason.
    cairo_surface_finish(surface.get());
    if (sink.error) throw_file_error("无法写入文件", pending.target(), sink.error);
    if (cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
      throw TarnwickError("无法生成 PDF 文件 " + utf8_text(pending.target()) + ": " + cairo_status_to_string(status));
  }
  // Runs only once the surface is gone and the document complete. With nothing to add, the file
  // stays as cairo wrote it.
  if (!preparer.pngs.empty() || !page_order.empty() || !links.empty())
    png_streams.append(sink.file, pending.temp_path(), preparer.pngs, page_order, links);
  // The guard gives the file up first, so that it is not closed twice. Closing flushes the buffer
  // and can fail on a full disk, which is why the commit waits for its result.
  std::FILE* file = file_guard.release();
  if (std::fclose(file) != 0) throw_file_error("无法写入文件", pending.target(), errno);
  pending.commit();
  return pending.target();
}

}  // namespace

// The title names both folder and file. The one-element list lives until write_pdf returns, which
// keeps the picture pointers into it valid.
fs::path export_pdf(const fs::path& output_dir, const ArticleEntity& article, PaperSize paper) {
  return write_pdf(output_dir, article.title, article.title, {article}, false, paper, false);
}

fs::path export_pdf_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article,
                       PaperSize paper) {
  return write_pdf(output_dir, name, name, {article}, false, paper, false);
}

fs::path convergent_export_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                               const std::vector<ArticleEntity>& articles, PaperSize paper, bool front_pages) {
  return write_pdf(output_dir, folder_name, file_name, articles, true, paper, front_pages);
}

}  // namespace tarnwick
