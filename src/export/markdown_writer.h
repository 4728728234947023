// The Markdown writer: the article as text with its images copied beside it under assets/.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// The article's Markdown text, with "\n" line feeds: title heading, subtitle, text and image references
// ("assets/{image_id}.{type}"), every value inserted as it is.
std::string markdown_template(const ArticleEntity& article);

// output_dir/title/title + ".md" with the images copied into output_dir/title/assets. Returns the file's path.
std::filesystem::path export_markdown(const std::filesystem::path& output_dir, const ArticleEntity& article);
// The single-article form under another folder and file name, both `name`.
std::filesystem::path export_markdown_as(const std::filesystem::path& output_dir, const std::string& name,
                                         const ArticleEntity& article);
// The articles one after the other in output_dir/folder_name/file_name + ".md", sharing one assets folder.
std::filesystem::path convergent_export_markdown(const std::filesystem::path& output_dir,
                                                 const std::string& folder_name, const std::string& file_name,
                                                 const std::vector<ArticleEntity>& articles);

}  // namespace tarnwick
