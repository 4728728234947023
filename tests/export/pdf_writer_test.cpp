#include <gtest/gtest.h>

#include <QImage>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "db/storage.h"
#include "export/pdf_writer.h"
#include "export_fixtures.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

const PdfWord* find_word(const std::vector<PdfWord>& words, const std::string& text) {
  for (const auto& w : words)
    if (w.text == text) return &w;
  return nullptr;
}

// ---- PNG fixtures and what poppler and qpdf read back --------------------------------------------------------

std::string be32_bytes(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return be32_bytes(static_cast<std::uint32_t>(data.size())) + type + data +
         be32_bytes(static_cast<std::uint32_t>(crc));
}

// An 8-bit RGB PNG with Adam7 interlacing (the image library writes none).
std::string interlaced_png(const QImage& picture) {
  const int w = picture.width(), h = picture.height();
  const int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
  const int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  std::string rows;
  for (int pass = 0; pass < 7; ++pass) {
    if (x0[pass] >= w) continue;
    for (int y = y0[pass]; y < h; y += dy[pass]) {
      rows += '\0';
      for (int x = x0[pass]; x < w; x += dx[pass]) {
        QRgb c = picture.pixel(x, y);
        rows += {char(qRed(c)), char(qGreen(c)), char(qBlue(c))};
      }
    }
  }
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(size);
  std::string header = be32_bytes(w) + be32_bytes(h) + std::string{8, 2, 0, 0, 1};
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", header) + png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// The IHDR bit depth and colour type, and the IDAT data, of a PNG file's bytes.
struct PngParts {
  int bit_depth = 0, colour_type = 0;
  std::string idat;
};
PngParts png_parts(const std::string& png) {
  PngParts parts;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    auto length = static_cast<std::size_t>(
        static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
        static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
    std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
    if (type == "IHDR") {
      parts.bit_depth = static_cast<unsigned char>(data[8]);
      parts.colour_type = static_cast<unsigned char>(data[9]);
    }
    if (type == "IDAT") parts.idat += data;
    at += 12 + length;
  }
  return parts;
}

// One row of pdfimages -list.
struct ListedImage {
  std::string type, color, enc;
  int width = 0, height = 0, bpc = 0, object = 0;
};
std::vector<ListedImage> listed_images(const fs::path& pdf) {
  CommandResult list = run_command("pdfimages", {"-list", pdf.string()});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  std::vector<ListedImage> images;
  std::istringstream rows(list.out);
  std::string row;
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string page, num, comp, interp;
    ListedImage image;
    if (fields >> page >> num >> image.type >> image.width >> image.height >> image.color >> comp >> image.bpc >>
        image.enc >> interp >> image.object)
      images.push_back(image);
  }
  return images;
}

