// A PNG file's chunks read without decoding: its layout and its image data, with every CRC checked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tarnwick {

// What a PNG file's chunks say about its pixels, read without decoding anything.
struct PngLayout {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk: some colour or palette entry is see-through
  std::string palette;        // PLTE: red, green, blue per entry

  // An opaque, non-interlaced 8-bit grey, RGB or palette picture: its IDAT data is a zlib stream of rows, each
  // led by its filter byte, which a PDF reads as it is (FlateDecode with the PNG predictors).
  bool pass_through() const;
  // Samples per pixel of the stored rows: 1 for grey and palette indices, 3 for RGB.
  int colours() const;
};

// Walks the chunks up to the first IDAT. An ImageFormatError naming the file when the header is broken.
PngLayout read_png_layout(const std::filesystem::path& file);

// Hands every IDAT chunk's data, in order, to `data`, checking every chunk's CRC and the end chunk on the way;
// returns the layout. An ImageFormatError naming the file when the file is broken or truncated.
PngLayout read_png_data(const std::filesystem::path& file, const std::function<void(const char*, std::size_t)>& data);

}  // namespace tarnwick
