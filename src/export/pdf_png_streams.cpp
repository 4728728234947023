/*
 * Puts the compressed pixel data of PNG files into a PDF as it is, without decoding it. The
 * document is first drawn with a tiny JPEG from stand_in for each picture, marked with this
 * object's random tag and the picture's index. Once the PDF is finished, append reads it back,
 * finds the marked objects and adds an incremental update that defines the same object numbers
 * again with the PNG data. The same PngStreams object must serve both steps, and the indexes must
 * be positions in the list given to append.
 */
#include "export/pdf_png_streams.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "export/output_files.h"
#include "export/png_file.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// stand_in prints the index with this many hexadecimal digits and append reads the same number
// back, so the width in the format string must agree with it.
constexpr std::size_t kIndexDigits = 8;

[[noreturn]] void unexpected_document(const fs::path& path, const std::string& what) {
  throw TarnwickError("无法生成 PDF 文件 " + path.string() + ": " + what);
}

// A read that reached the end of the file leaves the stream in a failed state, in which seeking
// does nothing, hence the clear() first. Near the end the result is shorter than asked for.
std::string read_at(std::ifstream& in, std::int64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  in.clear();
  in.seekg(offset);
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// "n g R" after `key` in a dictionary's text, or the bracketed array after it; empty when absent.
std::string value_after(const std::string& dict, const std::string& key) {
  // For "/Root 5 0 R" and the key "/Root" the result is " 5 0 R", leading space included; for "/ID
  // [<a> <b>]" it is the array with its brackets.
  std::size_t at = dict.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (std::size_t open = dict.find_first_not_of(" \r\n\t", at); open != std::string::npos && dict[open] == '[') {
    std::size_t close = dict.find(']', open);
    return close == std::string::npos ? std::string() : dict.substr(open, close - open + 1);
  }
  std::size_t end = dict.find('R', at);
  return end == std::string::npos ? std::string() : dict.substr(at, end + 1 - at);
}

struct CrossReference {
  std::int64_t offset = 0;              // of the table itself
  std::map<int, std::int64_t> objects;  // object number -> offset, objects in use
  std::string trailer;                  // the trailer dictionary's text
  int size = 0;
};

// The document's last cross-reference table, in the classic form the PDF surface writes.
CrossReference read_cross_reference(std::ifstream& in, const fs::path& path) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::int64_t file_size = in.tellg();
  const std::int64_t tail_at = std::max<std::int64_t>(0, file_size - 1024);
  std::string tail = read_at(in, tail_at, static_cast<std::size_t>(file_size - tail_at));
  // The search runs backwards, so the last startxref counts if the tail holds several. The 9 below
  // is the length of that word; when no number follows, strtoll gives 0 and the check rejects it.
  std::size_t start = tail.rfind("startxref");
  if (start == std::string::npos) unexpected_document(path, "no startxref");
  CrossReference xref;
  xref.offset = std::strtoll(tail.c_str() + start + 9, nullptr, 10);
  if (xref.offset <= 0 || xref.offset >= file_size) unexpected_document(path, "bad startxref");

  std::istringstream table(read_at(in, xref.offset, static_cast<std::size_t>(file_size - xref.offset)));
  std::string token;
  if (!(table >> token) || token != "xref") unexpected_document(path, "no classic cross-reference table");
  // The table is a row of sections, each opened by its first object number and a count. After "0
  // 3" the three entries belong to objects 0, 1 and 2; entries of type "f" are free and are left
  // out.
  while (table >> token && token != "trailer") {
    int first = std::stoi(token), count = 0;
    if (!(table >> count)) unexpected_document(path, "broken cross-reference table");
    for (int i = 0; i < count; ++i) {
      std::int64_t offset = 0;
      int generation = 0;
      std::string type;
      if (!(table >> offset >> generation >> type)) unexpected_document(path, "broken cross-reference table");
      if (type == "n") xref.objects[first + i] = offset;
    }
  }
  // Reads the rest as one string, line breaks included, since the delimiter is a zero byte. The
  // part from startxref on is cut off next, leaving only the dictionary.
  std::getline(table, xref.trailer, '\0');
  std::size_t end = xref.trailer.find("startxref");
  if (token != "trailer" || end == std::string::npos) unexpected_document(path, "no trailer");
  xref.trailer.resize(end);
  std::size_t size_at = xref.trailer.find("/Size");
  if (size_at == std::string::npos) unexpected_document(path, "no /Size");
  xref.size = std::atoi(xref.trailer.c_str() + size_at + 5);
  return xref;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more as a negative char would index outside the
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void write_all(std::FILE* file, const void* data, std::size_t length, const fs::path& path) {
  if (length && std::fwrite(data, 1, length, file) != length) throw_file_error("无法写入文件", path, errno);
}
void write_all(std::FILE* file, const std::string& text, const fs::path& path) {
  write_all(file, text.data(), text.size(), path);
}

}  // namespace