std::string qpdf_object(const fs::path& pdf, int object, bool raw_data = false) {
  std::vector<std::string> args = {"--show-object=" + std::to_string(object), pdf.string()};
  if (raw_data) args.insert(args.begin(), "--raw-stream-data");
  CommandResult r = run_command("qpdf", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

QImage extracted_png(const fs::path& pdf, const fs::path& prefix, int number) {
  EXPECT_EQ(run_command("pdfimages", {"-png", pdf.string(), prefix.string()}).exit_code, 0);
  char name[32];
  std::snprintf(name, sizeof name, "-%03d.png", number);
  return QImage(QString::fromStdString(prefix.string() + name));
}

// The baseline of a word set in the built-in face: pdftotext puts the bottom of the box at the face's descent,
// 0.286 em below it.
double baseline(const PdfWord& w, double size = 10) {
  return w.y_max - 0.286 * size;
}

// pdffonts' rows: the font name and whether it is embedded as a subset ("yes yes" in the emb and sub columns).
struct ListedFont {
  std::string name;
  bool embedded_subset = false;
};
std::vector<ListedFont> listed_fonts(const fs::path& pdf) {
  CommandResult fonts = run_command("pdffonts", {pdf.string()});
  EXPECT_EQ(fonts.exit_code, 0) << fonts.err;
  std::vector<ListedFont> listed;
  std::istringstream rows(fonts.out);
  std::string row;
  for (int line = 0; std::getline(rows, row); ++line) {
    if (line < 2 || row.empty()) continue;  // the header and its rule
    std::string name = row.substr(0, row.find(' '));
    if (auto plus = name.find('+'); plus != std::string::npos) name.erase(0, plus + 1);  // the subset tag
    listed.push_back({name, row.find(" yes yes ") != std::string::npos});
  }
  return listed;
}

std::string without_white_space(const std::string& text) {
  QString out = QString::fromStdString(text);
  out.removeIf([](QChar c) { return c.isSpace(); });
  return out.toStdString();
}

// The PostScript name of the built-in face, as pdffonts lists it.
std::string built_in_face() {
  return run_command("fc-scan", {"--format", "%{postscriptname}", open_builtin_font("SimSun.ttf").string()}).out;
}

TEST(PdfWriter, PageFontsAndTextLayout) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string wrapped(100, 'w');  // wider than the frame without a space: broken between characters
  // 44 Chinese characters take 440 of the line's 456 points: the next run, shorter than a line, moves down whole.
  std::string filled;
  for (int i = 0; i < 44; ++i) filled += "满";
  ArticleEntity a = article("Title 标题", "first 第一行\n\nthird    spaced   <b>&amp;</b> & >\n   lead 體\n" + wrapped +
                                              "\n" + filled + " 中文中文");
  fs::path pdf = export_pdf(out, a);
  ASSERT_EQ(pdf, out / "Title 标题" / "Title 标题.pdf");

  std::string info = pdfinfo(pdf);
  EXPECT_NE(info.find("Page size:       612 x 792 pts (letter)"), std::string::npos) << info;
  EXPECT_EQ(pdf_page_count(pdf), 1);

  // The built-in face, which holds Traditional characters such as 體 too, is the only one, embedded as a subset
  // (cairo puts a TrueType face's Latin letters in a subset of their own: the face may be listed twice).
  std::vector<ListedFont> fonts = listed_fonts(pdf);
  ASSERT_FALSE(fonts.empty());
  for (const ListedFont& font : fonts) {
    EXPECT_EQ(font.name, built_in_face());
    EXPECT_TRUE(font.embedded_subset) << font.name;
  }

  auto words = pdf_words(pdf);
  const PdfWord* title = find_word(words, "Title");
  const PdfWord* title_cn = find_word(words, "标题");
  ASSERT_TRUE(title && title_cn);
  EXPECT_NEAR((title->x_min + title_cn->x_max) / 2, 306, 0.5);  // centred on the page
  EXPECT_NEAR(baseline(*title, 12), 78 + 12, 0.05);             // first baseline one font size below the frame top

  const PdfWord* subtitle = find_word(words, "作者:");
  const PdfWord* first = find_word(words, "first");
  const PdfWord* third = find_word(words, "third");
  const PdfWord* lead = find_word(words, "lead");
  ASSERT_TRUE(subtitle && first && third && lead);
  EXPECT_DOUBLE_EQ(subtitle->x_min, 78);  // 72-point margin plus the frame's 6-point padding
  EXPECT_DOUBLE_EQ(first->x_min, 78);
  EXPECT_DOUBLE_EQ(lead->x_min, 78);  // white space at the start of a paragraph is dropped
  // title 22 + 6 after, subtitle 12 before + 18 + 6 after, body 6 before: baselines at 90, 128 and 158.
  EXPECT_NEAR(baseline(*subtitle), 128, 0.05);
  EXPECT_NEAR(baseline(*first), 158, 0.05);
  // The empty middle line is a paragraph of its own: 18 points per one-line body paragraph.
  EXPECT_NEAR(baseline(*third) - baseline(*first), 36, 0.05);
  EXPECT_NEAR(baseline(*lead) - baseline(*third), 18, 0.05);

  // Runs of white space print as one space; markup characters print as themselves.
  const PdfWord* spaced = find_word(words, "spaced");
  ASSERT_TRUE(spaced);
  const PdfWord* first_cn = find_word(words, "第一行");
  ASSERT_TRUE(first_cn);
  EXPECT_NEAR(spaced->x_min - third->x_max, first_cn->x_min - first->x_max, 0.01);  // one space each
  EXPECT_TRUE(find_word(words, "<b>&amp;</b>"));
  EXPECT_TRUE(find_word(words, "&"));
  EXPECT_TRUE(find_word(words, ">"));
  EXPECT_TRUE(find_word(words, "體"));

  // A run without spaces wider than the frame is broken between characters, lines 12 points apart.
  std::vector<const PdfWord*> pieces;
  for (const auto& w : words)
    if (w.text.find_first_not_of('w') == std::string::npos) pieces.push_back(&w);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]->text.size() + pieces[1]->text.size(), 100u);
  EXPECT_LE(pieces[0]->x_max, 78 + 456 + 0.01);
  EXPECT_NEAR(baseline(*pieces[1]) - baseline(*pieces[0]), 12, 0.05);

  // Lines break at spaces: a run shorter than the line does not start in the 16 points left after the 44.
  const PdfWord* moved = find_word(words, "中文中文");
  const PdfWord* full = find_word(words, filled);
  ASSERT_TRUE(moved && full);
  EXPECT_DOUBLE_EQ(moved->x_min, 78);
  EXPECT_NEAR(baseline(*moved) - baseline(*full), 12, 0.05);
}

