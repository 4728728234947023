// The PDF writer: articles drawn page by page on a cairo PDF surface, with shaping and pictures made ahead
// on threads of their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"

// The PDF writer. Text is shaped by pango and harfbuzz and drawn on a cairo PDF surface, which embeds each face
// as a subset; the faces come from a private fontconfig (the built-in face, then fallbacks for the characters it
// lacks and for emoji and symbols; pdf_fonts.h). Three threads make a document: one shapes the paragraphs into
// lines (pdf_shaping.h, breaking them by the rules of pdf_line_breaking.h), one finds and reads the pictures
// (pdf_pictures.h), each a bounded stretch ahead of the thread that places both on the pages and draws them
// (here). That thread only reads the shaped lines; the shaping thread releases them. A JPEG goes in byte for
// byte as a DCT stream. An opaque, non-interlaced 8-bit PNG goes in as its own IDAT data: cairo has no way to
// pass PNG data through, so it draws a stand-in and an update section appended to the finished file replaces each
// stand-in's image object with the PNG's zlib stream and its predictor parameters (PngStreams). Other pictures
// are decoded and stored losslessly, their alpha as a soft mask. A merged document gets an outline entry per
// article; every document carries its file name as its title.
namespace tarnwick {

// The paper of a PDF: US Letter unless the user chose A4 ("纸张大小").
enum class PaperSize { Letter, A4 };

// Builds the PDF writer's own font configuration: the built-in SimSun.ttf under the family name "SimSun", with
// the bundled fallback fonts for the characters it lacks, and one font map for the first document to use.
// Idempotent and safe from any thread; the application calls it at start-up before workers start, and every
// document checks it again (a missing or unreadable font file fails here, naming the file).
void init_pdf_fonts();

// One article: folder output_dir/title, file title + ".pdf" in it. Returns the PDF's path. Every page carries its
// number in the footer.
std::filesystem::path export_pdf(const std::filesystem::path& output_dir, const ArticleEntity& article,
                                 PaperSize paper = PaperSize::Letter);
// The single-article document under another folder and file name, both `name`.
std::filesystem::path export_pdf_as(const std::filesystem::path& output_dir, const std::string& name,
                                    const ArticleEntity& article, PaperSize paper = PaperSize::Letter);
// The articles in order: output_dir/folder_name/file_name + ".pdf". A title page (the planet, `file_name`, the
// time range, the number of topics, the day of the export), a table of contents (one line per article with its
// page number, linked to that page), then the articles, each starting on a new page. Every page after the title
// page carries its number in the footer; the outline has an entry per article.
// `front_pages` false leaves out the title page and the contents (the bench's baseline).
std::filesystem::path convergent_export_pdf(const std::filesystem::path& output_dir, const std::string& folder_name,
                                            const std::string& file_name, const std::vector<ArticleEntity>& articles,
                                            PaperSize paper = PaperSize::Letter, bool front_pages = true);

struct PlacedSize {
  double width = 0;
  double height = 0;
};
// The size in points of a picture of width × height pixels (as shown): never enlarged, fitted into the frame
// (456 × 636 on US Letter). The merged document truncates a computed height to whole points; the single one
// keeps the fraction.
PlacedSize placed_image_size(int width, int height, bool merged, double frame_width = 456, double frame_height = 636);

}  // namespace tarnwick
