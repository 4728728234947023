// The Word writer: one article per document, built as the zipped XML parts a Word document is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// Inline pictures are 4 inches wide, their height in proportion.
inline constexpr long long kDocxPictureWidthEmu = 3657600;

// output_dir/title/title + ".docx": heading 1 (title), heading 2 (subtitle), one paragraph per non-blank line,
// each picture inline followed by an empty paragraph. Returns the file's path.
std::filesystem::path export_docx(const std::filesystem::path& output_dir, const ArticleEntity& article);
// The single-article form under another folder and file name, both `name`.
std::filesystem::path export_docx_as(const std::filesystem::path& output_dir, const std::string& name,
                                     const ArticleEntity& article);
// The articles one after the other in one document, with no separator between them.
std::filesystem::path convergent_export_docx(const std::filesystem::path& output_dir, const std::string& folder_name,
                                             const std::string& file_name, const std::vector<ArticleEntity>& articles);

}  // namespace tarnwick
