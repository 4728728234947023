// What the writers know of a picture file before drawing it, read from its header so a large picture is not
// decoded just to be measured.
#pragma once

#include <QImage>

#include <filesystem>
#include <string>

#include "db/storage.h"

namespace tarnwick {

// What the writers need to know of a picture file before drawing it, read from its header where possible.
struct PictureInfo {
  PictureFormat format = PictureFormat::Other;
  int width = 0;  // stored pixels
  int height = 0;
  int orientation = 1;  // EXIF orientation of a JPEG, 1 to 8; the other formats come upright
  // An 8-bit grey or colour baseline/progressive JPEG that a PDF can carry byte for byte.
  bool jpeg_pass_through = false;
  // An opaque, non-interlaced 8-bit grey, RGB or palette PNG whose compressed rows a PDF can carry as they are.
  bool png_pass_through = false;

  int shown_width() const { return orientation >= 5 ? height : width; }
  int shown_height() const { return orientation >= 5 ? width : height; }
};

// Reads the picture's header (JPEG and PNG without decoding anything; a PNG's chunks up to its pixel data). A missing
// file is a FileNotFoundError, a file that is not a picture an ImageFormatError; both name the file.
PictureInfo probe_picture(const std::filesystem::path& file);

// Decodes the whole picture with its EXIF orientation applied; an ImageFormatError naming the file when it
// cannot be decoded.
QImage decode_picture(const std::filesystem::path& file);

}  // namespace tarnwick
