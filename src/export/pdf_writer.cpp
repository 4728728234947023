#include "export/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "export/output_files.h"
#include "export/pdf_fonts.h"
#include "export/pdf_layout.h"
#include "export/pdf_pictures.h"
#include "export/pdf_png_streams.h"
#include "export/pdf_shaping.h"
#include "shell/errors.h"
#include "shell/prefetch.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using namespace pdf;

// ---- Content ------------------------------------------------------------------------------------------------

struct Block {
  enum class Kind { Paragraph, Space, Picture, PageBreak, Bookmark };
  Kind kind;
  const ParagraphStyle* style = nullptr;
  std::string text;
  double height = 0;
  std::size_t picture = 0;

  static Block paragraph(const ParagraphStyle& style, std::string text) {
    return {Kind::Paragraph, &style, std::move(text), 0, 0};
  }
  static Block space(double height) { return {Kind::Space, nullptr, {}, height, 0}; }
  static Block picture_at(std::size_t index) { return {Kind::Picture, nullptr, {}, 0, index}; }
  static Block page_break() { return {Kind::PageBreak, nullptr, {}, 0, 0}; }
  static Block bookmark(std::string title) { return {Kind::Bookmark, nullptr, std::move(title), 0, 0}; }
};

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
    if (merged) content.blocks.push_back(Block::bookmark(article.title.empty() ? article.subtitle() : article.title));
    if (!article.title.empty()) content.blocks.push_back(Block::paragraph(kTitleStyle, article.title));
    if (std::string subtitle = article.subtitle(); !subtitle.empty())
      content.blocks.push_back(Block::paragraph(kSubtitleStyle, std::move(subtitle)));
    if (!article.text.empty()) {
      for (std::string& line : split_lines(article.text))
        content.blocks.push_back(Block::paragraph(kBodyStyle, std::move(line)));
      content.blocks.push_back(Block::space(kSpaceAfterText));
    }
    for (const Image& image : article.images) {
      content.blocks.push_back(Block::picture_at(content.pictures.size()));
      content.pictures.push_back(&image);
    }
  }
  return content;
}

// ---- Drawing ------------------------------------------------------------------------------------------------

struct PdfSink {
  std::FILE* file = nullptr;
  int error = 0;
  bool discard = false;
};

constexpr unsigned int kDirectWrite = 64 * 1024;

cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PdfSink*>(closure);
  if (sink->discard || sink->error) return CAIRO_STATUS_WRITE_ERROR;
  auto failed = [sink] {
    sink->error = errno ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  };
  if (length < kDirectWrite)
    return std::fwrite(data, 1, length, sink->file) == length ? CAIRO_STATUS_SUCCESS : failed();
  // A picture's data goes to the file directly rather than through the stream's buffer: one copy less.
  if (std::fflush(sink->file) != 0) return failed();
  for (unsigned int done = 0; done < length;) {
    ssize_t n = ::write(fileno(sink->file), data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    done += static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Places shaped paragraphs and pictures on the pages, in the drawing thread.
class PageFlow {
 public:
  explicit PageFlow(cairo_t* cr) : _cr(cr) {}

  void paragraph(const ShapedParagraph& shaped) {
    const ParagraphStyle& style = *shaped.style;
    if (!_page_empty) _y += style.space_before;
    for (const ShapedLine& line : shaped.lines) {
      if (!_page_empty && _y + style.leading > kFrameBottom + kFuzz) new_page();
      const double baseline = _y + style.font_size;
      if (line.layout_line) {
        cairo_move_to(_cr, kFrameLeft + line.x, baseline);
        pango_cairo_show_layout_line(_cr, line.layout_line);
      }
      double x = kFrameLeft + line.x;
      for (PangoGlyphItem* run : line.runs) {
        cairo_move_to(_cr, x, baseline);
        pango_cairo_show_glyph_item(_cr, shaped.text.c_str(), run);
        x += double(run_width(run)) / PANGO_SCALE;
      }
      _y += style.leading;
      _page_empty = false;
    }
    _y += style.space_after;
  }

  void space(double height) {
    if (!_page_empty) _y += height;
  }

  void picture(const PlacedPicture& picture, cairo_surface_t* surface) {
    const PlacedSize& size = picture.size;
    if (!_page_empty && _y + size.height > kFrameBottom + kFuzz) new_page();
    double stored_w = picture.info.width, stored_h = picture.info.height;
    int orientation = picture.info.jpeg_pass_through ? picture.info.orientation : 1;
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
      stored_w = cairo_image_surface_get_width(surface);
      stored_h = cairo_image_surface_get_height(surface);
    }
    double shown_w = orientation >= 5 ? stored_h : stored_w;
    double shown_h = orientation >= 5 ? stored_w : stored_h;
    cairo_save(_cr);
    cairo_translate(_cr, kFrameLeft + (kFrameWidth - size.width) / 2, _y);
    cairo_scale(_cr, size.width / shown_w, size.height / shown_h);
    cairo_matrix_t upright = orientation_matrix(orientation, stored_w, stored_h);
    cairo_transform(_cr, &upright);
    cairo_set_source_surface(_cr, surface, 0, 0);
    cairo_paint(_cr);
    cairo_restore(_cr);
    _y += size.height;
    _page_empty = false;
  }

  void page_break() {
    if (!_page_empty) new_page();
  }

  // An outline entry for what follows, pointing at the top of the current page.
  void bookmark(const std::string& title) {
    const std::string link = "page=" + std::to_string(_page) + " pos=[0 0]";
    cairo_pdf_surface_add_outline(cairo_get_target(_cr), CAIRO_PDF_OUTLINE_ROOT, title.c_str(), link.c_str(),
                                  cairo_pdf_outline_flags_t(0));
  }

  void finish() { cairo_show_page(_cr); }

 private:
  void new_page() {
    cairo_show_page(_cr);
    ++_page;
    _y = kFrameTop;
    _page_empty = true;
  }

  cairo_t* _cr;
  double _y = kFrameTop;
  bool _page_empty = true;
  int _page = 1;
};

fs::path write_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                   const std::vector<ArticleEntity>& articles, bool merged) {
  check_export_name(folder_name);
  check_export_name(file_name);
  FontMapLease font_map;
  Content content = collect(articles, merged);
  PngStreams png_streams;
  PicturePreparer preparer(png_streams, merged);
  fs::path folder = make_export_folder(output_dir, folder_name);

  PendingFile pending(folder / (file_name + ".pdf"));
  PdfSink sink;
  sink.file = std::fopen(pending.temp_path().c_str(), "wb");
  if (!sink.file) throw_file_error("无法写入文件", pending.target(), errno);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_guard(sink.file, std::fclose);
  std::setvbuf(sink.file, nullptr, _IOFBF, 1 << 20);
  {
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(write_to_sink, &sink, kPageWidth, kPageHeight));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, file_name.c_str());
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
    std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(new_text_context(font_map.get(), cr.get()),
                                                                     g_object_unref);
    try {
      // Three threads: pictures are read and text is shaped ahead of the thread that draws the pages.
      Prefetch<PreparedPicture> pictures(content.pictures.size(), 4,
                                         [&](std::size_t i) { return preparer.prepare(*content.pictures[i]); });
      std::vector<const Block*> paragraphs;
      for (const Block& block : content.blocks)
        if (block.kind == Block::Kind::Paragraph) paragraphs.push_back(&block);
      ParagraphShaper shaper(context.get());
      Prefetch<ShapedParagraph> text(
          paragraphs.size(), 64,
          [&](std::size_t i) { return shaper.shape(*paragraphs[i]->style, paragraph_text(paragraphs[i]->text)); },
          release);
      PageFlow flow(cr.get());
      for (const Block& block : content.blocks) {
        switch (block.kind) {
          case Block::Kind::Paragraph: {
            ShapedParagraph shaped = text.next();
            flow.paragraph(shaped);
            text.give_back(std::move(shaped));
            break;
          }
          case Block::Kind::Space:
            flow.space(block.height);
            break;
          case Block::Kind::Picture: {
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
        if (sink.error) break;
      }
      flow.finish();
    } catch (...) {
      sink.discard = true;  // nothing more is written; the temporary file goes away
      throw;
    }
    cr.reset();
    cairo_surface_finish(surface.get());
    if (sink.error) throw_file_error("无法写入文件", pending.target(), sink.error);
    if (cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
      throw TarnwickError("无法生成 PDF 文件 " + pending.target().string() + ": " + cairo_status_to_string(status));
  }
  if (!preparer.pngs.empty()) png_streams.append(sink.file, pending.temp_path(), preparer.pngs);
  std::FILE* file = file_guard.release();
  if (std::fclose(file) != 0) throw_file_error("无法写入文件", pending.target(), errno);
  pending.commit();
  return pending.target();
}

}  // namespace

fs::path export_pdf(const fs::path& output_dir, const ArticleEntity& article) {
  return write_pdf(output_dir, article.title, article.title, {article}, false);
}

fs::path export_pdf_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article) {
  return write_pdf(output_dir, name, name, {article}, false);
}

fs::path convergent_export_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                               const std::vector<ArticleEntity>& articles) {
  return write_pdf(output_dir, folder_name, file_name, articles, true);
}

}  // namespace tarnwick
