// PNG pictures in a PDF as their own compressed data, patched in after the document is complete, so a PNG is
// never decoded and re-compressed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

// Puts PNG pictures into a PDF as their own compressed data. The PDF surface draws each such picture as a
// stand-in: a tiny JPEG header of the picture's size carrying a tag and the picture's number, which the surface
// copies into the document as it is. Once the document is complete, append_png_streams finds the stand-ins
// through the cross-reference table and appends an update section that gives each of those image objects the
// PNG's own IDAT data (FlateDecode with the PNG predictors): nothing is decoded or compressed again.
// A link area on a page, added with the update: to the top of another page, or to an address on the web. Pages
// are counted from 0 as drawn; the rectangle is in PDF user space (origin at the bottom left).
struct PageLink {
  int page = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int target_page = -1;   // -1: `uri`
  double target_top = 0;  // the height shown at the window's top on the target page
  std::string uri;
};

class PngStreams {
 public:
  PngStreams();

  // The stand-in JPEG bytes for a pass-through PNG of width × height pixels; the picture is number `index` of
  // the list given to append.
  std::string stand_in(std::size_t index, int width, int height) const;

  // Appends the update to the finished document in `file` (open for writing at its end; `path` is its name, read
  // back for the cross-reference table). `pngs[i]` is the file of stand-in i. A non-empty `page_order` also puts
  // the pages in a new order: page_order[i] is the place (from 0) among the pages as drawn of the page that
  // becomes page i. An ImageFormatError when a PNG cannot be read any more, a TarnwickError when the document is
  // not as the PDF surface writes it.
  // `links` are added to their pages as link annotations (the PDF surface's own links lose their objects when a
  // link points back at an earlier page).
  void append(std::FILE* file, const std::filesystem::path& path, const std::vector<std::filesystem::path>& pngs,
              const std::vector<int>& page_order = {}, const std::vector<PageLink>& links = {}) const;

 private:
  std::string _tag;  // differs per document, so that no photo's bytes can pass for a stand-in
};

}  // namespace tarnwick
