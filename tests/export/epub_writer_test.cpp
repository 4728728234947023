// The EPUB books as Debian's epubcheck reads them, and their contents as unzip lists and prints them.
#include <gtest/gtest.h>

#include <QColor>

#include <algorithm>
#include <regex>
#include <sstream>

#include "export/articles.h"
#include "export/epub_writer.h"
#include "export_fixtures.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// epubcheck's verdict: no error and no warning, or what it said.
void expect_valid(const fs::path& epub) {
  CommandResult check = run_command(TARNWICK_JAVA, {"-jar", TARNWICK_EPUBCHECK_JAR, "--quiet", epub.string()});
  EXPECT_EQ(check.exit_code, 0) << epub << "\n" << check.out << check.err;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
  EXPECT_EQ(check.err.find("WARNING"), std::string::npos) << check.err;
}

std::vector<std::string> entries(const fs::path& epub) {
  CommandResult list = run_command("unzip", {"-Z1", epub.string()});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> names;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::string entry(const fs::path& epub, const std::string& name) {
  return run_command("unzip", {"-p", epub.string(), name}).out;
}

ArticleEntity topic(int i, std::vector<Image> images = {}) {
  ArticleEntity a = article("2024-03-0" + std::to_string(1 + i % 9) + "_10-00-0" + std::to_string(i % 10),
                            "第一段 " + std::to_string(i) + " <b>&\n\n第二段", std::move(images), "作者",
                            "2024-03-0" + std::to_string(1 + i % 9) + " 10:00");
  a.planet = "读书星球";
  a.link = "https://community.invalid/topic/" + std::to_string(i) + "?a=1&b=2";
  return a;
}

// A single topic, a month and a column (with comments and pictures, one of them missing), and a merge split into
// volumes: each book passes epubcheck and holds what a reader needs.
TEST(EpubWriter, BooksPassEpubcheckAndHoldEveryPart) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  Image jpeg = store_picture(1, test_picture(300, 200), "jpg", "JPG");
  Image png = store_picture(2, test_picture(200, 300));
  Image bmp = store_picture(3, test_picture(50, 40), "bmp", "BMP");
  Image missing{404, "", "", "", "jpg"};

  ArticleEntity single = topic(1, {jpeg, missing});
  std::vector<fs::path> one = export_epub(out, single.title, single.title, {single}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], out / single.title / (single.title + ".epub"));
  expect_valid(one[0]);
  auto names = entries(one[0]);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "mimetype");
  EXPECT_EQ(entry(one[0], "mimetype"), "application/epub+zip");
  CommandResult verbose = run_command("unzip", {"-v", one[0].string()});
  EXPECT_NE(verbose.out.find("Stored"), std::string::npos);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("images/") != n.npos; }),
            2);  // the picture and the not-found picture

  std::string text = entry(one[0], "OEBPS/text/a0001.xhtml");
  EXPECT_NE(text.find("<p>第一段 1 &lt;b&gt;&amp;</p>\n<p>第二段</p>"), std::string::npos) << text;
  EXPECT_NE(text.find("<a href=\"https://community.invalid/topic/1?a=1&amp;b=2\">"), std::string::npos) << text;
  std::string opf = entry(one[0], "OEBPS/content.opf");
  EXPECT_NE(opf.find("<dc:language>zh-CN</dc:language>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(opf, std::regex("dcterms:modified\">\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ<")));
  std::smatch id;
  ASSERT_TRUE(std::regex_search(opf, id, std::regex("<dc:identifier id=\"book-id\">([^<]+)<")));
  // The same articles give the same identifier.
  std::vector<fs::path> again = export_epub(out, single.title, single.title, {single}, false);
  std::string opf_again = entry(again[0], "OEBPS/content.opf");
  EXPECT_NE(opf_again.find(id[1].str()), std::string::npos);

  std::vector<ArticleEntity> month;
  for (int i = 0; i < 12; ++i)
    month.push_back(topic(i, i % 4 == 0 ? std::vector<Image>{png, bmp} : std::vector<Image>{}));
  month[3].comments = {{"小红", "2024-03-04 11:00", "评论一\n第二行", {jpeg}}, {"小刚", "", "评论二", {}}};
  for (const char* label : {"2024-03", "读书笔记"}) {
    std::vector<fs::path> book = export_epub(out, label, label, month, true);
    ASSERT_EQ(book.size(), 1u);
    expect_valid(book[0]);
    std::string nav = entry(book[0], "OEBPS/nav.xhtml");
    EXPECT_NE(nav.find(std::string("\">") + label + "</a>\n<ol>"), std::string::npos) << nav;  // label → topics
    EXPECT_NE(nav.find(month[11].title), std::string::npos);
    std::string opf_month = entry(book[0], "OEBPS/content.opf");
    EXPECT_NE(opf_month.find(std::string("<dc:title>读书星球 ") + label + "（2024-03-01 10:00 至 2024-03-09 10:00）"),
              std::string::npos)
        << opf_month;
    std::string commented = entry(book[0], "OEBPS/text/a0004.xhtml");
    EXPECT_NE(
        commented.find("<h2>评论（2）</h2>\n<p class=\"comment-author\">小红  2024-03-04 11:00</p>\n<p>评论一</p>"),
        std::string::npos)
        << commented;
    EXPECT_NE(entry(book[0], "OEBPS/text/cover.xhtml").find("共12个帖子"), std::string::npos);
  }

  // Split: every volume stays within the limit and is a whole book. Photos of some size each, and a limit that
  // holds the parts of a book and two and a half of them: two per volume.
  std::vector<ArticleEntity> photos;
  for (int i = 0; i < 7; ++i)
    photos.push_back(
        topic(i, {store_picture(100 + i, test_picture(1400, 1400, QColor(20 * i, 90, 160)), "jpg", "JPG")}));
  const std::uint64_t photo = fs::file_size(photos[0].images[0].original_file());
  ASSERT_GT(photo, 50u * 1024);
  const std::uint64_t limit = 64 * 1024 + photo * 5 / 2;
  std::vector<fs::path> volumes = export_epub(out, "split", "2024-03", photos, true, limit);
  ASSERT_GT(volumes.size(), 1u);
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    EXPECT_EQ(volumes[v].filename().string(), "2024-03(" + std::to_string(v + 1) + ").epub");
    EXPECT_LE(fs::file_size(volumes[v]), limit) << volumes[v];
    expect_valid(volumes[v]);
  }
  EXPECT_FALSE(fs::exists(out / "split" / "2024-03.epub"));
}

