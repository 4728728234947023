/*
 * Renders articles as Markdown and stores the text with its images beside it. Single articles go
 * through write_markdown, which puts the complete file in place at once, while
 * convergent_export_markdown adds article after article to one open file. Both check the names,
 * build the text with markdown_template, convert its line ends, write it and only then copy the
 * images, so an article's text is already in the file when an image fails.
 */
#include "export/markdown_writer.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "db/storage.h"
#include "export/articles.h"
#include "export/output_files.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Serves both as the link in the text and as the copy's path below the export folder, so the two
// cannot drift apart: image 42 of type png is assets/42.png in both.
std::string image_reference(const Image& image) {
  return "assets/" + std::to_string(image.image_id) + "." + image.type;
}

// Files use the platform's line end.
std::string with_platform_line_ends(std::string text) {
  // The files are opened in binary mode, so the C library adds no carriage return of its own to
  // the one inserted here.
  if (this_system() != OperatingSystem::Windows) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Copies each image's best stored file (or the not-found picture under the image's own name) into assets.
void copy_images(const fs::path& folder, const ArticleEntity& article) {
  BaseStorage storage;
  for (const Image& image : article.images)
    storage.copy_file(storage.find_best_image(image), folder / utf8_path(image_reference(image)));
  for (const ArticleComment& comment : article.comments)
    for (const Image& image : comment.images)
      storage.copy_file(storage.find_best_image(image), folder / utf8_path(image_reference(image)));
}

fs::path write_markdown(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                        const ArticleEntity& article) {
  // Checked before the folder is made, so that a bad file name leaves no empty folder behind.
  check_export_name(file_name);
  std::string text = with_platform_line_ends(markdown_template(article));
  fs::path folder = make_export_folder(output_dir, folder_name);
  fs::path file = folder / utf8_path(file_name + ".md");
  write_file_atomically(file, text);
  copy_images(folder, article);
  return file;
}

}  // namespace

// An empty part is left out together with its label or heading. Values are not escaped, so
// Markdown signs inside a text keep their effect.
std::string markdown_template(const ArticleEntity& article) {
  std::string out;
  if (!article.title.empty()) out += "\n# " + article.title + "\n";
  out += "\n";
  if (std::string subtitle = article.subtitle(); !subtitle.empty()) out += "\n" + subtitle + "\n";
  if (!article.planet.empty() || !article.link.empty()) {
    out += "\n";
    if (!article.planet.empty()) out += kPlanetLabel + article.planet + (article.link.empty() ? "" : "  ");
    if (!article.link.empty()) out += kLinkLabel + ("[" + article.link + "](" + article.link + ")");
    out += "\n";
  }
  out += "\n\n" + article.text + "\n\n";
  for (const Image& image : article.images) out += "\n![](" + image_reference(image) + ")\n";
  if (!article.comments.empty()) {
    out += "\n## " + comments_heading(article.comments.size()) + "\n";
    for (const ArticleComment& comment : article.comments) {
      out += "\n**" + comment.author + "**" + (comment.date.empty() ? "" : "  " + comment.date) + "\n\n";
      out += comment.text + "\n";
      for (const Image& image : comment.images) out += "\n![](" + image_reference(image) + ")\n";
    }
  }
  return out;
}

// The title has to be a valid file name here. An empty one is refused with InvalidValueError,
// although markdown_template accepts it; export_markdown_as takes a separate name for such
// articles.
fs::path export_markdown(const fs::path& output_dir, const ArticleEntity& article) {
  return write_markdown(output_dir, article.title, article.title, article);
}

fs::path export_markdown_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article) {
  return write_markdown(output_dir, name, name, article);
}

// An existing file of the same name is emptied on opening. The stream's owner closes it when an
// error leaves the loop.
fs::path convergent_export_markdown(const fs::path& output_dir, const std::string& folder_name,
                                    const std::string& file_name, const std::vector<ArticleEntity>& articles) {
  check_export_name(file_name);
  fs::path folder = make_export_folder(output_dir, folder_name);
  fs::path file = folder / utf8_path(file_name + ".md");
  // Written as it goes: when an image cannot be copied the file keeps the articles written before it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(open_stream(file, "wb"), std::fclose);
  if (!out) throw_file_error("无法写入文件", file, errno);
  for (const ArticleEntity& article : articles) {
    std::string text = with_platform_line_ends(markdown_template(article) + "\n");
    // The flush hands each article to the system before its images are copied, and makes a full
    // disk show up at the article that hit it.
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0)
      throw_file_error("无法写入文件", file, errno);
    copy_images(folder, article);
  }
  // Buffered data can still fail on closing, so the result is checked. release() comes first, or
  // the owner would close the stream a second time.
  if (std::fclose(out.release()) != 0) throw_file_error("无法写入文件", file, errno);
  return file;
}

}  // namespace tarnwick