// Sixty-four random bits make it very unlikely that another JPEG in the document carries the same
// mark. The finished tag has 30 characters and fits the buffer with its terminator.
PngStreams::PngStreams() {
  std::random_device random;
  char tag[32];
  std::snprintf(tag, sizeof tag, "png-stand-in %08x%08x ", random(), random());
  _tag = tag;
}

// Builds a JPEG of headers only, with no pixel data. A segment's length counts its own two bytes:
// the comment has 30 characters of tag and 8 digits, so 40 is written, and the frame header gives
// 8 + 3 * 3 = 17. Width and height get two bytes each, so they must not exceed 65535.
std::string PngStreams::stand_in(std::size_t index, int width, int height) const {
  char number[kIndexDigits + 1];
  std::snprintf(number, sizeof number, "%08zx", index);
  const std::string comment = _tag + number;
  const std::size_t comment_length = comment.size() + 2;
  const int components = 3;  // the object is replaced whole, colour space included
  std::string out = "\xFF\xD8";
  out += "\xFF\xFE";  // comment segment
  out += char(comment_length >> 8);
  out += char(comment_length & 0xFF);
  out += comment;
  out += "\xFF\xC0";  // baseline frame header: what the PDF surface reads for the image's size and colours
  const int frame_length = 8 + 3 * components;
  out += char(frame_length >> 8);
  out += char(frame_length & 0xFF);
  out += char(8);
  out += char(height >> 8);
  out += char(height & 0xFF);
  out += char(width >> 8);
  out += char(width & 0xFF);
  out += char(components);
  for (int c = 1; c <= components; ++c) {
    out += char(c);
    out += char(0x11);
    out += char(0);
  }
  out += "\xFF\xD9";
  return out;
}