// Paragraphs are shaped once and broken into lines by the writer: lines fill the frame, words stay whole, and
// text that runs right to left is still wrapped by pango.
TEST(PdfWriter, LongParagraphsFillTheirLines) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string chinese;
  for (int i = 0; i < 300; ++i)
    chinese += std::string("中文排版测试段落").substr(static_cast<std::size_t>(i % 8) * 3, 3);
  std::string mixed;
  for (int i = 0; i < 12; ++i) mixed += "中文字 alpha beta 中文中文 gamma ";
  std::string rtl = "مرحبا بالعالم שלום עולם";
  for (int i = 0; i < 6; ++i) rtl += " مرحبا بالعالم שלום עולם";
  fs::path pdf = export_pdf(out, article("lines", chinese + "\n" + mixed + "\n" + rtl + "\nlast"));
  auto words = pdf_words(pdf);

  // 300 ten-point characters: 45 to a 456-point line, the last line holding the 30 left over.
  std::vector<const PdfWord*> chinese_lines;
  for (const auto& w : words)
    if (w.text.find("中文排版") != std::string::npos) chinese_lines.push_back(&w);
  ASSERT_EQ(chinese_lines.size(), 7u);
  for (std::size_t i = 0; i < chinese_lines.size(); ++i) {
    const PdfWord& line = *chinese_lines[i];
    EXPECT_EQ(QString::fromStdString(line.text).size(), i < 6 ? 45 : 30) << i;
    EXPECT_DOUBLE_EQ(line.x_min, 78);
    EXPECT_LE(line.x_max, 78 + 456 + 0.01);
    if (i > 0) {
      EXPECT_NEAR(baseline(line) - baseline(*chinese_lines[i - 1]), 12, 0.05);
    }
  }

  // Latin words are never broken, and every line of the mixed paragraph stays inside the frame.
  std::map<std::string, int> whole;
  double mixed_top = 1e9, mixed_bottom = 0;
  for (const auto& w : words) {
    if (w.text == "alpha" || w.text == "beta" || w.text == "gamma") ++whole[w.text];
    if (w.text.find("中文字") != std::string::npos || w.text == "alpha" || w.text == "gamma") {
      EXPECT_LE(w.x_max, 78 + 456 + 0.01) << w.text;
      mixed_top = std::min(mixed_top, baseline(w));
      mixed_bottom = std::max(mixed_bottom, baseline(w));
    }
  }
  EXPECT_EQ(whole, (std::map<std::string, int>{{"alpha", 12}, {"beta", 12}, {"gamma", 12}}));
  EXPECT_GE(mixed_bottom - mixed_top, 24 - 0.05);  // three lines at least

  // The right-to-left paragraph wraps onto more than one line, and the next paragraph follows it.
  const PdfWord* last = find_word(words, "last");
  ASSERT_TRUE(last);
  EXPECT_DOUBLE_EQ(last->x_min, 78);
  EXPECT_GE(baseline(*last) - mixed_bottom, 18 + 18 + 12 - 0.05);
}

TEST(PdfWriter, ImageSizeRule) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  struct Case {
    int w, h;
    double single_w, single_h, merged_h;
  } cases[] = {
      {1000, 1000, 456, 456, 456},
      {400, 1000, 254, 636, 636},
      {912, 608, 456, 304, 304},
      {600, 900, 424, 636, 636},
      {300, 200, 300, 200, 200},
      {456, 636, 456, 636, 636},
      {457, 100, 456, 456.0 * 100 / 457, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    PlacedSize single = placed_image_size(c.w, c.h, false);
    PlacedSize merged = placed_image_size(c.w, c.h, true);
    EXPECT_DOUBLE_EQ(single.width, c.single_w);
    EXPECT_DOUBLE_EQ(single.height, c.single_h);
    EXPECT_DOUBLE_EQ(merged.width, c.single_w);
    EXPECT_DOUBLE_EQ(merged.height, c.merged_h);
  }

  // The same sizes reach the page: the 457 × 100 picture as drawn in both documents.
  TempHome home;
  fs::path out = make_temp_dir("out");
  ArticleEntity a =
      article("t", "", {store_picture(1, test_picture(457, 100)), store_picture(2, test_picture(400, 1000))});
  auto single = pdf_image_draws(export_pdf(out, a));
  auto merged = pdf_image_draws(convergent_export_pdf(out, "m", "m", {a}));
  ASSERT_EQ(single.size(), 2u);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_NEAR(single[0].width, 456, 1e-3);
  EXPECT_NEAR(single[0].height, 99.7812, 1e-3);
  EXPECT_NEAR(merged[0].height, 99, 1e-3);
  EXPECT_NEAR(single[1].width, 254, 1e-3);
  EXPECT_NEAR(single[1].height, 636, 1e-3);
}

TEST(PdfWriter, PicturesFlowBelowTheTextAndOntoNewPages) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image small = store_picture(2, test_picture(300, 200));
  Image tall = store_picture(3, test_picture(456, 636));

  // No text: the picture sits right under the subtitle (title 22 + 6, subtitle 12 + 18 + 6).
  auto draws = pdf_image_draws(export_pdf(out, article("empty", "", {small})));
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_NEAR(draws[0].y, 78 + 64, 1e-6);
  EXPECT_NEAR(draws[0].x, 78 + (456 - 300) / 2.0, 1e-6);  // centred in the frame

  // One line of text: its 6 + 12 points, then the 14.4-point space; consecutive pictures touch; a picture that
  // does not fit what is left of the page starts the next one at the top of the frame.
  draws = pdf_image_draws(export_pdf(out, article("text", "x", {small, small, tall})));
  ASSERT_EQ(draws.size(), 3u);
  EXPECT_NEAR(draws[0].y, 78 + 64 + 18 + 14.4, 1e-6);
  EXPECT_EQ(draws[1].page, 1);
  EXPECT_NEAR(draws[1].y, draws[0].y + 200, 1e-6);
  EXPECT_EQ(draws[2].page, 2);
  EXPECT_NEAR(draws[2].y, 78, 1e-6);
  EXPECT_NEAR(draws[2].height, 636, 1e-6);
}

