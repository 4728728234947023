/*
 * Checks what the Markdown and Word writers put on disk for single and merged articles, and what
 * remains after a failed export. Markdown is compared as exact text, with line ends adapted to the
 * system. Word files are read back through docx_view, and embedded pictures are compared by hash
 * with the bytes that were stored. Tests that store pictures set up a TempHome first, before they
 * touch the workspace.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImageWriter>

#include <fstream>

#include "export/docx_writer.h"
#include "export/markdown_writer.h"
#include "export_fixtures.h"
#include "platform/files.h"
#include "platform/system.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// The text with its lines ended the system's way, as the writer ends them (CR LF on Windows).
std::string system_lines(const std::string& text) {
  if (this_system() != OperatingSystem::Windows) return text;
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Has an id and a type but stores no bytes, which sends the exporters to the not-found picture.
Image missing_image(std::int64_t id, const std::string& type) {
  Image image;
  image.image_id = id;
  image.type = type;
  return image;
}

// Gives lower-case hex, the form in which docx_view reports the hash of an embedded picture.
std::string sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// The expected strings fix the blank lines as well as the words. An empty title drops the heading,
// and an empty author leaves the date with a space in front of it. Markup in the text passes
// through unescaped, and blank lines inside it stay.
TEST(MarkdownWriter, TemplateRendersTheArticleAsItIs) {
  struct Case {
    const char* name;
    ArticleEntity article;
    std::string expected;
  } cases[] = {
      {"worked example", article("T", "X", {missing_image(11, "png"), missing_image(12, "png")}, "A", "D"),
       "\n# T\n\n\n作者: A, 发布时间: D\n\n\nX\n\n\n![](assets/11.png)\n\n![](assets/12.png)\n"},
      {"no title or subtitle", article("", "X", {missing_image(11, "png")}, "", ""),
       "\n\n\nX\n\n\n![](assets/11.png)\n"},
      {"no images", article("T", "X", {}, "A", "D"), "\n# T\n\n\n作者: A, 发布时间: D\n\n\nX\n\n"},
      {"empty text", article("T", "", {}, "", "D"), "\n# T\n\n\n 发布时间: D\n\n\n\n\n"},
      {"four lines and markup kept", article("T", "a\n\n   \nb <i>&amp;</i>", {}, "", ""),
       "\n# T\n\n\n\na\n\n   \nb <i>&amp;</i>\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_template(c.article), c.expected) << c.name;
}

TEST(MarkdownWriter, WritesTheFileAndCopiesImages) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string png = encode_picture(test_picture(40, 30), "PNG");
  // Image 11 has stored bytes and 12 has none, so one export covers both the plain copy and the
  // fallback.
  ArticleEntity a = article("T", "X", {store_bytes(11, png, "png"), missing_image(12, "png")}, "A", "D");
  fs::path md = export_markdown(out, a);
  ASSERT_EQ(md, out / "T" / "T.md");
  EXPECT_EQ(read_text(md),
            system_lines("\n# T\n\n\n作者: A, 发布时间: D\n\n\nX\n\n\n![](assets/11.png)\n\n![](assets/12.png)\n"));
  EXPECT_EQ(read_text(out / "T" / "assets" / "11.png"), png);
  // Nothing stored for 12: the not-found picture goes under the image's own name.
  EXPECT_EQ(read_text(out / "T" / "assets" / "12.png"), read_text(builtin_image_path("not-found-image.jpg")));

  // Exporting again replaces the file; other files in the folder stay.
  std::ofstream(out / "T" / "notes.txt") << "mine";
  // The title stays the same, so the second export goes to the same path and has to replace the
  // first text.
  a.text = "Y";
  export_markdown(out, a);
  EXPECT_NE(read_text(md).find(system_lines("\nY\n")), std::string::npos);
  EXPECT_EQ(read_text(out / "T" / "notes.txt"), "mine");
}

// Both articles use picture 7, which must appear once in the shared folder. Image 8 has no stored
// file but still gets one there under its own name.
TEST(MarkdownWriter, MergedDocumentSharesOneAssetsFolder) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image shared = store_picture(7, test_picture(20, 20), "png");
  std::vector<ArticleEntity> list = {article("one", "1", {shared}),
                                     article("two", "2", {shared, missing_image(8, "jpg")})};
  fs::path md = convergent_export_markdown(out, "2024-03", "合集", list);
  ASSERT_EQ(md, out / "2024-03" / utf8_path("合集.md"));
  // The merged file is the two single renderings in list order, with one more line feed after
  // each.
  EXPECT_EQ(read_text(md), system_lines(markdown_template(list[0]) + "\n" + markdown_template(list[1]) + "\n"));
  EXPECT_EQ(files_in(out / "2024-03" / "assets"), (std::vector<std::string>{"7.png", "8.jpg"}));
}

TEST(MarkdownWriter, MissingNotFoundPictureIsAFileNotFoundError) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  // The application folder is a global setting that later tests need for the built-in pictures, so
  // the old value is kept here and put back after the expected error is caught.
  fs::path app = application_dir();
  // The new folder is empty, so the not-found picture is missing as well.
  set_application_dir(make_temp_dir("bare-app"));
  try {
    export_markdown(out, article("T", "X", {missing_image(5, "jpg")}));
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("not-found-image.jpg"), std::string::npos) << e.what();
  }
  set_application_dir(app);
  EXPECT_TRUE(fs::exists(out / "T" / "T.md"));  // the text written before the copy stays
}

TEST(DocxWriter, HeadingsParagraphsAndPictures) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string jpeg = encode_picture(test_picture(800, 600), "JPG");
  std::string png = encode_picture(test_picture(300, 450), "PNG");
  // The text mixes blank lines, a line of spaces, markup, a tab and outer spaces, to show which of
  // these the writer keeps. One picture is wider than tall and the other taller than wide.
  ArticleEntity a = article("标题", "a\n\n   \n  b <i>&amp;</i> \t c  \n\n",
                            {store_bytes(1, jpeg, "jpg"), store_bytes(2, png, "png")}, "A", "D");
  fs::path docx = export_docx(out, a);
  ASSERT_EQ(docx, out / "标题" / "标题.docx");

  auto view = docx_view(docx);
  EXPECT_EQ(view["styles"]["Heading 1"], "0");
  EXPECT_EQ(view["styles"]["Heading 2"], "1");
  std::vector<std::pair<std::string, std::string>> paragraphs;
  for (const auto& p : view["paragraphs"]) paragraphs.emplace_back(p["style"], p["text"]);
  // Blank lines are dropped; every other line keeps its characters, its spaces at both ends included.
  EXPECT_EQ(paragraphs, (std::vector<std::pair<std::string, std::string>>{{"Heading 1", "标题"},
                                                                          {"Heading 2", "作者: A, 发布时间: D"},
                                                                          {"Normal", "a"},
                                                                          {"Normal", "  b <i>&amp;</i> \t c  "},
                                                                          {"Normal", ""},
                                                                          {"Normal", ""},
                                                                          {"Normal", ""},
                                                                          {"Normal", ""}}));
  EXPECT_EQ(view["paragraphs"][4]["pictures"], 1);  // each picture in its own paragraph, then an empty one
  EXPECT_EQ(view["paragraphs"][5]["pictures"], 0);
  EXPECT_EQ(view["paragraphs"][6]["pictures"], 1);

  ASSERT_EQ(view["shapes"].size(), 2u);
  // Word measures pictures in EMU, 914400 to the inch. The width is fixed at 4 inches, or 3657600,
  // and the height follows the picture's shape: 3657600 × 600 / 800 = 2743200.
  EXPECT_EQ(view["shapes"][0]["width"], kDocxPictureWidthEmu);
  EXPECT_EQ(view["shapes"][0]["height"], 2743200);  // 4 in × 600 / 800
  EXPECT_EQ(view["shapes"][1]["width"], kDocxPictureWidthEmu);
  EXPECT_EQ(view["shapes"][1]["height"], 5486400);  // 4 in × 450 / 300
  // Stored as they are, without recompression.
  EXPECT_EQ(view["shapes"][0]["sha256"], sha256(jpeg));
  EXPECT_EQ(view["shapes"][1]["sha256"], sha256(png));
  // The drawing ids run on through the document, so two pictures never share one.
  EXPECT_EQ(view["docpr_ids"], (nlohmann::json{"1", "2"}));
}

TEST(DocxWriter, MergedDocumentHasNoSeparatorBetweenArticles) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image picture = store_picture(3, test_picture(100, 50));
  std::vector<ArticleEntity> list = {article("one", "first text", {picture}), article("two", "second", {picture})};
  fs::path docx = convergent_export_docx(out, "merged", "merged", list);
  ASSERT_EQ(docx, out / "merged" / "merged.docx");
  auto view = docx_view(docx);
  std::vector<std::string> styles;
  for (const auto& p : view["paragraphs"]) styles.push_back(p["style"]);
  // An article gives five paragraphs: title, subtitle, text, picture and the empty one after it.
  // The second title follows directly on the first article's last paragraph.
  EXPECT_EQ(styles, (std::vector<std::string>{"Heading 1", "Heading 2", "Normal", "Normal", "Normal", "Heading 1",
                                              "Heading 2", "Normal", "Normal", "Normal"}));
  EXPECT_EQ(view["page_breaks"], 0);
  EXPECT_EQ(view["docpr_ids"], (nlohmann::json{"1", "2"}));  // unique, one part for the shared file
  // The picture is drawn twice but its bytes are stored once.
  EXPECT_EQ(view["media"].size(), 1u);
}

TEST(DocxWriter, MissingImagesEmbedTheNotFoundPicture) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  auto view = docx_view(export_docx(out, article("t", "x", {missing_image(9, "png")})));
  ASSERT_EQ(view["shapes"].size(), 1u);
  EXPECT_EQ(view["shapes"][0]["sha256"], sha256(read_text(builtin_image_path("not-found-image.jpg"))));
  EXPECT_EQ(view["media"][0], "/word/media/image1.jpeg");  // named after what it is, not the image's type
}

// Looks at errors and at what is left in the folders, without reading a document back, so it runs
// without the Linux checkers.
TEST(DocxWriter, BadPicturesNameTheFileAndLeaveNoDocument) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  // The type says JPEG but the bytes are plain text, so the name alone must not be enough to get a
  // file embedded.
  std::vector<Image> bad = {store_bytes(1, "plain text", "jpg")};
  // Qt writes WebP only where its plugin is installed; elsewhere this case is left out.
  if (QImageWriter::supportedImageFormats().contains("webp"))
    bad.push_back(store_picture(2, test_picture(30, 30), "webp", "WEBP"));
  for (const Image& image : bad) {
    try {
      export_docx(out, article("bad", "x", {image}));
      ADD_FAILURE() << "no error for " << image.original_file();
    } catch (const ImageFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(image.original_file().string()), std::string::npos) << e.what();
    }
    // Not even the article's folder may exist after the error.
    EXPECT_FALSE(fs::exists(out / "bad"));
  }

  // A document that cannot take its name leaves no temporary file behind.
  fs::create_directories(out / "blocked" / "blocked.docx");
  EXPECT_THROW(export_docx(out, article("blocked", "x")), fs::filesystem_error);
  EXPECT_EQ(files_in(out / "blocked"), std::vector<std::string>{"blocked.docx"});
  // A folder that cannot be made: the file system's error with the path.
  std::ofstream(out / "plain-file") << "x";
  try {
    export_docx(out / "plain-file", article("t", "x"));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarnwick
