/*
 * Turns stored topics into articles and hands each export to the Markdown, Word, PDF and, when
 * chosen, EPUB writers. An entry point takes one snapshot of the options, converts its topics and
 * then calls one of the two export_all functions, which run the writers in a fixed order. A single
 * topic also claims a folder between conversion and writing, because the claim decides the name
 * its documents get. Conversion comes first, so a topic that cannot be converted leaves no folder
 * behind. Two mutexes guard what threads share: one the export settings, the other the claiming of
 * folders.
 */
#include "export/articles.h"

#include <mutex>

#include "export/docx_writer.h"
#include "export/epub_writer.h"
#include "export/markdown_writer.h"
#include "export/output_files.h"
#include "export/pdf_writer.h"
#include "platform/files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The key is compared as a whole with the text in a folder's marker. If its form changed, folders
// exported earlier would no longer be recognised and the same topic would land in "title (2)". The
// type is part of it, so a talk and a q&a with the same number stay apart.
std::string topic_key(const std::string& type, std::int64_t topic_id) {
  return type + " " + std::to_string(topic_id);
}

// A single topic's documents carry the folder's own name, so just those names are looked for;
// other files in the folder do not make it count as occupied.
bool holds_documents(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const char* extension : {".md", ".docx", ".pdf", ".epub"})
    if (fs::exists(folder / utf8_path(name + extension), ec)) return true;
  return false;
}

// Line ends are stripped because claim_topic_folder writes the key with a newline after it, while
// the comparison uses the bare key.
std::string marker_of(const fs::path& marker) {
  std::string text = read_file_bytes(marker);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Gives an empty text when the group has no name or one that is not text; source_line then drops
// the label as well.
std::string planet_of(const TopicView& topic) {
  const Json* name = find_path(topic.group, "name");
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

// With no topic_url configured there is no link; otherwise topic 42 becomes the configured base
// followed by "/42".
std::string topic_page(const TopicView& topic) {
  return config().topic_url.empty() ? std::string() : config().topic_url + "/" + std::to_string(topic.topic_id);
}

// The topic's comments as the community showed them; one that has no author or text is left out.
std::vector<ArticleComment> comments_of(const TopicView& topic) {
  std::vector<ArticleComment> out;
  if (!topic.show_comments.is_array()) return out;
  for (const Json& object : topic.show_comments) {
    // The try stands inside the loop, so an unreadable comment costs just itself. Errors other
    // than ValidationError still end the export.
    try {
      Comment comment = Comment::from_json(object);
      ArticleComment printed{comment.owner, {}, format_topic_text(comment.text), std::move(comment.images)};
      // The time is optional and read from the raw object: when it is missing or cannot be parsed,
      // the date stays empty and the comment is still printed.
      if (const Json* time = find_path(object, "create_time"); time && time->is_string())
        if (auto moment = parse_iso8601(time->get<std::string>())) printed.date = format_datetime(*moment);
      out.push_back(std::move(printed));
    } catch (const ValidationError& error) {
      log_exception(get_logger("export"), spdlog::level::warn,
                    "评论无法导出 (topic " + std::to_string(topic.topic_id) + ")", error);
    }
  }
  return out;
}

void add_source(ArticleEntity& article, const TopicView& topic, bool with_comments) {
  article.planet = planet_of(topic);
  article.link = topic_page(topic);
  if (with_comments) article.comments = comments_of(topic);
}

// A function-local static is built once, on first use, even when two threads arrive together.
std::mutex& export_options_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

ExportOptions ExportOptions::from_settings() {
  std::lock_guard lock(export_options_mutex());
  const Setting& setting = config().setting;
  // The values are given by position and must follow the field order of ExportOptions: comments,
  // epub, paper. Any paper size other than "a4" reads as Letter.
  return {setting.export_comments, setting.export_epub, setting.paper_size == "a4" ? PaperSize::A4 : PaperSize::Letter};
}

// Changes the configuration in memory; nothing here writes it to disk.
void ExportOptions::store_in_settings() const {
  std::lock_guard lock(export_options_mutex());
  Setting& setting = config().setting;
  setting.export_comments = comments;
  setting.export_epub = epub;
  setting.paper_size = paper == PaperSize::A4 ? "a4" : "letter";
}

std::string source_line(const ArticleEntity& article) {
  std::string line;
  if (!article.planet.empty()) line = kPlanetLabel + article.planet;
  // The label is made a std::string first, since two character pointers cannot be added. The gap
  // appears just when a planet precedes it: with an empty planet the line starts at the link's
  // label.
  if (!article.link.empty()) line += (line.empty() ? "" : "  ") + std::string(kLinkLabel) + article.link;
  return line;
}

std::string comments_heading(std::size_t count) {
  return "评论（" + std::to_string(count) + "）";
}

// The Word writer builds the same line itself, as two runs, to set the author in bold; a change of
// the spacing here has to be made there too.
std::string comment_line(const ArticleComment& comment) {
  return comment.date.empty() ? comment.author : comment.author + "  " + comment.date;
}

std::string qa_template(const std::string& questioner, const std::string& question, const std::string& answerer,
                        const std::string& answer) {
  return "\n> " + questioner + " 问：\n\n" + question + "\n\n> " + answerer + " 答：\n\n" + answer + "\n";
}

ArticleEntity qa_article(const Qa& qa, bool with_comments) {
  std::string questioner = text_at(qa.question, "owner.name");
  if (questioner.empty()) questioner = "匿名者";
  std::string text = qa_template(questioner, text_at(qa.question, "text"), text_at(qa.answer, "owner.name"),
                                 text_at(qa.answer, "text"));
  ArticleEntity article;
  // The title is the creation time, so topics created in the same second share it;
  // claim_topic_folder is what keeps their folders apart.
  article.title = format_datetime_2(qa.create_time);
  article.author = questioner;
  article.date = qa.ctime_cst();
  article.text = format_topic_text(text);
  article.images = qa.images();
  add_source(article, qa, with_comments);
  return article;
}

ArticleEntity talk_article(const Talk& talk, bool with_comments) {
  const Json* owner = find_path(talk.talk, "owner.name");
  // The owner is checked before anything is filled in. In a combined export one such talk stops
  // the whole run before a document is written, as all articles are built first.
  if (!owner || owner->is_null()) throw ValidationError("talk.owner.name", "field required");
  if (!owner->is_string()) throw ValidationError("talk.owner.name", "value is not a valid text");
  ArticleEntity article;
  article.title = format_datetime_2(talk.create_time);
  article.author = owner->get<std::string>();
  article.date = talk.ctime_cst();
  article.text = format_topic_text(text_at(talk.talk, "text"));
  article.images = talk.images();
  add_source(article, talk, with_comments);
  return article;
}

std::string claim_topic_folder(const fs::path& output_dir, const std::string& title, const std::string& key) {
  // One claim at a time: a card export on the window thread may race a bulk export on a worker.
  static std::mutex mutex;
  // Held until the marker is written, so two topics with the same title cannot both find the
  // folder free. It covers the threads of this process.
  std::lock_guard lock(mutex);
  check_export_name(title);
  // Tries "T", "T (2)", "T (3)" and so on. If "T" is marked "talk 1", then "talk 2" gets "T (2)",
  // and a later export of "talk 2" passes "T" again and stops at its own marker in "T (2)".
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? title : title + " (" + std::to_string(n) + ")";
    fs::path folder = output_dir / utf8_path(name);
    fs::path marker = folder / kTopicMarkerName;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder);
    } else if (!fs::is_directory(folder, ec)) {
      // A plain file already has this name, so no folder can be made there.
      continue;
    } else if (fs::exists(marker, ec)) {
      if (marker_of(marker) == key) return name;
      continue;
    } else if (holds_documents(folder, name)) {
      continue;  // documents of a topic we cannot identify: keep them
    }
    // Reached for a new folder and for an existing one with neither marker nor documents. The
    // marker goes in before the documents, so a repeated export after a failure finds the same
    // folder.
    write_file_atomically(marker, key + "\n");
    return name;
  }
}