TEST(PdfWriter, MergedArticlesEachStartOnANewPage) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::vector<ArticleEntity> list = {article("alpha", "one"), article("beta", "two"), article("gamma", "three")};
  fs::path pdf = convergent_export_pdf(out, "folder", "file", list);
  EXPECT_EQ(pdf, out / "folder" / "file.pdf");
  ASSERT_EQ(pdf_page_count(pdf), 5);  // the title page and the contents come first
  for (int page = 3; page <= 5; ++page) {
    auto lines = pdf_page_lines(pdf, page);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), list[page - 3].title);
  }

  // A single article takes further pages only when its content is longer than one frame: 31 one-line
  // paragraphs end at 142 + 31 × 18 = 700 points, within the frame's 714; 61 do not fit.
  std::string short_text, long_text;
  for (int i = 0; i < 31; ++i) short_text += "line\n";
  for (int i = 0; i < 60; ++i) long_text += "line\n";
  short_text.pop_back();
  EXPECT_EQ(pdf_page_count(export_pdf(out, article("short", short_text))), 1);
  EXPECT_EQ(pdf_page_count(export_pdf(out, article("long", long_text))), 2);
}

TEST(PdfWriter, JpegsPassThroughAndPngsStayLossless) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string jpeg = encode_picture(test_picture(640, 480), "JPG", 80);
  std::string rotated = with_exif_orientation(encode_picture(test_picture(400, 300, Qt::red), "JPG", 80), 6);
  QImage png_picture = test_picture(320, 200, Qt::green);
  ArticleEntity a =
      article("pics", "", {store_bytes(1, jpeg, "jpg"), store_bytes(2, rotated, "jpg"), store_picture(3, png_picture)});
  fs::path pdf = export_pdf(out, a);

  CommandResult list = run_command("pdfimages", {"-list", pdf.string()});
  ASSERT_EQ(list.exit_code, 0);
  std::istringstream rows(list.out);
  std::string row;
  std::vector<std::string> encodings;
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string page, num, type, width, height, color, comp, bpc, enc;
    if (fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc && type == "image")
      encodings.push_back(width + "x" + height + " " + enc);
  }
  EXPECT_EQ(encodings, (std::vector<std::string>{"640x480 jpeg", "400x300 jpeg", "320x200 image"}));

  // The DCT streams are the files' bytes; the Flate one decodes to the same pixels.
  fs::path prefix = out / "extracted";
  ASSERT_EQ(run_command("pdfimages", {"-j", pdf.string(), prefix.string()}).exit_code, 0);
  EXPECT_EQ(read_text(out / "extracted-000.jpg"), jpeg);
  EXPECT_EQ(read_text(out / "extracted-001.jpg"), rotated);
  ASSERT_EQ(run_command("pdfimages", {"-png", "-f", "1", pdf.string(), (out / "png").string()}).exit_code, 0);
  QImage extracted(QString::fromStdString((out / "png-002.png").string()));
  ASSERT_FALSE(extracted.isNull());
  EXPECT_EQ(extracted.convertToFormat(QImage::Format_RGB32), png_picture.convertToFormat(QImage::Format_RGB32));

  // The EXIF orientation (rotate 90°) is honoured: the 400 × 300 photo stands 300 wide and 400 high.
  auto draws = pdf_image_draws(pdf);
  ASSERT_EQ(draws.size(), 3u);
  EXPECT_NEAR(draws[1].width, 300, 1e-6);
  EXPECT_NEAR(draws[1].height, 400, 1e-6);
}

TEST(PdfWriter, OpaquePngsGoInAsTheirOwnCompressedData) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  QImage colour = test_picture(300, 200);
  struct Case {
    const char* name;
    QImage picture;
    int colour_type;
    const char* pdf_colour;
  } cases[] = {
      {"grey", colour.convertToFormat(QImage::Format_Grayscale8), 0, "gray"},
      {"rgb", colour, 2, "rgb"},
      {"palette", colour.convertToFormat(QImage::Format_Indexed8), 3, "index"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = encode_picture(c.picture, "PNG");
    PngParts parts = png_parts(png);
    ASSERT_EQ(parts.colour_type, c.colour_type);
    ASSERT_EQ(parts.bit_depth, 8);
    fs::path pdf = export_pdf(out, article(c.name, "", {store_bytes(++id, png, "png")}));

    auto images = listed_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].color, c.pdf_colour);
    // The stream is the PNG's IDAT data byte for byte, read through the PNG predictors.
    EXPECT_EQ(qpdf_object(pdf, images[0].object, true), parts.idat);
    std::string dict = qpdf_object(pdf, images[0].object);
    EXPECT_NE(dict.find("/Predictor 15"), std::string::npos) << dict;
    EXPECT_NE(dict.find("/Columns 300"), std::string::npos) << dict;

    QImage extracted = extracted_png(pdf, out / c.name, 0);
    ASSERT_FALSE(extracted.isNull());
    QImage decoded = QImage::fromData(QByteArray::fromStdString(png));
    EXPECT_EQ(extracted.convertToFormat(QImage::Format_RGB32), decoded.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(pdf_image_draws(pdf).size(), 1u);
  }
}

