// A stored topic as the article every writer prints: title, subtitle, text and pictures, the same for Markdown,
// Word and PDF, so the three documents of one export always agree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// The three documents of one export, in the order they are written.
struct ExportPaths {
  std::filesystem::path markdown;
  std::filesystem::path docx;
  std::filesystem::path pdf;
};

// The text of a q&a article: questioner line, question, answerer line, answer (names and texts as they are).
std::string qa_template(const std::string& questioner, const std::string& question, const std::string& answerer,
                        const std::string& answer);
ArticleEntity qa_article(const Qa& qa);
// Fails with ValidationError when the talk's owner name is missing or not text.
ArticleEntity talk_article(const Talk& talk);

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

// Markdown, then Word, then PDF of one article in output_dir/title; nothing is caught.
ExportPaths export_all_format(const std::filesystem::path& output_dir, const ArticleEntity& article);
// The same under another folder and file name, both `name`.
ExportPaths export_all_format_as(const std::filesystem::path& output_dir, const std::string& name,
                                 const ArticleEntity& article);
ExportPaths convergent_export_all_format(const std::filesystem::path& output_dir, const std::string& folder_name,
                                         const std::string& file_name, const std::vector<ArticleEntity>& articles);

// The name under which the topic `topic_key` ("talk 123", "q&a 456") is exported in output_dir: `title` or the
// first "title (n)" that is free or already this topic's. Each folder records its topic in a small marker file;
// a folder without one counts as free only when it holds none of the three documents, so nothing of another
// topic is ever replaced. The folder exists when this returns.
std::string claim_topic_folder(const std::filesystem::path& output_dir, const std::string& title,
                               const std::string& topic_key);

// The marker file's name inside a single topic's folder.
inline constexpr const char* kTopicMarkerName = ".tarnwick-topic";

}  // namespace tarnwick
