/*
 * Follows topics from raw JSON to an article and on to Markdown, Word and PDF files, then reads
 * those files back from disk. The two builders give q&a and talk documents one shared creation
 * time, so their exports compete for the same folder name unless the caller passes its own. Some
 * checks compare the fields of a converted article; others export into a temporary folder and
 * inspect it through docx_view, the pdf helpers and the pdftotext and pdfinfo commands. Settings
 * live in the shared config(), so the test that turns comments on also turns them off again.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <algorithm>
#include <fstream>

#include "export/articles.h"
#include "export/markdown_writer.h"
#include "export/output_files.h"
#include "export_fixtures.h"
#include "platform/files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// 2024-03-05 06:22:10 UTC is 2024-03-05 14:22:10 in Beijing.
Json qa_doc(std::int64_t id, const std::string& question_text = "问题") {
  // The id and the text are assigned after parsing, not spliced into the literal, so a question
  // may hold quotes or markup such as <e type="hashtag"> without being escaped for JSON.
  Json doc = Json::parse(R"({"topic_id": 1, "group": {"group_id": 9}, "type": "q&a",
    "question": {"owner": {"name": "小明"}, "text": "", "images": [{"image_id": 101, "type": "png"}]},
    "answer": {"owner": {"name": "老师"}, "text": "回答", "images": [{"image_id": 102, "type": "jpg"}]},
    "create_time": "2024-03-05T06:22:10.000Z"})");
  doc["topic_id"] = id;
  doc["question"]["text"] = question_text;
  return doc;
}

// Carries no images and no group name, so a caller that needs a planet or comments adds them to
// the returned document. The creation time equals that of qa_doc, which makes 2024-03-05_14-22-10
// the title of both.
Json talk_doc(std::int64_t id, const std::string& text) {
  Json doc = Json::parse(R"({"topic_id": 1, "group": {"group_id": 9}, "type": "talk",
    "talk": {"owner": {"name": "星主"}, "text": ""}, "create_time": "2024-03-05T06:22:10.000Z"})");
  doc["topic_id"] = id;
  doc["talk"]["text"] = text;
  return doc;
}

// Lowercase hex digest, the form compared with the one docx_view gives for an embedded picture.
// The conversion goes by length, so zero bytes inside a picture do not cut the input short.
std::string sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(Articles, QaArticle) {
  TempHome home;
  // The hashtag's title is percent-encoded: %23Go%23 must come out as #Go#, while the element's
  // other attributes vanish from the text.
  Json doc = qa_doc(5, R"(看 <e type="hashtag" hid="51" title="%23Go%23" /> 吧)");
  ArticleEntity a = qa_article(Qa(doc));
  EXPECT_EQ(a.title, "2024-03-05_14-22-10");
  EXPECT_EQ(a.author, "小明");
  // The date stops at the minute, whereas the title keeps the seconds and uses no colons, since it
  // also names the folder and the files.
  EXPECT_EQ(a.date, "2024-03-05 14:22");
  EXPECT_EQ(a.text, "\n> 小明 问：\n\n看 #Go# 吧\n\n> 老师 答：\n\n回答\n");
  ASSERT_EQ(a.images.size(), 2u);
  EXPECT_EQ(a.images[0].image_id, 101);  // the question's images, then the answer's
  EXPECT_EQ(a.images[1].image_id, 102);

  // No questioner: "匿名者"; no answer: an empty answerer and answer. The inline-element conversion runs over the
  // whole text, names included.
  doc["question"].erase("owner");
  // The changes to doc add up: from here on there is no answer, and each later check replaces just
  // the question's owner. A Qa is built afresh for each check.
  doc.erase("answer");
  // An empty answerer leaves both spaces around the name, hence the two after the second ">", and
  // an empty answer leaves two line breaks in a row before the final one.
  EXPECT_EQ(qa_article(Qa(doc)).text, "\n> 匿名者 问：\n\n看 #Go# 吧\n\n>  答：\n\n\n");
  EXPECT_EQ(qa_article(Qa(doc)).author, "匿名者");
  doc["question"]["owner"] = {{"name", nullptr}};
  EXPECT_EQ(qa_article(Qa(doc)).author, "匿名者");
  doc["question"]["owner"] = {{"name", R"(<e type="mention" uid="88" title="%40Tom" />)"}};
  // With a start position of 0, rfind tries only the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(qa_article(Qa(doc)).text.rfind("\n> @Tom 问：\n", 0), 0u);
  EXPECT_EQ(qa_template("Q", "q", "A", "a"), "\n> Q 问：\n\nq\n\n> A 答：\n\na\n");
}

TEST(Articles, TalkArticleNeedsTheOwnersName) {
  TempHome home;
  // A web element is reduced to its title: "Docs" stays and the href is dropped.
  ArticleEntity a = talk_article(Talk(talk_doc(7, R"(<e type="web" href="x1" title="Docs" /> 正文)")));
  EXPECT_EQ(a.title, "2024-03-05_14-22-10");
  EXPECT_EQ(a.author, "星主");
  EXPECT_EQ(a.text, "Docs 正文");

  fs::path out = make_temp_dir("out");
  // The copies are taken while missing is still intact, so each document ends up with exactly one
  // defect: no name, a null name, a numeric name or no owner at all.
  Json missing = talk_doc(7, "正文"), null_name = missing, number = missing, no_owner = missing;
  missing["talk"]["owner"].erase("name");
  null_name["talk"]["owner"]["name"] = nullptr;
  number["talk"]["owner"]["name"] = 12;
  no_owner["talk"].erase("owner");
  for (const Json& doc : {missing, null_name, number, no_owner}) {
    try {
      export_talk(out, Talk(doc));
      // Records the failure and carries on, so the remaining documents are still tried. Only a
      // ValidationError is caught; another exception type would end the test.
      ADD_FAILURE() << "no error for " << doc["talk"].dump();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), "talk.owner.name");
    }
  }
  EXPECT_TRUE(files_in(out).empty());  // nothing is written before the article exists
}

TEST(Articles, SingleTopicNaming) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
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

// The steps build on one another in the same folder: talk 1 takes the plain title, talk 2 gets "
// (2)" and q&a 1 gets " (3)". Reordering the exports changes the expected names.
TEST(Articles, TopicsOfTheSameSecondKeepTheirOwnDocuments) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  const std::string title = "2024-03-05_14-22-10";

  ExportPaths first = export_talk(out, Talk(talk_doc(1, "first topic")));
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
  // Talk 1 must find its way back to the unsuffixed folder even though talk 2 was exported last.
  EXPECT_EQ(export_talk(out, Talk(talk_doc(1, "first topic"))).markdown, first.markdown);

  // A q&a with the same id is another topic.
  EXPECT_EQ(export_qa(out, Qa(qa_doc(1))).markdown, out / (title + " (3)") / (title + " (3).md"));

  // A folder without a marker: taken when it holds none of our documents, kept when it does.
  fs::path other = make_temp_dir("out");
  fs::create_directories(other / title);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the export looks at the folder.
  std::ofstream(other / title / "notes.txt") << "mine";
  EXPECT_EQ(export_talk(other, Talk(talk_doc(5, "x"))).markdown, other / title / (title + ".md"));
  EXPECT_EQ(read_text(other / title / "notes.txt"), "mine");
  fs::path legacy = make_temp_dir("out");
  fs::create_directories(legacy / title);
  // One file with the name of an export, here just the PDF, is enough to make the folder count as
  // occupied.
  std::ofstream(legacy / title / (title + ".pdf")) << "an earlier export";
  EXPECT_EQ(export_talk(legacy, Talk(talk_doc(5, "x"))).pdf, legacy / (title + " (2)") / (title + " (2).pdf"));
  EXPECT_EQ(read_text(legacy / title / (title + ".pdf")), "an earlier export");
}

// Bulk exports name their folder after the second they start in; one started in the same second gets its own.
TEST(Articles, BulkFoldersOfTheSameSecondAreNotShared) {
  // The parent does not exist yet, so create_new_folder has to make it along with the new folder.
  fs::path out = make_temp_dir("out") / "not yet there";
  const std::string name = "2024-03-05_14-22-10-批量导出";
  fs::path first = create_new_folder(out, name);
  fs::path second = create_new_folder(out, name);
  EXPECT_EQ(first, out / utf8_path(name));
  EXPECT_EQ(second, out / utf8_path(name + " (2)"));
  // A file of the next name is left alone and skipped.
  std::ofstream(out / utf8_path(name + " (3)")) << "mine";
  // " (2)" is taken by a folder and " (3)" by a plain file, so the next free name is " (4)".
  EXPECT_EQ(create_new_folder(out, name), out / utf8_path(name + " (4)"));
  EXPECT_EQ(read_text(out / utf8_path(name + " (3)")), "mine");
  for (const fs::path& folder : {first, second}) EXPECT_TRUE(fs::is_empty(folder)) << folder;
}

TEST(Articles, MergedExportKeepsNamesAndOrder) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  // The ids run 3, 1, 2 and the times are equal, so sorting by id would break the order expected
  // below.
  std::vector<Talk> talks = {Talk(talk_doc(3, "third")), Talk(talk_doc(1, "first")), Talk(talk_doc(2, "second"))};
  ExportPaths paths = convergent_export_talks(out, "2024-03-05_10-00-00", "话题合集", talks);
  fs::path folder = out / "2024-03-05_10-00-00";
  EXPECT_EQ(paths.markdown, folder / "话题合集.md");
  EXPECT_EQ(paths.docx, folder / "话题合集.docx");
  EXPECT_EQ(paths.pdf, folder / "话题合集.pdf");
  std::string md = read_text(paths.markdown);
  EXPECT_LT(md.find("third"), md.find("first"));
  EXPECT_LT(md.find("first"), md.find("second"));
  EXPECT_EQ(pdf_page_count(paths.pdf), 5);      // a title page, the contents, three articles
  EXPECT_FALSE(fs::exists(folder / "assets"));  // no article has images

  ExportPaths qas = convergent_export_qas(out, "问答 2024-03", "问答合集", {Qa(qa_doc(1)), Qa(qa_doc(2))});
  EXPECT_EQ(qas.docx, out / "问答 2024-03" / "问答合集.docx");
  // Both topics refer to images 101 and 102, so the shared assets folder holds two files, not
  // four.
  EXPECT_EQ(files_in(out / "问答 2024-03" / "assets"), (std::vector<std::string>{"101.png", "102.jpg"}));
}

// Every format says where the topic comes from, the link a link; with "导出评论" on, the comments follow the text
// with their author, time, text and pictures; a comment without an author is left out, not the topic.
TEST(Articles, SourceLineAndCommentsInEveryFormat) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  Json doc = talk_doc(77, "正文");
  doc["group"]["name"] = "读书星球";
  // The first comment's time already has the +0800 offset and stays 15:00. The second has no owner
  // and is dropped; the third has no time, which tests a heading made of the name alone.
  doc["show_comments"] = Json::parse(R"([
    {"owner": {"name": "小红"}, "text": "说得好\n第二行", "create_time": "2024-03-05T15:00:00.000+0800",
     "images": [{"image_id": 301, "type": "jpg"}]},
    {"text": "无名"},
    {"owner": {"name": "小刚"}, "text": "同意"}])");
  // Built from the configured base address and the topic id, so the expectation follows the
  // setting.
  const std::string link = config().topic_url + "/77";

  ArticleEntity plain = talk_article(Talk(doc));
  EXPECT_EQ(plain.planet, "读书星球");
  EXPECT_EQ(plain.link, link);
  EXPECT_TRUE(plain.comments.empty());
  ArticleEntity with = talk_article(Talk(doc), true);
  ASSERT_EQ(with.comments.size(), 2u);
  EXPECT_EQ(with.comments[0].date, "2024-03-05 15:00");
  EXPECT_EQ(comment_line(with.comments[1]), "小刚");

  // export_talk gets no argument for comments; it takes the choice from this setting, unlike
  // talk_article above, where the caller passes it.
  config().setting.export_comments = true;
  ExportPaths paths = export_talk(out, Talk(doc));
  std::string md = read_text(paths.markdown);
  EXPECT_NE(md.find("\n星球：读书星球  原文链接：[" + link + "](" + link + ")\n"), std::string::npos) << md;
  // The heading counts the two comments that are kept, not the three in the document. The
  // comment's line break stays a single one in Markdown.
  EXPECT_NE(md.find("\n## 评论（2）\n\n**小红**  2024-03-05 15:00\n\n说得好\n第二行\n\n![](assets/301.jpg)\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("**小刚**\n\n同意\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("无名"), std::string::npos);
  EXPECT_TRUE(fs::exists(paths.markdown.parent_path() / "assets" / "301.jpg"));

  nlohmann::json view = docx_view(paths.docx);
  std::vector<std::string> texts;
  for (const auto& p : view["paragraphs"]) texts.push_back(p["text"]);
  // The search compares whole paragraphs, so the two lines of the first comment must be separate
  // paragraphs in Word.
  for (const std::string& expected : {std::string("评论（2）"), std::string("小红  2024-03-05 15:00"),
                                      std::string("说得好"), std::string("第二行"), std::string("同意")})
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  ASSERT_EQ(view["hyperlinks"].size(), 1u);
  EXPECT_EQ(view["hyperlinks"][0]["target"], link);
  EXPECT_EQ(view["hyperlinks"][0]["text"], link);
  EXPECT_TRUE(view["hyperlinks"][0]["external"].get<bool>());
  EXPECT_EQ(view["shapes"].size(), 1u);  // the comment's picture

  // The "-" sends the text to standard output. The expected strings have one space where Markdown
  // and Word have two, because pdftotext works out spacing from the positions on the page.
  CommandResult text = run_command("pdftotext", {paths.pdf.string(), "-"});
  for (const std::string& expected : {"星球：读书星球 原文链接：" + link, std::string("评论（2）"),
                                      std::string("小红 2024-03-05 15:00"), std::string("第二行")})
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  // Lists the targets of link annotations, which shows that the address can be clicked and is not
  // merely printed.
  CommandResult urls = run_command("pdfinfo", {"-url", paths.pdf.string()});
  EXPECT_NE(urls.out.find(link), std::string::npos) << urls.out;

  // Off again: no comments in any format.
  config().setting.export_comments = false;
  // The same topic goes back into the same folder, so documents left over from the run with
  // comments would fail these checks.
  paths = export_talk(out, Talk(doc));
  EXPECT_EQ(read_text(paths.markdown).find("评论"), std::string::npos);
  EXPECT_EQ(run_command("pdftotext", {paths.pdf.string(), "-"}).out.find("评论"), std::string::npos);
}

TEST(Articles, ThreeLineTextInEveryFormat) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  // Author and date are empty, so the Word file should hold nothing but the title and the text
  // lines.
  ExportPaths paths = export_all_format(out, article("lines", "alpha\n\ngamma", {}, "", ""));
  EXPECT_NE(read_text(paths.markdown).find("\n\nalpha\n\ngamma\n\n"), std::string::npos);
  std::vector<std::string> texts;
  auto view = docx_view(paths.docx);
  for (const auto& p : view["paragraphs"]) texts.push_back(p["text"]);
  // Compares the entire list: Word gets no paragraph for the empty line, whereas the PDF below
  // does.
  EXPECT_EQ(texts, (std::vector<std::string>{"lines", "alpha", "gamma"}));
  // In the PDF the empty line is a paragraph of its own: two paragraph steps of 18 points.
  auto words = pdf_words(paths.pdf);
  double alpha = 0, gamma = 0;
  for (const auto& w : words) {
    if (w.text == "alpha") alpha = w.y_max;
    if (w.text == "gamma") gamma = w.y_max;
  }
  // From alpha to the empty paragraph is 18 points, and from there to gamma another 18, so 36 in
  // all. The difference is positive because y grows down the page.
  EXPECT_NEAR(gamma - alpha, 36, 0.05);
}

TEST(Articles, MissingImagesGiveTheNotFoundPictureInEveryFormat) {
  TARNWICK_SKIP_WITHOUT_LINUX_CHECKERS();
  TempHome home;
  fs::path out = make_temp_dir("out");
  ExportPaths paths = export_qa(out, Qa(qa_doc(1)));  // neither image is stored
  std::string placeholder = read_text(builtin_image_path("not-found-image.jpg"));
  fs::path folder = paths.markdown.parent_path();
  EXPECT_EQ(read_text(folder / "assets" / "101.png"), placeholder);
  EXPECT_EQ(read_text(folder / "assets" / "102.jpg"), placeholder);
  auto shapes = docx_view(paths.docx)["shapes"];
  ASSERT_EQ(shapes.size(), 2u);
  // Index 1 is the answer's image, since the question's images come first.
  EXPECT_EQ(shapes[1]["sha256"], sha256(placeholder));
  EXPECT_EQ(pdf_image_draws(paths.pdf).size(), 2u);
}

TEST(Articles, WritersRunInOrderAndTheirErrorsReachTheCaller) {
  TempHome home;
  fs::path out = make_temp_dir("out");
  // The bytes are stored, so the image is not missing and the not-found picture does not step in;
  // it fails only when a writer has to decode it.
  Image bad = store_bytes(1, "not a picture", "png");
  EXPECT_THROW(export_all_format(out, article("bad", "x", {bad})), ImageFormatError);
  // Markdown ran first and keeps its files; the Word writer failed, so the PDF writer never ran.
  EXPECT_EQ(files_in(out / "bad"), (std::vector<std::string>{"assets", "bad.md"}));

  // Neither the folder name nor the file name may contain a path. Had "../outside" been followed,
  // the folder would lie beside out, which is where the last check looks.
  EXPECT_THROW(convergent_export_all_format(out, "../outside", "x", {article("t", "x")}), InvalidValueError);
  EXPECT_THROW(convergent_export_all_format(out, "ok", "a/b", {article("t", "x")}), InvalidValueError);
  EXPECT_FALSE(fs::exists(out.parent_path() / "outside"));
}

}  // namespace
}  // namespace tarnwick