TEST(PdfWriter, OtherPngsAreDecoded) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  QImage colour = test_picture(120, 80, QColor(200, 60, 20));
  std::string deep = encode_picture(colour.convertToFormat(QImage::Format_RGBX64), "PNG");
  ASSERT_EQ(png_parts(deep).bit_depth, 16);
  struct Case {
    const char* name;
    std::string png;
  } cases[] = {{"interlaced", interlaced_png(colour)}, {"16-bit", deep}};
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path pdf = export_pdf(out, article(c.name, "", {store_bytes(++id, c.png, "png")}));
    auto images = listed_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].bpc, 8);
    EXPECT_EQ(qpdf_object(pdf, images[0].object).find("/DecodeParms"), std::string::npos);
    QImage extracted = extracted_png(pdf, out / c.name, 0);
    QImage decoded = QImage::fromData(QByteArray::fromStdString(c.png));
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(extracted.convertToFormat(QImage::Format_RGB32), decoded.convertToFormat(QImage::Format_RGB32));
  }

  // A PNG with alpha keeps it as a soft mask: the page shows through where the picture is transparent.
  QImage alpha(200, 100, QImage::Format_ARGB32);
  alpha.fill(QColor(0, 0, 255, 0));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) alpha.setPixel(x, y, qRgba(220, 0, 0, 255));
  fs::path pdf = export_pdf(out, article("alpha", "", {store_picture(10, alpha)}));
  auto images = listed_images(pdf);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].type, "smask");
  auto draws = pdf_image_draws(pdf);
  ASSERT_EQ(draws.size(), 1u);
  fs::path page = out / "alpha-page";
  ASSERT_EQ(run_command("pdftoppm", {"-r", "72", "-png", "-singlefile", pdf.string(), page.string()}).exit_code, 0);
  QImage rendered(QString::fromStdString(page.string() + ".png"));
  ASSERT_FALSE(rendered.isNull());
  auto at = [&](double x, double y) { return QColor(rendered.pixel(int(draws[0].x + x), int(draws[0].y + y))); };
  EXPECT_EQ(at(150, 50), QColor(255, 255, 255));
  QColor opaque = at(50, 50);
  EXPECT_NEAR(opaque.red(), 220, 2);
  EXPECT_NEAR(opaque.blue(), 0, 2);
}

