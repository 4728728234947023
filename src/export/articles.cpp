/*
 * Turns questions with answers and talks into ArticleEntity values and has the Markdown, Word and
 * PDF writers put them on disk. A single topic is converted first, then claims a folder under its
 * title, and the claimed name serves as both folder and file name for all three writers. A merged
 * export converts its whole list and uses the caller's names without claiming anything. The marker
 * file in a claimed folder is the memory between runs that lets the same topic find its folder
 * again.
 */
#include "export/articles.h"

#include <mutex>

#include "export/docx_writer.h"
#include "export/markdown_writer.h"
#include "export/output_files.h"
#include "export/pdf_writer.h"
#include "shell/errors.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The kind is part of the key, so a talk and a q&a with the same number stay apart: 42 gives "talk
// 42" or "q&a 42". Keys are compared with markers already on disk, so changing this form makes
// existing folders look like another topic's.
std::string topic_key(const std::string& type, std::int64_t topic_id) {
  return type + " " + std::to_string(topic_id);
}

// Only documents named after the folder count; other files in it do not. The extension is appended
// rather than replaced, so a name containing a dot keeps all its parts.
bool holds_documents(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const char* extension : {".md", ".docx", ".pdf"})
    if (fs::exists(folder / (name + extension), ec)) return true;
  return false;
}

// Strips line ends so that "talk 42\n", as written by claim_topic_folder, equals the key "talk
// 42". An empty marker gives "", which matches no key, and its folder is passed over.
std::string marker_of(const fs::path& marker) {
  std::string text = read_file_bytes(marker);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string qa_template(const std::string& questioner, const std::string& question, const std::string& answerer,
                        const std::string& answer) {
  // The blank lines around each part end the Markdown quote, so the question and answer do not run
  // on into the quoted name lines.
  return "\n> " + questioner + " 问：\n\n" + question + "\n\n> " + answerer + " 答：\n\n" + answer + "\n";
}

ArticleEntity qa_article(const Qa& qa) {
  std::string questioner = text_at(qa.question, "owner.name");
  if (questioner.empty()) questioner = "匿名者";
  // The assembled text goes through format_topic_text as a whole below, names and quote lines
  // included.
  std::string text = qa_template(questioner, text_at(qa.question, "text"), text_at(qa.answer, "owner.name"),
                                 text_at(qa.answer, "text"));
  return ArticleEntity{format_datetime_2(qa.create_time), questioner, qa.ctime_cst(), format_topic_text(text),
                       qa.images()};
}

ArticleEntity talk_article(const Talk& talk) {
  const Json* owner = find_path(talk.talk, "owner.name");
  // A missing name and a JSON null are both reported as a required field, while a number or object
  // is reported as invalid text. An empty string passes.
  if (!owner || owner->is_null()) throw ValidationError("talk.owner.name", "field required");
  if (!owner->is_string()) throw ValidationError("talk.owner.name", "value is not a valid text");
  return ArticleEntity{format_datetime_2(talk.create_time), owner->get<std::string>(), talk.ctime_cst(),
                       format_topic_text(text_at(talk.talk, "text")), talk.images()};
}

std::string claim_topic_folder(const fs::path& output_dir, const std::string& title, const std::string& key) {
  // One claim at a time: a card export on the window thread may race a bulk export on a worker.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  check_export_name(title);
  // With "T" marked "talk 1" and "T (2)" marked "talk 2", the key "talk 2" returns "T (2)", and
  // "talk 3" moves on to create "T (3)".
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? title : title + " (" + std::to_string(n) + ")";
    fs::path folder = output_dir / name;
    fs::path marker = folder / kTopicMarkerName;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder);
    } else if (!fs::is_directory(folder, ec)) {
      // A plain file already has this name, so the next number is tried.
      continue;
    } else if (fs::exists(marker, ec)) {
      if (marker_of(marker) == key) return name;
      continue;
    } else if (holds_documents(folder, name)) {
      continue;  // documents of a topic we cannot identify: keep them
    }
    // Reached for a new folder or for one with neither marker nor documents. The marker is written
    // before the documents and under the lock, so the next claim sees the folder as taken, and a
    // repeat after a failed export gets the same name.
    write_file_atomically(marker, key + "\n");
    return name;
  }
}

ExportPaths export_qa(const fs::path& output_dir, const Qa& qa) {
  ArticleEntity article = qa_article(qa);
  std::string name = claim_topic_folder(output_dir, article.title, topic_key("q&a", qa.topic_id));
  return export_all_format_as(output_dir, name, article);
}

ExportPaths export_talk(const fs::path& output_dir, const Talk& talk) {
  // Converting comes before claiming: a talk refused with ValidationError leaves no folder behind.
  ArticleEntity article = talk_article(talk);
  std::string name = claim_topic_folder(output_dir, article.title, topic_key("talk", talk.topic_id));
  return export_all_format_as(output_dir, name, article);
}

ExportPaths convergent_export_qas(const fs::path& output_dir, const std::string& folder_name,
                                  const std::string& file_name, const std::vector<Qa>& qas) {
  std::vector<ArticleEntity> articles;
  articles.reserve(qas.size());
  for (const Qa& qa : qas) articles.push_back(qa_article(qa));
  return convergent_export_all_format(output_dir, folder_name, file_name, articles);
}

ExportPaths convergent_export_talks(const fs::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name, const std::vector<Talk>& talks) {
  std::vector<ArticleEntity> articles;
  articles.reserve(talks.size());
  // One invalid talk ends the export here, before a writer has run.
  for (const Talk& talk : talks) articles.push_back(talk_article(talk));
  return convergent_export_all_format(output_dir, folder_name, file_name, articles);
}

ExportPaths export_all_format(const fs::path& output_dir, const ArticleEntity& article) {
  return export_all_format_as(output_dir, article.title, article);
}

ExportPaths export_all_format_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article) {
  ExportPaths paths;
  // The writers run one after another, and if one throws, nothing here removes the documents
  // finished before it.
  paths.markdown = export_markdown_as(output_dir, name, article);
  paths.docx = export_docx_as(output_dir, name, article);
  paths.pdf = export_pdf_as(output_dir, name, article);
  return paths;
}

ExportPaths convergent_export_all_format(const fs::path& output_dir, const std::string& folder_name,
                                         const std::string& file_name, const std::vector<ArticleEntity>& articles) {
  ExportPaths paths;
  paths.markdown = convergent_export_markdown(output_dir, folder_name, file_name, articles);
  paths.docx = convergent_export_docx(output_dir, folder_name, file_name, articles);
  paths.pdf = convergent_export_pdf(output_dir, folder_name, file_name, articles);
  return paths;
}

}  // namespace tarnwick
