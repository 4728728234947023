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
#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Must agree with the "%08zx" in `stand_in`: `append` cuts out exactly this many hex digits to get
// the index back.
constexpr std::size_t kIndexDigits = 8;

// Raised whenever the text read back is not in the shape the code here relies on, so parsing stops
// instead of guessing.
[[noreturn]] void unexpected_document(const fs::path& path, const std::string& what) {
  throw TarnwickError("无法生成 PDF 文件 " + utf8_text(path) + ": " + what);
}

// The stream is cleared first because an earlier read that ran into the end of the file leaves it
// failed, and seeking would then do nothing. Near the end the result is shorter than `length`;
// `object_text` uses that to tell that the file has ended.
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
  // For "/Root 12 0 R" this gives " 12 0 R", leading space included, which atoi skips later. A
  // value that starts with "[" is taken up to the first "]", so nested arrays are not supported.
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
  // The trailer's /Size, one more than the highest object number, and so the first number free for
  // a new object.
  int size = 0;
};

// The document's last cross-reference table, in the classic form the PDF surface writes.
CrossReference read_cross_reference(std::ifstream& in, const fs::path& path) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::int64_t file_size = in.tellg();
  const std::int64_t tail_at = std::max<std::int64_t>(0, file_size - 1024);
  std::string tail = read_at(in, tail_at, static_cast<std::size_t>(file_size - tail_at));
  // The last startxref counts, hence the search from the back. The 9 added below is the length of
  // that word.
  std::size_t start = tail.rfind("startxref");
  if (start == std::string::npos) unexpected_document(path, "no startxref");
  CrossReference xref;
  xref.offset = std::strtoll(tail.c_str() + start + 9, nullptr, 10);
  if (xref.offset <= 0 || xref.offset >= file_size) unexpected_document(path, "bad startxref");

  std::istringstream table(read_at(in, xref.offset, static_cast<std::size_t>(file_size - xref.offset)));
  std::string token;
  if (!(table >> token) || token != "xref") unexpected_document(path, "no classic cross-reference table");
  // Each section starts with its first object number and a count, then has one entry per object:
  // "5 2" is followed by the entries of objects 5 and 6. Free entries (type "f") are read but not
  // kept. Running out of input also ends the loop, so the token is checked again afterwards.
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
  // Reading up to a NUL takes everything that is left, line ends included; the text is then cut at
  // startxref.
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
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void write_all(std::FILE* file, const void* data, std::size_t length, const fs::path& path) {
  // A short write throws at once; carrying on would make every later offset in the cross-reference
  // section wrong.
  if (length && std::fwrite(data, 1, length, file) != length) throw_file_error("无法写入文件", path, errno);
}
void write_all(std::FILE* file, const std::string& text, const fs::path& path) {
  write_all(file, text.data(), text.size(), path);
}

}  // namespace

PngStreams::PngStreams() {
  std::random_device random;
  char tag[32];
  std::snprintf(tag, sizeof tag, "png-stand-in %08x%08x ", random(), random());
  _tag = tag;
}