// Every kind of picture in one merged document: the file is sound, has an outline entry per article pointing at
// the article's first page, and its title is the file's name.
TEST(PdfWriter, MergedDocumentIsSoundWithOutlineAndTitle) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  QImage colour = test_picture(500, 300);
  QImage alpha = test_picture(200, 200).convertToFormat(QImage::Format_ARGB32);
  alpha.setPixel(5, 5, qRgba(0, 0, 0, 0));
  std::vector<Image> pictures = {
      store_picture(1, colour, "jpg"),
      store_bytes(2, with_exif_orientation(encode_picture(colour, "JPG"), 6), "jpg"),
      store_picture(3, colour),
      store_picture(4, colour.convertToFormat(QImage::Format_Grayscale8)),
      store_picture(5, colour.convertToFormat(QImage::Format_Indexed8)),
      store_picture(6, alpha),
      store_bytes(7, interlaced_png(colour), "png"),
      store_picture(8, colour.convertToFormat(QImage::Format_RGBX64)),
      store_picture(9, colour, "bmp", "BMP"),
  };
  std::vector<ArticleEntity> list = {article("第一篇", "一", {pictures.begin(), pictures.begin() + 5}),
                                     article("第二篇", "二"),
                                     article("第三篇", "三", {pictures.begin() + 5, pictures.end()})};
  fs::path pdf = convergent_export_pdf(out, "month", "2024年3月", list);

  CommandResult check = run_command("qpdf", {"--check", pdf.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;
  EXPECT_EQ(listed_images(pdf).size(), 10u);  // the alpha picture's soft mask besides the nine

  CommandResult json = run_command("qpdf", {"--json", "--json-key=outlines", pdf.string()});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::vector<std::pair<std::string, int>> outline;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  for (const auto& item : parsed.at("outlines"))
    outline.emplace_back(item.at("title").get<std::string>(), item.at("destpageposfrom1").get<int>());
  std::vector<std::pair<std::string, int>> first_pages;
  for (int page = 1, i = 0; page <= pdf_page_count(pdf) && i < 3; ++page) {
    auto lines = pdf_page_lines(pdf, page);  // pages of pictures only have none
    if (!lines.empty() && lines.front() == list[i].title) first_pages.emplace_back(list[i++].title, page);
  }
  ASSERT_EQ(first_pages.size(), 3u);
  EXPECT_EQ(outline, first_pages);
  EXPECT_GT(first_pages[2].second, 3);  // the first article's pictures take several pages

  auto title_of = [](const fs::path& file) {
    std::istringstream info(pdfinfo(file));
    std::string line;
    while (std::getline(info, line))
      if (line.rfind("Title:", 0) == 0) return line.substr(line.find_first_not_of(' ', 6));
    return std::string();
  };
  EXPECT_EQ(title_of(pdf), "2024年3月");
  fs::path single = export_pdf(out, article("2024-03-05_14-22-10", "x"));
  EXPECT_EQ(title_of(single), "2024-03-05_14-22-10");
  CommandResult no_outline = run_command("qpdf", {"--json", "--json-key=outlines", single.string()});
  EXPECT_TRUE(nlohmann::json::parse(no_outline.out).at("outlines").empty());
}

// One Song face sets Simplified and Traditional characters and Latin text alike; the fallbacks print only what
// ---- Title page, contents, page numbers, links, paper -------------------------------------------------------

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The outline's entries: title and the page (from 1) each points at.
std::vector<std::pair<std::string, int>> outline_of(const fs::path& pdf) {
  CommandResult json = run_command("qpdf", {"--json", "--json-key=outlines", pdf.string()});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  std::vector<std::pair<std::string, int>> outline;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  for (const auto& item : parsed.at("outlines"))
    outline.emplace_back(item.at("title").get<std::string>(), item.at("destpageposfrom1").get<int>());
  return outline;
}

void expect_qpdf_clean(const fs::path& pdf) {
  CommandResult check = run_command("qpdf", {"--check", pdf.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;
}

// 200 articles of one to three pages, as a month of a planet is: the contents take several pages, and the page
// numbers it prints, read back from the text, are the pages the outline points at, where each article's title
// stands. Every page after the title page ends with its own number; each contents line links to its page.
TEST(PdfWriter, MergedDocumentOpensWithTitlePageAndContentsWhoseNumbersAreRight) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::vector<ArticleEntity> list;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int line = 0; line < (i % 9) * 12 + 1; ++line)
      text += "第" + std::to_string(i) + "篇的第" + std::to_string(line) + "行\n";
    char title[32];
    std::snprintf(title, sizeof title, "2024-03-%02d_10-%02d-00", 1 + i / 10, i % 60);
    ArticleEntity a = article(title, text, {}, "作者" + std::to_string(i % 5), "2024-03-01 10:00");
    a.date = std::string("2024-03-") + (i / 10 < 9 ? "0" : "") + std::to_string(1 + i / 10) + " 10:00";
    a.planet = "读书星球";
    a.link = "https://community.invalid/topic/" + std::to_string(1000 + i);
    list.push_back(a);
  }
  fs::path pdf = convergent_export_pdf(out, "2024-03", "2024-03", list);
  expect_qpdf_clean(pdf);
  const int pages = pdf_page_count(pdf);

  auto title_page = pdf_page_lines(pdf, 1);
  for (const std::string& expected : {std::string("读书星球"), std::string("2024-03"),
                                      std::string("2024-03-01 10:00 至 2024-03-20 10:00"), std::string("共200个帖子")})
    EXPECT_NE(std::find(title_page.begin(), title_page.end(), expected), title_page.end())
        << expected << "\n"
        << ::testing::PrintToString(title_page);
  EXPECT_EQ(title_page.back().rfind("导出日期：", 0), 0u) << title_page.back();

  // The contents: from page 2 until the first article's page.
  std::vector<int> printed;
  int page = 2;
  for (; page <= pages; ++page) {
    auto lines = pdf_page_lines(pdf, page);
    ASSERT_GE(lines.size(), 2u);
    if (lines.front() == list[0].title) break;  // the first article
    if (page == 2) {
      EXPECT_EQ(lines.front(), "目录");
    }
    EXPECT_EQ(lines.back(), std::to_string(page));  // the footer
    for (std::size_t i = page == 2 ? 1 : 0; i + 1 < lines.size(); ++i) {
      auto words = words_of(lines[i]);
      ASSERT_GE(words.size(), 3u) << lines[i];
      EXPECT_EQ(words[0], list[printed.size()].title);
      EXPECT_EQ(words[1], list[printed.size()].author);
      ASSERT_TRUE(is_number(words.back())) << lines[i];
      printed.push_back(std::stoi(words.back()));
    }
  }
  EXPECT_GT(page, 4);  // 200 lines need several pages
  ASSERT_EQ(printed.size(), list.size());

  auto outline = outline_of(pdf);
  ASSERT_EQ(outline.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(outline[i].first, list[i].title);
    EXPECT_EQ(outline[i].second, printed[i]) << list[i].title;
  }
  for (int p = 2; p <= pages; ++p) {
    auto lines = pdf_page_lines(pdf, p);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::to_string(p)) << "page " << p;
  }
  for (std::size_t i = 0; i < list.size(); i += 37) {
    auto lines = pdf_page_lines(pdf, printed[i]);
    EXPECT_EQ(lines.front(), list[i].title);
    EXPECT_EQ(lines[2], "星球：读书星球 原文链接：" + list[i].link);  // white space runs print as one
  }

  // Links: each contents line to its article's page, each source line to the topic on the community.
  CommandResult json = run_command("qpdf", {"--json=1", "--json-key=pages", "--json-key=objects", pdf.string()});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  std::map<std::string, int> page_of_object;
  const auto& page_list = parsed.at("pages");
  for (std::size_t i = 0; i < page_list.size(); ++i)
    page_of_object[page_list[i].at("object").get<std::string>()] = static_cast<int>(i) + 1;
  std::vector<int> link_targets;
  std::set<std::string> uris;
  for (std::size_t i = 1; i < page_list.size(); ++i)
    for (const auto& annot : parsed.at("objects")
                                 .at(page_list[i].at("object").get<std::string>())
                                 .value("/Annots", nlohmann::json::array())) {
      const auto& object = parsed.at("objects").at(annot.get<std::string>());
      if (object.contains("/Dest"))
        link_targets.push_back(page_of_object.at(object.at("/Dest").at(0).get<std::string>()));
      else
        uris.insert(object.at("/A").at("/URI").get<std::string>());
    }
  EXPECT_EQ(link_targets, printed);
  EXPECT_EQ(uris.size(), list.size());
  EXPECT_EQ(uris.count(list[7].link), 1u);
}