// A stored BMP whose header is garbled (readers are given a BMP as PNG, so it must be decoded) fails the book
// with the picture's error, and nothing that looks like a book stays in the folder: no file of the book's name,
// no temporary file.
TEST(EpubWriter, AGarbledPictureFailsTheBookAndLeavesNothing) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  std::string bmp = encode_picture(test_picture(50, 40), "BMP");
  bmp[28] = 7;  // bits per pixel: no such depth
  Image garbled = store_bytes(9, bmp, "bmp");
  ArticleEntity a = topic(1, {garbled});
  EXPECT_THROW(export_epub(out, "book", "book", {a}, true), ImageFormatError);
  EXPECT_TRUE(files_in(out / "book").empty()) << ::testing::PrintToString(files_in(out / "book"));
}

// With "EPUB" on, the entry points write the book after the PDF, in the same folder; off, they write none.
TEST(EpubWriter, EntryPointsWriteTheBookWhenAsked) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  ExportOptions options;
  ExportPaths paths = convergent_export_all_format(out, "2024-03", "2024-03", {topic(1), topic(2)}, options);
  EXPECT_TRUE(paths.epub.empty());
  EXPECT_FALSE(fs::exists(out / "2024-03" / "2024-03.epub"));
  options.epub = true;
  paths = convergent_export_all_format(out, "2024-03", "2024-03", {topic(1), topic(2)}, options);
  EXPECT_EQ(paths.epub, (std::vector<fs::path>{out / "2024-03" / "2024-03.epub"}));
  EXPECT_GE(fs::last_write_time(paths.epub[0]), fs::last_write_time(paths.pdf));
  expect_valid(paths.epub[0]);
  // A card's export reads the setting too.
  config().setting.export_epub = true;
  EXPECT_TRUE(ExportOptions::from_settings().epub);
  Json doc = Json::parse(R"({"topic_id": 5, "group": {"group_id": 9, "name": "读书星球"}, "type": "talk",
    "talk": {"owner": {"name": "星主"}, "text": "正文"}, "create_time": "2024-03-05T06:22:10.000Z"})");
  ExportPaths card = export_talk(out, Talk(doc));
  ASSERT_EQ(card.epub.size(), 1u);
  EXPECT_EQ(card.epub[0], out / "2024-03-05_14-22-10" / "2024-03-05_14-22-10.epub");
  expect_valid(card.epub[0]);
  config().setting.export_epub = false;
}

}  // namespace
}  // namespace tarnwick
