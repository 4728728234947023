/*
 * Builds the inputs for the export tests and reads the exported documents back through external
 * programs. Pictures are drawn in memory, encoded to bytes and saved at the path that an Image
 * gives for its original, so a test can name them by id. The PDF and Word readers go through
 * run_command, throw with the program's error text when the exit code is not zero, and turn its
 * standard output into structs, lines or JSON.
 */
#include "export_fixtures.h"

#include <QBuffer>
#include <QPainter>
#include <QProcess>
#include <QXmlStreamReader>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/storage.h"

namespace tarnwick::testing {

CommandResult run_command(const std::string& program, const std::vector<std::string>& args) {
  QProcess process;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  process.start(QString::fromStdString(program), list);
  CommandResult result;
  // A program that cannot start ends up here as well as one still running after 120 seconds.
  // exit_code keeps its default of -1, so callers that test for non-zero see a failure.
  if (!process.waitForFinished(120000)) {
    result.err = "did not finish: " + program;
    return result;
  }
  // After a crash exitCode() has no meaning, so -1 stands in for it.
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  return result;
}

QImage test_picture(int width, int height, QColor base) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // The sums wrap at 256 instead of stopping there: with width 4 and a base red of 200, x = 1
    // gives 200 + 63 = 263, stored as 7.
    for (int x = 0; x < width; ++x)
      line[x] = qRgb((base.red() + x * 255 / std::max(1, width)) % 256,
                     (base.green() + y * 255 / std::max(1, height)) % 256, base.blue());
  }
  QPainter painter(&image);
  // The lower limit of 1 keeps both shapes visible in tiny pictures. At 20 by 20 the black one is
  // 2 by 2 pixels at (5, 5) and the white one 3 by 2 at (10, 10).
  painter.fillRect(width / 4, height / 4, std::max(1, width / 8), std::max(1, height / 8), Qt::black);
  painter.fillRect(width / 2, height / 2, std::max(1, width / 6), std::max(1, height / 10), Qt::white);
  return image;
}

std::string encode_picture(const QImage& picture, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, format, quality)) throw std::runtime_error(std::string("cannot encode ") + format);
  return bytes.toStdString();
}

Image store_bytes(std::int64_t id, const std::string& bytes, const std::string& type) {
  Image image;
  image.image_id = id;
  image.type = type;
  // The id and type are set before original_file() is asked for the path.
  BaseStorage().save_file(bytes, image.original_file());
  return image;
}

Image store_picture(std::int64_t id, const QImage& picture, const std::string& type, const char* format) {
  // Without a format, a type other than "jpg" is encoded as PNG, so a type such as "webp" needs
  // its format passed too.
  if (!format) format = type == "jpg" ? "JPG" : "PNG";
  return store_bytes(id, encode_picture(picture, format), type);
}

std::string with_exif_orientation(const std::string& jpeg, int orientation) {
  // APP1 "Exif", big-endian TIFF header, IFD0 with one entry: Orientation (0x0112), SHORT, 1 value.
  std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) + std::string("\x01\x12\0\x03", 4) +
                     std::string("\0\0\0\x01", 4) + std::string(1, '\0') + std::string(1, char(orientation)) +
                     std::string("\0\0", 2) + std::string("\0\0\0\0", 4);
  // The pieces are built with explicit lengths because a plain C string would end at the first
  // zero byte.
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 bytes of payload
  // give 34, written as 00 22.
  std::size_t length = payload.size() + 2;
  std::string segment = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

ArticleEntity article(const std::string& title, const std::string& text, std::vector<Image> images,
                      const std::string& author, const std::string& date) {
  ArticleEntity entity;
  entity.title = title;
  entity.author = author;
  entity.date = date;
  entity.text = text;
  entity.images = std::move(images);
  return entity;
}

std::vector<PdfWord> pdf_words(const fs::path& pdf) {
  CommandResult r = run_command("pdftotext", {"-bbox", pdf.string(), "-"});
  if (r.exit_code != 0) throw std::runtime_error("pdftotext failed: " + r.err);
  std::vector<PdfWord> words;
  QXmlStreamReader xml(QByteArray::fromStdString(r.out));
  int page = 0;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("page")) ++page;
    if (xml.name() != QLatin1String("word")) continue;
    PdfWord w;
    w.page = page;
    // Attributes must be taken before readElementText(), which moves the reader on to the closing
    // tag.
    auto attrs = xml.attributes();
    w.x_min = attrs.value("xMin").toDouble();
    w.y_min = attrs.value("yMin").toDouble();
    w.x_max = attrs.value("xMax").toDouble();
    w.y_max = attrs.value("yMax").toDouble();
    w.text = xml.readElementText().toStdString();
    words.push_back(w);
  }
  return words;
}

std::vector<std::string> pdf_page_lines(const fs::path& pdf, int page) {
  CommandResult r =
      run_command("pdftotext", {"-layout", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"});
  if (r.exit_code != 0) throw std::runtime_error("pdftotext failed: " + r.err);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // pdftotext ends a page with a form feed, which would otherwise count as a line with text.
    line.erase(std::remove(line.begin(), line.end(), '\f'), line.end());
    auto end = line.find_last_not_of(' ');
    line = end == std::string::npos ? "" : line.substr(0, end + 1);
    auto start = line.find_first_not_of(' ');
    // Blank lines are dropped and the indent is cut, so an index into the result counts lines with
    // text.
    if (start != std::string::npos) lines.push_back(line.substr(start));
  }
  return lines;
}

std::string pdfinfo(const fs::path& pdf) {
  CommandResult r = run_command("pdfinfo", {pdf.string()});
  if (r.exit_code != 0) throw std::runtime_error("pdfinfo failed: " + r.err);
  return r.out;
}

int pdf_page_count(const fs::path& pdf) {
  std::string info = pdfinfo(pdf);
  auto at = info.find("Pages:");
  if (at == std::string::npos) throw std::runtime_error("no page count");
  // stoi skips the padding after the label and stops at the line end.
  return std::stoi(info.substr(at + 6));
}

std::vector<PdfImageDraw> pdf_image_draws(const fs::path& pdf) {
  CommandResult r =
      run_command(TARNWICK_PYTHON, {std::string(TARNWICK_EXPORT_TEST_DIR) + "/pdf_image_draws.py", pdf.string()});
  if (r.exit_code != 0) throw std::runtime_error("pdf_image_draws.py failed: " + r.err);
  std::vector<PdfImageDraw> draws;
  for (const auto& item : nlohmann::json::parse(r.out))
    draws.push_back({item["page"].get<int>(), item["x"].get<double>(), item["y"].get<double>(),
                     item["width"].get<double>(), item["height"].get<double>()});
  return draws;
}

nlohmann::json docx_view(const fs::path& docx) {
  CommandResult r =
      run_command(TARNWICK_PYTHON, {std::string(TARNWICK_EXPORT_TEST_DIR) + "/docx_view.py", docx.string()});
  if (r.exit_code != 0) throw std::runtime_error("docx_view.py failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwick::testing