// A single topic keeps its layout and gains the page number; A4 is a choice away: its page, and pictures fitted
// to its narrower frame.
TEST(PdfWriter, SingleDocumentsAreNumberedAndPaperSizeIsChosen) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "line\n";
  fs::path letter = export_pdf(out, article("letter", long_text));
  ASSERT_EQ(pdf_page_count(letter), 2);
  for (int page = 1; page <= 2; ++page) EXPECT_EQ(pdf_page_lines(letter, page).back(), std::to_string(page));
  EXPECT_EQ(pdf_page_lines(letter, 1).front(), "letter");
  EXPECT_NE(pdfinfo(letter).find("612 x 792 pts (letter)"), std::string::npos) << pdfinfo(letter);

  ArticleEntity wide = article("a4", "x", {store_picture(1, test_picture(1000, 1000))});
  fs::path a4 = export_pdf(out, wide, PaperSize::A4);
  EXPECT_NE(pdfinfo(a4).find("595.276 x 841.89 pts (A4)"), std::string::npos) << pdfinfo(a4);
  auto draws = pdf_image_draws(a4);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_NEAR(draws[0].width, 595.2756 - 2 * 78, 1e-2);
  EXPECT_NEAR(draws[0].x, 78, 1e-2);
  fs::path merged = convergent_export_pdf(out, "m", "m", {wide, wide}, PaperSize::A4);
  expect_qpdf_clean(merged);
  EXPECT_NE(pdfinfo(merged).find("(A4)"), std::string::npos);
  EXPECT_EQ(outline_of(merged), (std::vector<std::pair<std::string, int>>{{"a4", 3}, {"a4", 4}}));
}

