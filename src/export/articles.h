// A stored topic as the article every writer prints: title, subtitle, text and pictures, the same for Markdown,
// Word and PDF, so the three documents of one export always agree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"
#include "export/pdf_writer.h"

namespace tarnwick {

// The documents of one export, in the order they are written; `epub` holds the book, or its volumes, when one
// was asked for.
struct ExportPaths {
  std::filesystem::path markdown;
  std::filesystem::path docx;
  std::filesystem::path pdf;
  std::vector<std::filesystem::path> epub;
};

// What the user chose for every export: comments after each topic's text, an EPUB after the PDF, the PDF's
// paper. The entry points read it from the settings at each call.
struct ExportOptions {
  bool comments = false;
  bool epub = false;
  PaperSize paper = PaperSize::Letter;

  // Read under the lock store_in_settings writes with: the page changes them on the window thread while a bulk
  // export reads them on its worker.
  static ExportOptions from_settings();
  void store_in_settings() const;
};

// The line under an article's subtitle that says where it comes from: "星球：{planet}" and "原文链接：{link}"
// (each left out when empty), two spaces apart. The writers link the link's part.
inline constexpr const char* kPlanetLabel = "星球：";
inline constexpr const char* kLinkLabel = "原文链接：";
std::string source_line(const ArticleEntity& article);
// The heading over an article's comments: "评论（{n}）".
std::string comments_heading(std::size_t count);
// A comment's first line: the author, two spaces and the time when there is one.
std::string comment_line(const ArticleComment& comment);

// The text of a q&a article: questioner line, question, answerer line, answer (names and texts as they are).
std::string qa_template(const std::string& questioner, const std::string& question, const std::string& answerer,
                        const std::string& answer);
// With the topic's planet and link, and its comments when `with_comments`: a comment that cannot be read (no
// author or text) is left out and logged.
ArticleEntity qa_article(const Qa& qa, bool with_comments = false);
// Fails with ValidationError when the talk's owner name is missing or not text.
ArticleEntity talk_article(const Talk& talk, bool with_comments = false);

// One topic in all three formats in the folder output_dir/title (its creation second in Beijing time). Another
// topic's documents already under that name are kept: this topic then gets "title (2)", "title (3)", ...;
// exporting the same topic again replaces its own documents. See claim_topic_folder.
ExportPaths export_qa(const std::filesystem::path& output_dir, const Qa& qa);
ExportPaths export_talk(const std::filesystem::path& output_dir, const Talk& talk);
// The topics in list order as one Markdown, one Word and one PDF document in output_dir/folder_name.
ExportPaths convergent_export_qas(const std::filesystem::path& output_dir, const std::string& folder_name,
                                  const std::string& file_name, const std::vector<Qa>& qas);
ExportPaths convergent_export_talks(const std::filesystem::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name, const std::vector<Talk>& talks);

// Markdown, then Word, then PDF (then EPUB when asked) of one article in output_dir/title; nothing is caught.
ExportPaths export_all_format(const std::filesystem::path& output_dir, const ArticleEntity& article,
                              const ExportOptions& options = ExportOptions::from_settings());
// The same under another folder and file name, both `name`.
ExportPaths export_all_format_as(const std::filesystem::path& output_dir, const std::string& name,
                                 const ArticleEntity& article,
                                 const ExportOptions& options = ExportOptions::from_settings());
ExportPaths convergent_export_all_format(const std::filesystem::path& output_dir, const std::string& folder_name,
                                         const std::string& file_name, const std::vector<ArticleEntity>& articles,
                                         const ExportOptions& options = ExportOptions::from_settings());

// The name under which the topic `topic_key` ("talk 123", "q&a 456") is exported in output_dir: `title` or the
// first "title (n)" that is free or already this topic's. Each folder records its topic in a small marker file;
// a folder without one counts as free only when it holds none of the three documents, so nothing of another
// topic is ever replaced. The folder exists when this returns.
std::string claim_topic_folder(const std::filesystem::path& output_dir, const std::string& title,
                               const std::string& topic_key);

// The marker file's name inside a single topic's folder.
inline constexpr const char* kTopicMarkerName = ".tarnwick-topic";

}  // namespace tarnwick
