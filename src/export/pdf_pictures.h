// The PDF writer's pictures, read and sized on a thread of their own so the drawing thread never waits on a
// disk or a decoder.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/storage.h"
#include "export/pdf_layout.h"
#include "export/pdf_png_streams.h"
#include "export/pdf_writer.h"
#include "export/picture.h"

// The PDF writer's pictures: found, read and sized on the picture thread, each made into a cairo surface the
// drawing thread paints as it is. A JPEG goes in byte for byte; a pass-through PNG as a stand-in that PngStreams
// swaps for its own data once the document is complete; any other picture decoded.
namespace tarnwick::pdf {

struct PlacedPicture {
  std::filesystem::path file;
  PictureInfo info;
  PlacedSize size;
  std::string stand_in;  // for a pass-through PNG: the bytes the PDF surface carries in its place
};

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// A picture read, sized and ready to draw; no surface when the picture has no file to show.
struct PreparedPicture {
  PlacedPicture placed;
  SurfacePtr surface;
};

// Prepares the document's pictures in order on the picture thread. A pass-through PNG gets the stand-in of the
// next number and its file is listed in `pngs`, which the writer reads once the thread has ended.
class PicturePreparer {
 public:
  PicturePreparer(const PngStreams& png_streams, bool merged, PageGeometry geometry = {})
      : _png_streams(png_streams), _merged(merged), _geometry(geometry) {}

  // The picture's best stored file (find_best_image), read, sized and ready to draw; no surface when not even the
  // not-found picture is installed. An ImageFormatError when the file is not a picture it can read.
  PreparedPicture prepare(const Image& image);

  std::vector<std::filesystem::path> pngs;

 private:
  const PngStreams& _png_streams;
  const bool _merged;
  const PageGeometry _geometry;
  BaseStorage _storage;
};

// Maps the stored pixels of a picture with this EXIF orientation onto its upright form.
cairo_matrix_t orientation_matrix(int orientation, double w, double h);

}  // namespace tarnwick::pdf