// it lacks: emoji and symbols from Symbola, the few remaining characters (the baht sign) from Droid Sans.
TEST(PdfWriter, OneFaceForChineseAndLatinWithFallbacksForTheRest) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  const std::string built_in = built_in_face();
  const std::vector<std::string> paragraphs = {
      "我们在学习资料里讨论了这个问题，结论是“先做再说”。",
      "這個問題與學習資料有關，請參閱《臺灣史》與「香港舊報」。",
      "用 Rust/C++ 写的 API 返回 a & b < c，准确率 100%，iPhone 上也 OK。",
      "The quick brown fox jumps over the lazy dog, 2024. Illicit minimum",
      "表情 😀👍🎉 ☂★ 體",
  };
  std::string text;
  for (const std::string& p : paragraphs) text += p + "\n";
  fs::path pdf = convergent_export_pdf(out, "merged", "merged",
                                       {article("简体与繁體 Mixed", text), article("第二篇 第二篇", paragraphs[1])});

  std::vector<std::string> names;
  for (const ListedFont& font : listed_fonts(pdf)) {
    names.push_back(font.name);
    EXPECT_TRUE(font.embedded_subset) << font.name;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());  // a face's Latin and other subsets
  std::vector<std::string> expected = {built_in, "Symbola"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Every character comes back out of the document.
  CommandResult all = run_command("pdftotext", {pdf.string(), "-"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const std::string read_back = without_white_space(all.out);
  for (const std::string& p : paragraphs)
    EXPECT_NE(read_back.find(without_white_space(p)), std::string::npos) << p << "\n" << all.out;
  auto lines = pdf_page_lines(pdf, 3);  // after the title page and the contents
  EXPECT_NE(std::find(lines.begin(), lines.end(), paragraphs[2]), lines.end()) << ::testing::PrintToString(lines);

  // Latin text is set proportionally, not in fixed cells: seven narrow letters take less room than seven wide ones.
  auto words = pdf_words(pdf);
  const PdfWord* narrow = find_word(words, "Illicit");
  const PdfWord* wide = find_word(words, "minimum");
  ASSERT_TRUE(narrow && wide);
  EXPECT_LT(narrow->x_max - narrow->x_min, 0.7 * (wide->x_max - wide->x_min));

  // A character the built-in face lacks comes from Droid Sans.
  fs::path baht = export_pdf(out, article("泰铢", "价格 ฿100"));
  names.clear();
  for (const ListedFont& font : listed_fonts(baht)) names.push_back(font.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "DroidSansFallback"), names.end()) << ::testing::PrintToString(names);
  auto baht_lines = pdf_page_lines(baht, 1);
  EXPECT_NE(std::find(baht_lines.begin(), baht_lines.end(), "价格 ฿100"), baht_lines.end())
      << ::testing::PrintToString(baht_lines);
}

TEST(PdfWriter, MissingImageFilesPrintTheNotFoundPicture) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image missing;
  missing.image_id = 42;
  missing.type = "png";
  QImage placeholder = open_not_found_image();
  auto draws = pdf_image_draws(export_pdf(out, article("missing", "text", {missing})));
  ASSERT_EQ(draws.size(), 1u);
  PlacedSize expected = placed_image_size(placeholder.width(), placeholder.height(), false);
  EXPECT_NEAR(draws[0].width, expected.width, 1e-6);
  EXPECT_NEAR(draws[0].height, expected.height, 1e-6);
}

TEST(PdfWriter, BadInputFailsClearlyAndLeavesNoDocument) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image not_a_picture = store_bytes(1, "this is not a picture", "png");
  try {
    export_pdf(out, article("bad", "text", {not_a_picture}));
    FAIL() << "no error";
  } catch (const ImageFormatError& e) {
    EXPECT_NE(std::string(e.what()).find(not_a_picture.original_file().string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(out / "bad" / "bad.pdf"));
  if (fs::exists(out / "bad")) {
    EXPECT_TRUE(files_in(out / "bad").empty());
  }

  // A PNG whose header is fine but whose data is broken fails while drawing: the partial file goes away.
  std::string png = encode_picture(test_picture(200, 100), "PNG");
  Image broken = store_bytes(2, png.substr(0, 60), "png");
  fs::create_directories(out / "broken");
  std::ofstream(out / "broken" / "broken.pdf") << "the earlier document";
  EXPECT_THROW(export_pdf(out, article("broken", "text", {broken})), ImageFormatError);
  EXPECT_EQ(files_in(out / "broken"), std::vector<std::string>{"broken.pdf"});
  EXPECT_EQ(read_text(out / "broken" / "broken.pdf"), "the earlier document");

  // A damaged byte in a PNG's pixel data, which goes into the document undecoded, is caught by its checksum.
  std::string damaged = png;
  damaged[png.find("IDAT") + 10] ^= 0x55;
  EXPECT_THROW(export_pdf(out, article("broken", "text", {store_bytes(3, damaged, "png")})), ImageFormatError);
  EXPECT_EQ(files_in(out / "broken"), std::vector<std::string>{"broken.pdf"});

  // A folder that cannot be made: the file system's error with the path.
  std::ofstream(out / "plain-file") << "x";
  try {
    export_pdf(out / "plain-file", article("t", "text"));
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
  }

  // Names that would lead out of the output folder are refused.
  EXPECT_THROW(convergent_export_pdf(out, "..", "x", {article("t", "")}), InvalidValueError);
  EXPECT_THROW(convergent_export_pdf(out, "a/../../b", "x", {article("t", "")}), InvalidValueError);
}

TEST(PdfWriter, MissingFontFailsNamingTheFileAndRecovers) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  fs::path app = application_dir();
  fs::path bare = make_temp_dir("app-without-fonts");
  set_application_dir(bare);
  try {
    export_pdf(out, article("t", "text"));
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("SimSun.ttf"), std::string::npos) << e.what();
  }
  set_application_dir(app);
  EXPECT_EQ(pdf_page_count(export_pdf(out, article("t", "text"))), 1);
}

TEST(PdfWriter, ThreadsExportAtTheSameTime) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  init_pdf_fonts();
  Image png = store_picture(1, test_picture(300, 200));
  Image jpg = store_picture(2, test_picture(500, 700), "jpg");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 3; ++i)
          export_pdf(out, article("doc-" + std::to_string(t) + "-" + std::to_string(i), "中文 text 體", {png, jpg}));
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) {
      std::string name = "doc-" + std::to_string(t) + "-" + std::to_string(i);
      auto lines = pdf_page_lines(out / name / (name + ".pdf"), 1);
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0], name);
      EXPECT_EQ(lines[2], "中文 text 體");
    }
}

}  // namespace
}  // namespace tarnwick
