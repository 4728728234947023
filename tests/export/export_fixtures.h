#pragma once

#include <QColor>
#include <QImage>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models.h"
#include "platform/system.h"
#include "testsupport/fixtures.h"

// The documents are read back by Linux programs (poppler's pdftotext and pdfinfo, python-docx); Wine starts those
// detached from a Windows test, with no output to read and no end to wait for, so such a test skips there.
#define TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS()                           \
  if (::tarnwick::this_system() == ::tarnwick::OperatingSystem::Windows) \
  GTEST_SKIP() << "the checker is a Linux program, which Wine starts detached from this test"

namespace tarnwick::testing {

namespace fs = std::filesystem;

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program and waits for it.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args);

// A picture of the given size: a colour gradient with a few shapes, so that decoding errors show.
QImage test_picture(int width, int height, QColor base = QColor(40, 120, 200));
// Saves the picture as the original size of image `id` in the workspace; returns the Image.
Image store_picture(std::int64_t id, const QImage& picture, const std::string& type = "png",
                    const char* format = nullptr);
// Stores raw bytes as the original size of image `id`.
Image store_bytes(std::int64_t id, const std::string& bytes, const std::string& type);
// A JPEG file's bytes with an EXIF APP1 segment carrying this orientation inserted after SOI.
std::string with_exif_orientation(const std::string& jpeg, int orientation);
std::string encode_picture(const QImage& picture, const char* format, int quality = 90);

ArticleEntity article(const std::string& title, const std::string& text, std::vector<Image> images = {},
                      const std::string& author = "作者", const std::string& date = "2024-03-05 14:22");

// pdftotext -bbox: every word with its box, in reading order.
struct PdfWord {
  int page = 0;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string text;
};
std::vector<PdfWord> pdf_words(const fs::path& pdf);
// The lines of pdftotext's plain output for one page (1-based), without the trailing form feed.
std::vector<std::string> pdf_page_lines(const fs::path& pdf, int page);
int pdf_page_count(const fs::path& pdf);
std::string pdfinfo(const fs::path& pdf);

// Every image drawn, read from the page content streams: page, placed box in points from the top-left corner.
struct PdfImageDraw {
  int page = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
std::vector<PdfImageDraw> pdf_image_draws(const fs::path& pdf);

// python-docx's view of a Word document: {"paragraphs": [{"style", "text"}], "shapes": [{"width", "height"}],
// "page_breaks": n, ...}.
nlohmann::json docx_view(const fs::path& docx);

std::vector<std::string> files_in(const fs::path& dir);

}  // namespace tarnwick::testing
