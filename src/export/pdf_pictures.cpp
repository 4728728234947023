#include "export/pdf_pictures.h"

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "export/output_files.h"
#include "export/pdf_layout.h"
#include "platform/files.h"
#include "shell/errors.h"
#include "shell/utils.h"

namespace tarnwick {
namespace pdf {

namespace fs = std::filesystem;

namespace {

void check_surface(cairo_surface_t* surface, const fs::path& file) {
  if (cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw ImageFormatError("无法处理图片 " + utf8_text(file) + ": " + cairo_status_to_string(status));
  }
}

// A JPEG goes into the PDF byte for byte: its data rides on an empty recording surface of its size, which the
// PDF surface writes out as a DCT stream without decoding anything. A pass-through PNG's stand-in rides the same
// way and is swapped for the PNG's data once the document is complete (PngStreams).
// The whole file in one buffer of its size, read in one go and left uninitialised before: photos are large.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
FileBytes* read_whole_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(open_stream(file, "rb"), std::fclose);
  std::error_code ec;
  const std::uintmax_t size = in ? fs::file_size(file, ec) : 0;
  if (!in || ec) {
    read_file_bytes(file);  // the error a missing or unreadable file gives everywhere else
    throw ImageFormatError("无法读取图片 " + utf8_text(file));
  }
  auto bytes = std::make_unique<FileBytes>();
  bytes->data.reset(new char[std::max<std::uintmax_t>(size, 1)]);
  bytes->size = std::fread(bytes->data.get(), 1, size, in.get());
  if (bytes->size != size) throw ImageFormatError("无法读取图片 " + utf8_text(file));
  return bytes.release();
}

SurfacePtr jpeg_surface(const PlacedPicture& picture) {
  FileBytes* bytes = nullptr;
  if (picture.stand_in.empty()) {
    bytes = read_whole_file(picture.file);
  } else {
    bytes = new FileBytes{std::make_unique<char[]>(picture.stand_in.size()), picture.stand_in.size()};
    std::copy(picture.stand_in.begin(), picture.stand_in.end(), bytes->data.get());
  }
  cairo_rectangle_t extents{0, 0, double(picture.info.width), double(picture.info.height)};
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR, &extents);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) delete bytes;
  check_surface(surface, picture.file);
  cairo_status_t status = cairo_surface_set_mime_data(
      surface, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(bytes->data.get()), bytes->size,
      [](void* data) { delete static_cast<FileBytes*>(data); }, bytes);
  if (status != CAIRO_STATUS_SUCCESS) {
    delete bytes;
    cairo_surface_destroy(surface);
    throw ImageFormatError("无法处理图片 " + utf8_text(picture.file));
  }
  return SurfacePtr(surface);
}

// Other pictures are decoded; the PDF surface stores their pixels losslessly (Flate).
SurfacePtr decoded_surface(const PlacedPicture& picture) {
  static cairo_user_data_key_t image_key;
  QImage decoded = decode_picture(picture.file);
  bool alpha = decoded.hasAlphaChannel();
  auto* image = new QImage(decoded.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32));
  decoded = QImage();
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(image->bits(), alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                          image->width(), image->height(), image->bytesPerLine());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) delete image;
  check_surface(surface, picture.file);
  cairo_surface_set_user_data(surface, &image_key, image, [](void* data) { delete static_cast<QImage*>(data); });
  return SurfacePtr(surface);
}

SurfacePtr picture_surface(const PlacedPicture& picture) {
  return picture.info.jpeg_pass_through || !picture.stand_in.empty() ? jpeg_surface(picture) : decoded_surface(picture);
}

}  // namespace

PreparedPicture PicturePreparer::prepare(const Image& image) {
  fs::path file = _storage.find_best_image(image);
  if (!_storage.file_exists(file)) return {};  // not even the not-found picture is installed
  PreparedPicture picture{{file, probe_picture(file), {}, {}}, nullptr};
  PlacedPicture& placed = picture.placed;
  placed.size = placed_image_size(placed.info.shown_width(), placed.info.shown_height(), _merged,
                                  _geometry.frame_width(), _geometry.frame_height());
  if (placed.info.png_pass_through) {
    placed.stand_in = _png_streams.stand_in(pngs.size(), placed.info.width, placed.info.height);
    pngs.push_back(file);
  }
  picture.surface = picture_surface(placed);
  return picture;
}

cairo_matrix_t orientation_matrix(int orientation, double w, double h) {
  cairo_matrix_t m;
  switch (orientation) {
    case 2:
      cairo_matrix_init(&m, -1, 0, 0, 1, w, 0);
      break;
    case 3:
      cairo_matrix_init(&m, -1, 0, 0, -1, w, h);
      break;
    case 4:
      cairo_matrix_init(&m, 1, 0, 0, -1, 0, h);
      break;
    case 5:
      cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0);
      break;
    case 6:
      cairo_matrix_init(&m, 0, 1, -1, 0, h, 0);
      break;
    case 7:
      cairo_matrix_init(&m, 0, -1, -1, 0, h, w);
      break;
    case 8:
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, w);
      break;
    default:
      cairo_matrix_init_identity(&m);
  }
  return m;
}

}  // namespace pdf

PlacedSize placed_image_size(int width, int height, bool merged, double frame_width, double frame_height) {
  const double w = width, h = height, r = h / w;
  if (w <= frame_width && h <= frame_height) return {w, h};
  if (w / frame_width > h / frame_height) {
    double placed_h = frame_width * r;
    return {frame_width, merged ? std::trunc(placed_h) : placed_h};
  }
  return {std::trunc(frame_height / r), frame_height};
}

}  // namespace tarnwick
