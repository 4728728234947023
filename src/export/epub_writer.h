// The EPUB writer: articles as an EPUB 3 book for phones and e-readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// A merged export's book holds at most this many bytes (as reckoned from its text and pictures) before the next
// volume starts.
inline constexpr std::uint64_t kEpubVolumeBytes = 50000000;  // 50 MB as services that take books count it

// The articles as an EPUB 3 book in output_dir/folder_name: file_name + ".epub", or, when a merged export holds
// more than `volume_bytes` of text and pictures, volumes file_name + "(1).epub", "(2).epub", ..., each a whole
// book. A book has a cover page (its title and time range as text), a navigation document (the book's label,
// then one entry per article), one XHTML document per article with one <p> per line of text, every picture
// embedded (the not-found picture where a file is missing), the planet and range as its title, language zh-CN,
// an identifier that stays the same for the same articles and the time it was written. Returns the files.
std::vector<std::filesystem::path> export_epub(const std::filesystem::path& output_dir, const std::string& folder_name,
                                               const std::string& file_name, const std::vector<ArticleEntity>& articles,
                                               bool merged, std::uint64_t volume_bytes = kEpubVolumeBytes);

}  // namespace tarnwick
