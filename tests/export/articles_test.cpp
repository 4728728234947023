/*
 * Builds topic documents by hand, turns them into articles, exports these as Markdown, Word and
 * PDF into temporary folders, and reads the results back. The JSON from qa_doc or talk_doc is
 * wrapped in Qa or Talk, then goes to an article function or straight to an export call, whose
 * returned paths lead to the files to check. Both helpers use one fixed creation time, so
 * different topics exported to the same place compete for one folder name; the naming tests depend
 * on that. Tests that build or export articles hold a TempHome for their whole length.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <fstream>

#include "export/articles.h"
#include "export/markdown_writer.h"
#include "export/output_files.h"
#include "export_fixtures.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// 2024-03-05 06:22:10 UTC is 2024-03-05 14:22:10 in Beijing.
Json qa_doc(std::int64_t id, const std::string& question_text = "问题") {
  // The question and the answer have one image each, with different ids and types, so tests can
  // check both the order of images and the names of their files.
  Json doc = Json::parse(R"({"topic_id": 1, "group": {"group_id": 9}, "type": "q&a",
    "question": {"owner": {"name": "小明"}, "text": "", "images": [{"image_id": 101, "type": "png"}]},
    "answer": {"owner": {"name": "老师"}, "text": "回答", "images": [{"image_id": 102, "type": "jpg"}]},
    "create_time": "2024-03-05T06:22:10.000Z"})");
  doc["topic_id"] = id;
  // Set after parsing, so the text needs no JSON escaping; one test passes an inline element with
  // quoted attributes.
  doc["question"]["text"] = question_text;
  return doc;
}

// Has no images, so exports of talks alone need no assets folder.
Json talk_doc(std::int64_t id, const std::string& text) {
  Json doc = Json::parse(R"({"topic_id": 1, "group": {"group_id": 9}, "type": "talk",
    "talk": {"owner": {"name": "星主"}, "text": ""}, "create_time": "2024-03-05T06:22:10.000Z"})");
  doc["topic_id"] = id;
  doc["talk"]["text"] = text;
  return doc;
}

// Gives lowercase hex, the form in which the digests of the Word file's pictures are compared.
std::string sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(Articles, QaArticle) {
  TempHome home;
  Json doc = qa_doc(5, R"(看 <e type="hashtag" hid="51" title="%23Go%23" /> 吧)");
  ArticleEntity a = qa_article(Qa(doc));
  // The title carries the seconds and has dashes in the time, since it also names folders and
  // files; the date shown stops at the minute. Both are in Beijing time: 06:22 plus eight hours is
  // 14:22.
  EXPECT_EQ(a.title, "2024-03-05_14-22-10");
  EXPECT_EQ(a.author, "小明");
  EXPECT_EQ(a.date, "2024-03-05 14:22");
  EXPECT_EQ(a.text, "\n> 小明 问：\n\n看 #Go# 吧\n\n> 老师 答：\n\n回答\n");
  ASSERT_EQ(a.images.size(), 2u);
  EXPECT_EQ(a.images[0].image_id, 101);  // the question's images, then the answer's
  EXPECT_EQ(a.images[1].image_id, 102);

  // No questioner: "匿名者"; no answer: an empty answerer and answer. The inline-element conversion runs over the
  // whole text, names included.
  doc["question"].erase("owner");
  doc.erase("answer");
  // The template stays whole around empty values: two spaces remain where the answerer's name
  // would stand, and three line feeds follow the heading, two before the empty answer and one
  // after it.
  EXPECT_EQ(qa_article(Qa(doc)).text, "\n> 匿名者 问：\n\n看 #Go# 吧\n\n>  答：\n\n\n");
  EXPECT_EQ(qa_article(Qa(doc)).author, "匿名者");
  doc["question"]["owner"] = {{"name", nullptr}};
  EXPECT_EQ(qa_article(Qa(doc)).author, "匿名者");
  doc["question"]["owner"] = {{"name", R"(<e type="mention" uid="88" title="%40Tom" />)"}};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // percent-coded title becomes "@Tom".
  EXPECT_EQ(qa_article(Qa(doc)).text.rfind("\n> @Tom 问：\n", 0), 0u);
  EXPECT_EQ(qa_template("Q", "q", "A", "a"), "\n> Q 问：\n\nq\n\n> A 答：\n\na\n");
}

TEST(Articles, TalkArticleNeedsTheOwnersName) {
  TempHome home;
  ArticleEntity a = talk_article(Talk(talk_doc(7, R"(<e type="web" href="x1" title="Docs" /> 正文)")));
  EXPECT_EQ(a.title, "2024-03-05_14-22-10");
  EXPECT_EQ(a.author, "星主");
  EXPECT_EQ(a.text, "Docs 正文");

  fs::path out = make_temp_dir("out");
  // The three copies are made from the complete document within this declaration, before any owner
  // is altered, so each case below differs from it in one respect only.
  Json missing = talk_doc(7, "正文"), null_name = missing, number = missing, no_owner = missing;
  missing["talk"]["owner"].erase("name");
  null_name["talk"]["owner"]["name"] = nullptr;
  number["talk"]["owner"]["name"] = 12;
  no_owner["talk"].erase("owner");
  for (const Json& doc : {missing, null_name, number, no_owner}) {
    try {
      export_talk(out, Talk(doc));
      // Reached only when the export did not throw. An exception of another type is not caught
      // here and fails the test too.
      ADD_FAILURE() << "no error for " << doc["talk"].dump();
    } catch (const ValidationError& e) {
      // The four defects give the same field path, even when the whole owner is absent. A q&a
      // without a questioner's name gets a substitute instead.
      EXPECT_EQ(e.field(), "talk.owner.name");
    }
  }
  EXPECT_TRUE(files_in(out).empty());  // nothing is written before the article exists
}

TEST(Articles, SingleTopicNaming) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  ExportPaths paths = export_talk(out, Talk(talk_doc(1, "正文")));
  fs::path folder = out / "2024-03-05_14-22-10";
  EXPECT_EQ(paths.markdown, folder / "2024-03-05_14-22-10.md");
  EXPECT_EQ(paths.docx, folder / "2024-03-05_14-22-10.docx");
  EXPECT_EQ(paths.pdf, folder / "2024-03-05_14-22-10.pdf");
  for (const fs::path& p : {paths.markdown, paths.docx, paths.pdf}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(pdf_page_lines(paths.pdf, 1).front(), "2024-03-05_14-22-10");
}

TEST(Articles, TopicsOfTheSameSecondKeepTheirOwnDocuments) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  const std::string title = "2024-03-05_14-22-10";

  ExportPaths first = export_talk(out, Talk(talk_doc(1, "first topic")));
  // The same second gives the same title, so the second topic moves to a folder with a suffix, and
  // its files take the suffix too.
  ExportPaths second = export_talk(out, Talk(talk_doc(2, "second topic")));
  EXPECT_EQ(first.markdown, out / title / (title + ".md"));
  EXPECT_EQ(second.markdown, out / (title + " (2)") / (title + " (2).md"));
  EXPECT_EQ(second.pdf, out / (title + " (2)") / (title + " (2).pdf"));
  EXPECT_NE(read_text(first.markdown).find("first topic"), std::string::npos);
  EXPECT_NE(read_text(second.markdown).find("second topic"), std::string::npos);
  // The document shows the topic's time, not the folder's suffix.
  EXPECT_EQ(pdf_page_lines(second.pdf, 1).front(), title);

  // The same topic again replaces its own documents, wherever they are.
  ExportPaths again = export_talk(out, Talk(talk_doc(2, "second topic, edited")));
  EXPECT_EQ(again.markdown, second.markdown);
  EXPECT_NE(read_text(again.markdown).find("edited"), std::string::npos);
  // Topic 1 finds its way back to the plain folder although a later one exists, so the choice
  // follows the topic and not the newest folder.
  EXPECT_EQ(export_talk(out, Talk(talk_doc(1, "first topic"))).markdown, first.markdown);

  // A q&a with the same id is another topic.
  EXPECT_EQ(export_qa(out, Qa(qa_doc(1))).markdown, out / (title + " (3)") / (title + " (3).md"));

  // A folder without a marker: taken when it holds none of our documents, kept when it does.
  fs::path other = make_temp_dir("out");
  fs::create_directories(other / title);
  std::ofstream(other / title / "notes.txt") << "mine";
  EXPECT_EQ(export_talk(other, Talk(talk_doc(5, "x"))).markdown, other / title / (title + ".md"));
  EXPECT_EQ(read_text(other / title / "notes.txt"), "mine");
  fs::path legacy = make_temp_dir("out");
  fs::create_directories(legacy / title);
  // One PDF with the expected name is enough to make the folder count as holding an export,
  // whereas notes.txt above did not.
  std::ofstream(legacy / title / (title + ".pdf")) << "an earlier export";
  EXPECT_EQ(export_talk(legacy, Talk(talk_doc(5, "x"))).pdf, legacy / (title + " (2)") / (title + " (2).pdf"));
  EXPECT_EQ(read_text(legacy / title / (title + ".pdf")), "an earlier export");
}

// Bulk exports name their folder after the second they start in; one started in the same second gets its own.
TEST(Articles, BulkFoldersOfTheSameSecondAreNotShared) {
  // The parent does not exist yet, so the first call has to create it along with the new folder.
  fs::path out = make_temp_dir("out") / "not yet there";
  const std::string name = "2024-03-05_14-22-10-批量导出";
  fs::path first = create_new_folder(out, name);
  fs::path second = create_new_folder(out, name);
  EXPECT_EQ(first, out / name);
  EXPECT_EQ(second, out / (name + " (2)"));
  // A file of the next name is left alone and skipped.
  std::ofstream(out / (name + " (3)")) << "mine";
  EXPECT_EQ(create_new_folder(out, name), out / (name + " (4)"));
  EXPECT_EQ(read_text(out / (name + " (3)")), "mine");
  for (const fs::path& folder : {first, second}) EXPECT_TRUE(fs::is_empty(folder)) << folder;
}

TEST(Articles, MergedExportKeepsNamesAndOrder) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  // The ids are deliberately out of order and the creation times equal; the merged document has to
  // follow the order of this vector.
  std::vector<Talk> talks = {Talk(talk_doc(3, "third")), Talk(talk_doc(1, "first")), Talk(talk_doc(2, "second"))};
  ExportPaths paths = convergent_export_talks(out, "2024-03-05_10-00-00", "话题合集", talks);
  fs::path folder = out / "2024-03-05_10-00-00";
  EXPECT_EQ(paths.markdown, folder / "话题合集.md");
  EXPECT_EQ(paths.docx, folder / "话题合集.docx");
  EXPECT_EQ(paths.pdf, folder / "话题合集.pdf");
  std::string md = read_text(paths.markdown);
  EXPECT_LT(md.find("third"), md.find("first"));
  EXPECT_LT(md.find("first"), md.find("second"));
  // Three short talks fill three pages, so each topic starts on a new one.
  EXPECT_EQ(pdf_page_count(paths.pdf), 3);
  EXPECT_FALSE(fs::exists(folder / "assets"));  // no article has images

  ExportPaths qas = convergent_export_qas(out, "问答 2024-03", "问答合集", {Qa(qa_doc(1)), Qa(qa_doc(2))});
  EXPECT_EQ(qas.docx, out / "问答 2024-03" / "问答合集.docx");
  // Both topics refer to images 101 and 102, and the shared assets folder holds one file for each
  // id.
  EXPECT_EQ(files_in(out / "问答 2024-03" / "assets"), (std::vector<std::string>{"101.png", "102.jpg"}));
}

TEST(Articles, ThreeLineTextInEveryFormat) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  ExportPaths paths = export_all_format(out, article("lines", "alpha\n\ngamma", {}, "", ""));
  EXPECT_NE(read_text(paths.markdown).find("\n\nalpha\n\ngamma\n\n"), std::string::npos);
  std::vector<std::string> texts;
  auto view = docx_view(paths.docx);
  for (const auto& p : view["paragraphs"]) texts.push_back(p["text"]);
  // The Word file drops the empty line, leaving the title and two paragraphs.
  EXPECT_EQ(texts, (std::vector<std::string>{"lines", "alpha", "gamma"}));
  // In the PDF the empty line is a paragraph of its own: two paragraph steps of 18 points.
  auto words = pdf_words(paths.pdf);
  double alpha = 0, gamma = 0;
  for (const auto& w : words) {
    if (w.text == "alpha") alpha = w.y_max;
    if (w.text == "gamma") gamma = w.y_max;
  }
  EXPECT_NEAR(gamma - alpha, 36, 0.05);
}

TEST(Articles, MissingImagesGiveTheNotFoundPictureInEveryFormat) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  ExportPaths paths = export_qa(out, Qa(qa_doc(1)));  // neither image is stored
  std::string placeholder = read_text(builtin_image_path("not-found-image.jpg"));
  fs::path folder = paths.markdown.parent_path();
  EXPECT_EQ(read_text(folder / "assets" / "101.png"), placeholder);
  EXPECT_EQ(read_text(folder / "assets" / "102.jpg"), placeholder);
  auto shapes = docx_view(paths.docx)["shapes"];
  ASSERT_EQ(shapes.size(), 2u);
  // Equal digests show that the picture is embedded byte for byte, not encoded again.
  EXPECT_EQ(shapes[1]["sha256"], sha256(placeholder));
  EXPECT_EQ(pdf_image_draws(paths.pdf).size(), 2u);
}

TEST(Articles, WritersRunInOrderAndTheirErrorsReachTheCaller) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  // This image is stored but its bytes are no picture. That is an error, unlike a missing image,
  // which is replaced.
  Image bad = store_bytes(1, "not a picture", "png");
  EXPECT_THROW(export_all_format(out, article("bad", "x", {bad})), ImageFormatError);
  // Markdown ran first and keeps its files; the Word writer failed, so the PDF writer never ran.
  EXPECT_EQ(files_in(out / "bad"), (std::vector<std::string>{"assets", "bad.md"}));

  // Folder and file names must not contain a path: the first call has a bad folder name, the
  // second a bad file name. The last check looks where "../outside" would have led, to show that
  // nothing was created before the refusal.
  EXPECT_THROW(convergent_export_all_format(out, "../outside", "x", {article("t", "x")}), InvalidValueError);
  EXPECT_THROW(convergent_export_all_format(out, "ok", "a/b", {article("t", "x")}), InvalidValueError);
  EXPECT_FALSE(fs::exists(out.parent_path() / "outside"));
}

}  // namespace
}  // namespace tarnwick