void PngStreams::append(std::FILE* file, const fs::path& path, const std::vector<fs::path>& pngs) const {
  // The file is read back through a second handle, which would not see bytes still waiting in this
  // one's buffer.
  if (std::fflush(file) != 0) throw_file_error("无法写入文件", path, errno);
  std::ifstream in(path, std::ios::binary);
  if (!in) unexpected_document(path, "cannot read it back");
  CrossReference xref = read_cross_reference(in, path);

  // Every stream object whose data begins with one of our stand-ins: object number -> (picture, interpolate).
  const std::string prefix = std::string("\xFF\xD8\xFF\xFE", 4);
  struct Found {
    int object;
    bool interpolate;
  };
  std::vector<std::optional<Found>> found(pngs.size());
  for (const auto& [object, offset] : xref.objects) {
    // The object's dictionary and the start of its data must lie within these 2048 bytes for the
    // mark to be found.
    std::string head = read_at(in, offset, 2048);
    std::size_t stream = head.find("stream");
    std::size_t endobj = head.find("endobj");
    // When endobj comes first the object has no stream, and the word found belongs to a later
    // object.
    if (stream == std::string::npos || (endobj != std::string::npos && endobj < stream)) continue;
    // PDF lets either CR LF or a single LF follow the word "stream", and the data begins right
    // after it.
    std::size_t data = stream + 6;
    if (head.compare(data, 2, "\r\n") == 0)
      data += 2;
    else if (head.compare(data, 1, "\n") == 0)
      data += 1;
    else
      continue;
    // The comment's two length bytes sit between the 4-byte prefix and the tag, so the tag is
    // looked for at offset 6 and the index follows it.
    if (head.compare(data, 4, prefix) != 0 || head.compare(data + 6, _tag.size(), _tag) != 0) continue;
    std::size_t index = std::stoul(head.substr(data + 6 + _tag.size(), kIndexDigits), nullptr, 16);
    // An index beyond the list or one met twice stops the export, because each picture is replaced
    // in exactly one object.
    if (index >= found.size() || found[index]) unexpected_document(path, "unexpected picture stand-in");
    const std::string dict = head.substr(0, stream);
    found[index] = Found{object, dict.find("/Interpolate true") != std::string::npos};
  }
  std::vector<std::pair<int, std::size_t>> order;  // object, picture
  for (std::size_t i = 0; i < found.size(); ++i) {
    // A picture without its object would be missing from the pages with no other sign of it.
    if (!found[i]) unexpected_document(path, "picture " + pngs[i].string() + " was not drawn");
    order.emplace_back(found[i]->object, i);
  }
  // Puts the new objects and their table entries in ascending object number.
  std::sort(order.begin(), order.end());

  if (std::fseek(file, 0, SEEK_END) != 0) throw_file_error("无法写入文件", path, errno);
  std::int64_t position = std::ftell(file);
  std::vector<std::pair<int, std::int64_t>> offsets;
  std::string data;
  for (const auto& [object, index] : order) {
    data.clear();
    const fs::path& png = pngs[index];
    PngLayout layout = read_png_data(png, [&](const char* bytes, std::size_t length) { data.append(bytes, length); });
    // The bytes are copied without conversion, so the file must still have a form that a PDF
    // reader can decode directly.
    if (!layout.pass_through()) throw ImageFormatError("图片在导出时被修改: " + png.string());
    // Colour type 0 is grey and 2 is RGB; what remains is a palette, written out in hexadecimal.
    // PDF wants the highest index, not the count: 12 palette bytes are 4 colours and give 3.
    std::string colour_space = layout.colour_type == 0 ? "/DeviceGray"
                               : layout.colour_type == 2
                                   ? "/DeviceRGB"
                                   : "[/Indexed /DeviceRGB " + std::to_string(layout.palette.size() / 3 - 1) + " <" +
                                         hex(layout.palette) + ">]";
    // Predictor 15 tells the reader that each row starts with a PNG filter byte, which is how PNG
    // stores its rows. Colors and Columns give the row length: an RGB picture 100 pixels wide has
    // 1 + 300 bytes per row.
    const std::string header =
        std::to_string(object) + " 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout.width) +
        " /Height " + std::to_string(layout.height) + " /ColorSpace " + colour_space + " /Interpolate " +
        (found[index]->interpolate ? "true" : "false") +
        " /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
        std::to_string(layout.colours()) + " /BitsPerComponent 8 /Columns " + std::to_string(layout.width) +
        " >> /Length " + std::to_string(data.size()) + " >>\nstream\n";
    offsets.emplace_back(object, position);
    write_all(file, header, path);
    write_all(file, data.data(), data.size(), path);
    write_all(file, "\nendstream\nendobj\n", path);
    // The 18 is the length of "\nendstream\nendobj\n" and must change with that text. A wrong sum
    // would shift the later offsets and the final startxref.
    position += static_cast<std::int64_t>(header.size() + data.size() + 18);
  }

  std::string update = "xref\n";
  // Each object gets a section of its own, so gaps between numbers do not matter: object 12 at
  // byte 45678 becomes "12 1" and "0000045678 00000 n ". An entry must be exactly 20 bytes, which
  // is why a space stands before the line feed.
  for (const auto& [object, offset] : offsets) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "%d 1\n%010" PRId64 " 00000 n \n", object, offset);
    update += entry;
  }
  // The size stays as it was because no new object numbers are added. Root, Info and ID are
  // repeated since a reader starts from the newest trailer, and Prev leads it to the old table for
  // the objects that were not replaced.
  update += "trailer\n<< /Size " + std::to_string(xref.size) + " /Root " + value_after(xref.trailer, "/Root");
  if (std::string info = value_after(xref.trailer, "/Info"); !info.empty()) update += " /Info " + info;
  if (std::string id = value_after(xref.trailer, "/ID"); !id.empty()) update += " /ID " + id;
  update += " /Prev " + std::to_string(xref.offset) + " >>\nstartxref\n" + std::to_string(position) + "\n%%EOF\n";
  write_all(file, update, path);
}

}  // namespace tarnwick
