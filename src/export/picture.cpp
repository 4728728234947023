/*
 * Measures a picture from its leading bytes and decodes it on request. probe_picture picks the
 * route by format: a JPEG goes through a marker walk, a PNG through its chunk layout, and other
 * formats, with the JPEGs the walk gives up on, to Qt's image reader. The JPEG walk reports stored
 * pixels beside an orientation, while the Qt route reports a size already turned and leaves
 * orientation at 1, so shown_width and shown_height come out right for both.
 */
#include "export/picture.h"

#include <QImageIOHandler>
#include <QImageReader>

#include <cstdint>
#include <fstream>
#include <optional>

#include "export/png_file.h"
#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_a_picture(const fs::path& file, const std::string& reason) {
  throw ImageFormatError("无法识别的图片文件 " + utf8_text(file) + ": " + reason);
}

std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// The orientation tag of IFD0 in an APP1 "Exif" segment; 1 when absent or unreadable.
int exif_orientation(const std::string& segment) {
  // 14 bytes are the six-byte prefix plus the eight-byte TIFF header, which covers the read by
  // u32(4) below. The prefix is built with an explicit length because it ends in two NULs.
  if (segment.size() < 14 || segment.compare(0, 6, std::string("Exif\0\0", 6)) != 0) return 1;
  // Offsets inside the block count from the byte-order mark, so `tiff` starts past the prefix and
  // `size` shrinks with it.
  const auto* tiff = reinterpret_cast<const unsigned char*>(segment.data()) + 6;
  const std::size_t size = segment.size() - 6;
  bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  std::size_t ifd = u32(4);
  if (ifd + 2 > size) return 1;
  std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 12 bytes after a two-byte count: with the directory at 8, entry 2 starts at 8 +
    // 2 + 24 = 34.
    std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > size) return 1;
    // Type 3 is a 16-bit value, held in the first two of the entry's four value bytes in either
    // byte order.
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {
      std::uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

// Walks the JPEG markers up to the first frame header. Empty when the stream is not one this reader knows,
// in which case the image library decides.
std::optional<PictureInfo> read_jpeg_header(std::ifstream& in) {
  PictureInfo info;
  info.format = PictureFormat::Jpeg;
  in.seekg(2);
  for (;;) {
    // Any number of 0xFF fill bytes may precede a marker code. `c` is an int so that EOF stays
    // distinct from 0xFF.
    int c = in.get();
    if (c != 0xFF) return std::nullopt;
    while (c == 0xFF) c = in.get();
    if (c == EOF) return std::nullopt;
    const int marker = c;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame header before the data
    unsigned char len_bytes[2];
    if (!in.read(reinterpret_cast<char*>(len_bytes), 2)) return std::nullopt;
    // The length counts its own two bytes, so length - 2 bytes of the segment remain.
    const int length = be16(len_bytes);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie within the frame range but are not frame headers: Huffman tables, a
    // reserved code and arithmetic conditioning.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      unsigned char sof[6];
      if (length < 8 || !in.read(reinterpret_cast<char*>(sof), 6)) return std::nullopt;
      info.height = be16(sof + 1);
      info.width = be16(sof + 3);
      const int precision = sof[0], components = sof[5];
      // JPEG allows a height of 0 here, given later by a DNL marker, so such a file is left to the
      // image library.
      if (info.width == 0 || info.height == 0) return std::nullopt;
      // CMYK and 12-bit pictures and the arithmetic or lossless codings are decoded instead.
      info.jpeg_pass_through = (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && precision == 8 &&
                               (components == 1 || components == 3);
      return info;
    }
    // XMP also travels in APP1; it yields 1, so the search goes on until a segment gives another
    // orientation.
    if (marker == 0xE1 && info.orientation == 1) {
      std::string segment(static_cast<std::size_t>(length - 2), '\0');
      if (!in.read(segment.data(), static_cast<std::streamsize>(segment.size()))) return std::nullopt;
      info.orientation = exif_orientation(segment);
    } else if (!in.seekg(length - 2, std::ios::cur)) {
      return std::nullopt;
    }
  }
}

PictureInfo probe_with_reader(const fs::path& file, PictureFormat format) {
  QImageReader reader(QString::fromStdString(utf8_text(file)));
  reader.setAutoTransform(true);
  if (!reader.canRead()) not_a_picture(file, reader.errorString().toStdString());
  QSize size = reader.size();
  if (size.isValid()) {
    // size() is the size before the transformation. The Rotate90 bit is set in each quarter turn,
    // mirrored or not, so a 4000 × 3000 picture with orientation 6 becomes 3000 × 4000.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  } else {
    // Some formats do not tell their size without decoding; the decoded image is already turned,
    // so it needs no transpose.
    QImage image = reader.read();
    if (image.isNull()) not_a_picture(file, reader.errorString().toStdString());
    size = image.size();
  }
  if (size.isEmpty()) not_a_picture(file, "empty picture");
  PictureInfo info;
  info.format = format;
  info.width = size.width();
  info.height = size.height();
  return info;
}

}  // namespace

PictureInfo probe_picture(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw FileNotFoundError("文件不存在: " + utf8_text(file));
    not_a_picture(file, "cannot open the file");
  }
  char head[8] = {};
  in.read(head, sizeof head);
  const PictureFormat format = picture_format(std::string_view(head, static_cast<std::size_t>(in.gcount())));
  // A file shorter than eight bytes leaves the stream failed, and the seek in read_jpeg_header
  // needs a good one.
  in.clear();
  if (format == PictureFormat::Jpeg) {
    if (auto info = read_jpeg_header(in)) return *info;
  } else if (format == PictureFormat::Png) {
    PngLayout png = read_png_layout(file);
    PictureInfo info;
    info.format = PictureFormat::Png;
    info.width = png.width;
    info.height = png.height;
    info.png_pass_through = png.pass_through() && png.width <= 0xFFFF && png.height <= 0xFFFF;
    return info;
  }
  return probe_with_reader(file, format);
}

// The orientation is already applied to the pixels, so a caller must not turn the result again by
// PictureInfo::orientation.
QImage decode_picture(const fs::path& file) {
  QImageReader reader(QString::fromStdString(utf8_text(file)));
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) not_a_picture(file, reader.errorString().toStdString());
  return image;
}

}  // namespace tarnwick