std::string PngStreams::stand_in(std::size_t index, int width, int height) const {
  char number[kIndexDigits + 1];
  // Fixed width lets `append` find the index without a delimiter: picture 10 becomes "0000000a".
  std::snprintf(number, sizeof number, "%08zx", index);
  const std::string comment = _tag + number;
  // A JPEG segment's length counts its own two bytes: 30 characters of tag and 8 digits make 38,
  // so 40 is stored, as 00 28.
  const std::size_t comment_length = comment.size() + 2;
  const int components = 3;  // the object is replaced whole, colour space included
  std::string out = "\xFF\xD8";
  out += "\xFF\xFE";  // comment segment
  out += char(comment_length >> 8);
  out += char(comment_length & 0xFF);
  out += comment;
  out += "\xFF\xC0";  // baseline frame header: what the PDF surface reads for the image's size and colours
  // Two bytes of length, one of precision, four of height and width and one for the component
  // count make 8; three more for each component give 17.
  const int frame_length = 8 + 3 * components;
  out += char(frame_length >> 8);
  out += char(frame_length & 0xFF);
  out += char(8);
  // JPEG numbers are big-endian, and height comes before width: a width of 1000 is written 03 E8.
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

namespace {

// An object's text from "n 0 obj" to "endobj", read in growing pieces.
std::string object_text(std::ifstream& in, const CrossReference& xref, int object, const fs::path& path) {
  auto at = xref.objects.find(object);
  if (at == xref.objects.end()) unexpected_document(path, "object " + std::to_string(object) + " missing");
  // Every round reads again from the object's start, so an "endobj" cut in two by one read is
  // whole in the next. A read shorter than asked means the file has ended without one.
  for (std::size_t length = 4096;; length *= 4) {
    std::string text = read_at(in, at->second, length);
    if (std::size_t end = text.find("endobj"); end != std::string::npos) return text.substr(0, end);
    if (text.size() < length) unexpected_document(path, "object " + std::to_string(object) + " has no end");
  }
}

int object_number(const std::string& reference, const fs::path& path) {
  // atoi yields 0 for an empty reference, so a key that `value_after` did not find is rejected
  // here too.
  int number = std::atoi(reference.c_str());
  if (number <= 0) unexpected_document(path, "bad reference " + reference);
  return number;
}

// The page tree's root object and its kids, the pages as drawn (the surface writes one flat tree).
struct PageTree {
  int object = 0;
  std::string text;  // from "n 0 obj" up to "endobj"
  // Where the brackets around /Kids stand in `text`, so the list can be replaced and the rest
  // copied unchanged.
  std::size_t kids_open = 0, kids_close = 0;
  std::vector<std::string> kids;  // "n 0 R"
};

PageTree page_tree(std::ifstream& in, const CrossReference& xref, const fs::path& path) {
  PageTree tree;
  const int catalog = object_number(value_after(xref.trailer, "/Root"), path);
  tree.object = object_number(value_after(object_text(in, xref, catalog, path), "/Pages"), path);
  tree.text = object_text(in, xref, tree.object, path);
  std::size_t kids_at = tree.text.find("/Kids");
  if (kids_at == std::string::npos || tree.text.find("/Type /Pages") == std::string::npos)
    unexpected_document(path, "no page list");
  tree.kids_open = tree.text.find('[', kids_at);
  tree.kids_close = tree.text.find(']', tree.kids_open);
  if (tree.kids_open == std::string::npos || tree.kids_close == std::string::npos)
    unexpected_document(path, "no page list");
  std::istringstream refs(tree.text.substr(tree.kids_open + 1, tree.kids_close - tree.kids_open - 1));
  for (std::string number, generation, r; refs >> number >> generation >> r;)
    tree.kids.push_back(number + " " + generation + " R");
  return tree;
}

// The page tree's root with its kids in the new order.
std::string reordered_pages(const PageTree& tree, const std::vector<int>& order, const fs::path& path) {
  // `order` holds drawn page indexes in their final sequence: with kids 5, 8 and 11, the order {2,
  // 0, 1} gives "[ 11 0 R 5 0 R 8 0 R ]". Equal lengths keep the dictionary's page count valid.
  if (tree.kids.size() != order.size()) unexpected_document(path, "page list not as drawn");
  std::string reordered = "[";
  for (int drawn : order) reordered += " " + tree.kids.at(static_cast<std::size_t>(drawn));
  reordered += " ]";
  return tree.text.substr(0, tree.kids_open) + reordered + tree.text.substr(tree.kids_close + 1) + "endobj\n";
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A string object in PDF's literal form.
std::string literal(const std::string& text) {
  // Parentheses delimit the string and a backslash escapes, so all three need a backslash: a(b)
  // becomes (a\(b\)).
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

void PngStreams::append(std::FILE* file, const fs::path& path, const std::vector<fs::path>& pngs,
                        const std::vector<int>& page_order, const std::vector<PageLink>& links) const {
  // The document is read back through a second stream, which sees only what has left this one's
  // buffer.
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
    if (pngs.empty()) break;
    std::string head = read_at(in, offset, 2048);
    std::size_t stream = head.find("stream");
    std::size_t endobj = head.find("endobj");
    // The 2048 bytes may run into the following objects. An "endobj" ahead of the first "stream"
    // means this object has no stream and the one found belongs to a later object.
    if (stream == std::string::npos || (endobj != std::string::npos && endobj < stream)) continue;
    std::size_t data = stream + 6;
    if (head.compare(data, 2, "\r\n") == 0)
      data += 2;
    else if (head.compare(data, 1, "\n") == 0)
      data += 1;
    else
      continue;
    // Bytes 4 and 5 hold the comment segment's length and are skipped; the tag starts at byte 6.
    if (head.compare(data, 4, prefix) != 0 || head.compare(data + 6, _tag.size(), _tag) != 0) continue;
    std::size_t index = std::stoul(head.substr(data + 6 + _tag.size(), kIndexDigits), nullptr, 16);
    // An index beyond the list, or one seen twice, would leave it unclear which object stands for
    // which file.
    if (index >= found.size() || found[index]) unexpected_document(path, "unexpected picture stand-in");
    const std::string dict = head.substr(0, stream);
    found[index] = Found{object, dict.find("/Interpolate true") != std::string::npos};
  }
  std::vector<std::pair<int, std::size_t>> order;  // object, picture
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Checked for all pictures before anything is appended.
    if (!found[i]) unexpected_document(path, "picture " + utf8_text(pngs[i]) + " was not drawn");
    order.emplace_back(found[i]->object, i);
  }
  std::sort(order.begin(), order.end());

  if (std::fseek(file, 0, SEEK_END) != 0) throw_file_error("无法写入文件", path, errno);
  std::int64_t position = std::ftell(file);
  std::vector<std::pair<int, std::int64_t>> offsets;
  std::string data;
  for (const auto& [object, index] : order) {
    data.clear();
    const fs::path& png = pngs[index];
    PngLayout layout = read_png_data(png, [&](const char* bytes, std::size_t length) { data.append(bytes, length); });
    // The file was probed when the picture was prepared and is read again only now, so it may have
    // changed to a kind whose data cannot be copied as it is.
    if (!layout.pass_through()) throw ImageFormatError("图片在导出时被修改: " + utf8_text(png));
    // /Indexed takes the highest index, not the number of colours: a palette of 768 bytes has 256
    // entries and gives 255.
    std::string colour_space = layout.colour_type == 0 ? "/DeviceGray"
                               : layout.colour_type == 2
                                   ? "/DeviceRGB"
                                   : "[/Indexed /DeviceRGB " + std::to_string(layout.palette.size() / 3 - 1) + " <" +
                                         hex(layout.palette) + ">]";
    const std::string header =
        std::to_string(object) + " 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout.width) +
        " /Height " + std::to_string(layout.height) + " /ColorSpace " + colour_space + " /Interpolate " +
        (found[index]->interpolate ? "true" : "false") +
        " /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
        std::to_string(layout.colours()) + " /BitsPerComponent 8 /Columns " + std::to_string(layout.width) +
        " >> /Length " + std::to_string(data.size()) + " >>\nstream\n";
    // `position` must be the exact byte where the object starts, so each write below is added to
    // it. The 18 is the length of "\nendstream\nendobj\n", which /Length leaves out.
    offsets.emplace_back(object, position);
    write_all(file, header, path);
    write_all(file, data.data(), data.size(), path);
    write_all(file, "\nendstream\nendobj\n", path);
    position += static_cast<std::int64_t>(header.size() + data.size() + 18);
  }
  int size = xref.size;
  auto add_object = [&](int object, const std::string& text) {
    offsets.emplace_back(object, position);
    write_all(file, text, path);
    position += static_cast<std::int64_t>(text.size());
  };
  if (!page_order.empty() || !links.empty()) {
    PageTree tree = page_tree(in, xref, path);
    if (!page_order.empty()) add_object(tree.object, reordered_pages(tree, page_order, path));
    // Links are grouped so that each page object is rewritten once, with all its annotations; a
    // second version of the same object would replace the first.
    std::map<int, std::vector<const PageLink*>> by_page;
    for (const PageLink& link : links) by_page[link.page].push_back(&link);
    for (const auto& [page, page_links] : by_page) {
      if (page < 0 || static_cast<std::size_t>(page) >= tree.kids.size()) unexpected_document(path, "no such page");
      std::string annots;
      for (const PageLink* link : page_links) {
        // New annotations take numbers from the old /Size upwards, and the final value becomes the
        // new /Size.
        const int object = size++;
        annots += " " + std::to_string(object) + " 0 R";
        // Both `page` and `target_page` count pages as drawn, since `tree.kids` keeps that order.
        // The destination names the page object itself, so it stays right after reordering. A
        // negative `target_page` selects the URI instead.
        std::string action = link->target_page >= 0
                                 ? "/Dest [" + tree.kids.at(static_cast<std::size_t>(link->target_page)) + " /XYZ 0 " +
                                       number_text(link->target_top) + " null]"
                                 : "/A << /S /URI /URI " + literal(link->uri) + " >>";
        add_object(object, std::to_string(object) + " 0 obj\n<< /Type /Annot /Subtype /Link /Rect [" +
                               number_text(link->x0) + " " + number_text(link->y0) + " " + number_text(link->x1) + " " +
                               number_text(link->y1) + "] /Border [0 0 0] " + action + " >>\nendobj\n");
      }
      const int page_object = object_number(tree.kids[static_cast<std::size_t>(page)], path);
      std::string text = object_text(in, xref, page_object, path);
      std::size_t open = text.find("<<");
      // The new /Annots goes straight after the opening "<<"; a page that already had one would
      // end up with the key twice.
      if (open == std::string::npos || text.find("/Annots") != std::string::npos)
        unexpected_document(path, "page object not as drawn");
      add_object(page_object,
                 text.substr(0, open + 2) + " /Annots [" + annots + " ]" + text.substr(open + 2) + "endobj\n");
    }
  }
  // Pictures, the page list, annotations and pages were added in mixed order; the section below
  // lists them by object number.
  std::sort(offsets.begin(), offsets.end());

  std::string update = "xref\n";
  for (const auto& [object, offset] : offsets) {
    char entry[64];
    // Each object gets a subsection of its own, and its entry must be exactly 20 bytes, hence the
    // space before the line end: object 12 at 34567 gives "12 1" and "0000034567 00000 n ".
    std::snprintf(entry, sizeof entry, "%d 1\n%010" PRId64 " 00000 n \n", object, offset);
    update += entry;
  }
  update += "trailer\n<< /Size " + std::to_string(size) + " /Root " + value_after(xref.trailer, "/Root");
  if (std::string info = value_after(xref.trailer, "/Info"); !info.empty()) update += " /Info " + info;
  if (std::string id = value_after(xref.trailer, "/ID"); !id.empty()) update += " /ID " + id;
  // /Prev leads readers to the earlier table for every object not replaced here. `position` is now
  // the end of the last object, which is where "xref" is written.
  update += " /Prev " + std::to_string(xref.offset) + " >>\nstartxref\n" + std::to_string(position) + "\n%%EOF\n";
  write_all(file, update, path);
}

}  // namespace tarnwick
