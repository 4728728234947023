/*
 * Walks a PNG's chunks in file order and hands them to callbacks, so both readers share the
 * signature, length and CRC checks. read_png_layout loads only the header and palette and stops at
 * the first IDAT, while read_png_data loads each chunk through IEND and passes the pixel data on
 * as it comes. That data goes out before later chunks are checked, so a receiver must be able to
 * drop what it has when an exception follows.
 */
#include "export/png_file.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The array also holds a closing NUL, hence the explicit length of 8 where it is compared.
constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";

[[noreturn]] void broken(const fs::path& file, const std::string& reason) {
  throw ImageFormatError("无法识别的图片文件 " + utf8_text(file) + ": " + reason);
}

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened before its shift: a first byte of 0x80 or more would not fit a signed int
  // once shifted by 24.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Reads the chunks in order. `on_chunk` gets each chunk's type and its data (read only when `wanted` says so),
// and returns false to stop; every chunk whose data was read has its CRC checked.
template <typename Wanted, typename OnChunk>
void walk_chunks(const fs::path& file, Wanted&& wanted, OnChunk&& on_chunk) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw FileNotFoundError("文件不存在: " + utf8_text(file));
    broken(file, "cannot open the file");
  }
  char signature[8];
  if (!in.read(signature, 8) || std::string_view(signature, 8) != std::string_view(kSignature, 8))
    broken(file, "not a PNG file");
  std::string data;
  for (;;) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) broken(file, "truncated PNG file");
    const std::uint32_t length = be32(head);
    if (length > 0x7FFFFFFFu) broken(file, "broken PNG chunk");
    const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
    unsigned char crc_bytes[4];
    if (wanted(type)) {
      data.resize(length);
      if (!in.read(data.data(), length) || !in.read(reinterpret_cast<char*>(crc_bytes), 4))
        broken(file, "truncated PNG file");
      // A chunk's CRC covers its type and data but not its length, so it starts at the type, four
      // bytes into the head. An empty chunk such as IEND keeps the CRC of its type alone.
      uLong crc = crc32(0, head + 4, 4);
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
      if (crc != be32(crc_bytes)) broken(file, "PNG chunk " + type + " is damaged");
    } else {
      data.clear();
      // Skips the data and the four CRC bytes. Seeking past the end of a file can succeed; the cut
      // then shows when the next chunk head is read.
      if (!in.seekg(std::streamoff(length) + 4, std::ios::cur)) broken(file, "truncated PNG file");
    }
    if (!on_chunk(type, data)) return;
  }
}

void read_header(const fs::path& file, PngLayout& layout, const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() != 13) broken(file, "broken PNG header");
  layout.width = static_cast<int>(be32(p));
  layout.height = static_cast<int>(be32(p + 4));
  layout.bit_depth = p[8];
  layout.colour_type = p[9];
  layout.interlaced = p[12] != 0;
  // A size of 2^31 or more turns negative in the int and is refused here with zero. PNG defines
  // only method 0 for both compression and filtering.
  if (layout.width <= 0 || layout.height <= 0 || p[10] != 0 || p[11] != 0) broken(file, "broken PNG header");
}

}  // namespace

bool PngLayout::pass_through() const {
  // Types 4 and 6 carry alpha in their samples and are left out. A palette holds at most 256
  // entries of three bytes, hence 768.
  return bit_depth == 8 && (colour_type == 0 || colour_type == 2 || colour_type == 3) && !interlaced && !transparency &&
         (colour_type != 3 || (!palette.empty() && palette.size() % 3 == 0 && palette.size() <= 768));
}

int PngLayout::colours() const {
  return colour_type == 2 ? 3 : 1;
}

PngLayout read_png_layout(const fs::path& file) {
  PngLayout layout;
  bool header = false;
  // tRNS is noticed by its type alone, so its data is neither read nor CRC-checked here. PNG
  // places PLTE and tRNS before the first IDAT, so stopping there misses neither.
  walk_chunks(
      file, [](const std::string& type) { return type == "IHDR" || type == "PLTE"; },
      [&](const std::string& type, const std::string& data) {
        if (!header) {
          if (type != "IHDR") broken(file, "broken PNG header");
          read_header(file, layout, data);
          header = true;
        } else if (type == "PLTE") {
          layout.palette = data;
        } else if (type == "tRNS") {
          layout.transparency = true;
        }
        return type != "IDAT" && type != "IEND";
      });
  return layout;
}

PngLayout read_png_data(const fs::path& file, const std::function<void(const char*, std::size_t)>& data) {
  PngLayout layout;
  bool header = false, any_data = false;
  walk_chunks(
      file, [](const std::string&) { return true; },
      [&](const std::string& type, const std::string& bytes) {
        if (!header) {
          if (type != "IHDR") broken(file, "broken PNG header");
          read_header(file, layout, bytes);
          header = true;
        } else if (type == "PLTE") {
          layout.palette = bytes;
        } else if (type == "tRNS") {
          layout.transparency = true;
        } else if (type == "IDAT") {
          any_data = true;
          // The zlib stream is the IDAT pieces joined, cut at arbitrary points. The buffer is
          // reused for the next chunk, so the receiver must copy what it keeps.
          data(bytes.data(), bytes.size());
        }
        return type != "IEND";
      });
  if (!any_data) broken(file, "PNG file without pixel data");
  return layout;
}

}  // namespace tarnwick