ExportPaths export_qa(const fs::path& output_dir, const Qa& qa) {
  ExportOptions options = ExportOptions::from_settings();
  ArticleEntity article = qa_article(qa, options.comments);
  std::string name = claim_topic_folder(output_dir, article.title, topic_key("q&a", qa.topic_id));
  return export_all_format_as(output_dir, name, article, options);
}

ExportPaths export_talk(const fs::path& output_dir, const Talk& talk) {
  ExportOptions options = ExportOptions::from_settings();
  ArticleEntity article = talk_article(talk, options.comments);
  std::string name = claim_topic_folder(output_dir, article.title, topic_key("talk", talk.topic_id));
  return export_all_format_as(output_dir, name, article, options);
}

// No folder is claimed here: the caller's folder and file names are used as they are.
ExportPaths convergent_export_qas(const fs::path& output_dir, const std::string& folder_name,
                                  const std::string& file_name, const std::vector<Qa>& qas) {
  ExportOptions options = ExportOptions::from_settings();
  std::vector<ArticleEntity> articles;
  articles.reserve(qas.size());
  for (const Qa& qa : qas) articles.push_back(qa_article(qa, options.comments));
  return convergent_export_all_format(output_dir, folder_name, file_name, articles, options);
}

ExportPaths convergent_export_talks(const fs::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name, const std::vector<Talk>& talks) {
  ExportOptions options = ExportOptions::from_settings();
  std::vector<ArticleEntity> articles;
  articles.reserve(talks.size());
  for (const Talk& talk : talks) articles.push_back(talk_article(talk, options.comments));
  return convergent_export_all_format(output_dir, folder_name, file_name, articles, options);
}

ExportPaths export_all_format(const fs::path& output_dir, const ArticleEntity& article, const ExportOptions& options) {
  return export_all_format_as(output_dir, article.title, article, options);
}

// Writers run one after another, and one that throws ends the sequence; documents finished before
// it are not removed here. The epub list stays empty when no book was asked for.
ExportPaths export_all_format_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article,
                                 const ExportOptions& options) {
  ExportPaths paths;
  paths.markdown = export_markdown_as(output_dir, name, article);
  paths.docx = export_docx_as(output_dir, name, article);
  paths.pdf = export_pdf_as(output_dir, name, article, options.paper);
  if (options.epub) paths.epub = export_epub(output_dir, name, name, {article}, false);
  return paths;
}

ExportPaths convergent_export_all_format(const fs::path& output_dir, const std::string& folder_name,
                                         const std::string& file_name, const std::vector<ArticleEntity>& articles,
                                         const ExportOptions& options) {
  ExportPaths paths;
  paths.markdown = convergent_export_markdown(output_dir, folder_name, file_name, articles);
  paths.docx = convergent_export_docx(output_dir, folder_name, file_name, articles);
  paths.pdf = convergent_export_pdf(output_dir, folder_name, file_name, articles, options.paper);
  if (options.epub) paths.epub = export_epub(output_dir, folder_name, file_name, articles, true);
  return paths;
}

}  // namespace tarnwick
