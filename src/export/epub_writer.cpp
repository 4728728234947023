/*
 * Turns a list of articles into one or more EPUB 3 files. export_epub first cuts the list into
 * volumes by estimated size, then builds one EpubBook per volume. Adding an article renders its
 * page at once and registers its pictures, so everything is held in memory until save writes the
 * zip. The manifest and navigation are derived from what was added, which is why adding must be
 * finished before saving. All text from the articles goes through xml_text before it reaches
 * markup.
 */
#include "export/epub_writer.h"

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <QUuid>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "db/storage.h"
#include "export/articles.h"
#include "export/output_files.h"
#include "export/picture.h"
#include "export/zip_package.h"
#include "platform/files.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Readers look for this file first and follow full-path to the package document, so the path must
// stay in step with the "OEBPS/" prefix in write_zip and the part name "content.opf" in save.
constexpr const char* kContainerXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>
)";

// The class names here are the ones add_article, pictures and save write into the pages; renaming
// one means changing both places.
constexpr const char* kStyleCss = R"(body { margin: 0 0.5em; line-height: 1.6; }
h1 { font-size: 1.3em; text-align: center; margin: 1em 0 0.5em; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
p { margin: 0.4em 0; }
p.subtitle, p.source, p.comment-author { color: #555; font-size: 0.9em; }
p.comment-author { margin-top: 1em; }
div.picture { text-align: center; margin: 0.6em 0; }
div.picture img { max-width: 100%; }
div.cover { text-align: center; margin-top: 30%; }
div.cover p.book-title { font-size: 1.6em; }
)";

// Characters XML cannot carry are left out; &, < and > are escaped.
std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Works on whole code points rather than bytes, so the range test below sees a character outside
  // the BMP as one value and not as two surrogates.
  for (char32_t c : QString::fromStdString(text).toUcs4()) {
    // A single forbidden character, such as the control code 0x0B, would make the whole page
    // ill-formed XML. Tab, line feed and carriage return are the only ones below 0x20 that pass.
    if (!(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
          (c >= 0x10000 && c <= 0x10FFFF)))
      continue;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Needed because links are also placed inside href="...", where a bare quote would end the
      // attribute.
      case '"':
        out += "&quot;";
        break;
      default:
        out += QString::fromUcs4(&c, 1).toStdString();
    }
  }
  return out;
}

// Escapes `title` but inserts `body` as it is, so the caller must pass well-formed markup with its
// text already escaped. Article and cover pages sit in text/ and reach the stylesheet through
// "../"; the navigation page sits beside style.css and also needs the epub namespace for its
// epub:type attributes.
std::string xhtml_page(const std::string& title, const std::string& body, bool nav = false) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
             "<html xmlns=\"http://www.w3.org/1999/xhtml\"") +
         (nav ? " xmlns:epub=\"http://www.idpf.org/2007/ops\"" : "") +
         " lang=\"zh-CN\" xml:lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>" + xml_text(title) +
         "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"" + (nav ? "" : "../") +
         "style.css\"/>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

// `source` is set in both cases; an empty `converted` is what tells write_zip to take the bytes
// from the file.
struct Picture {
  fs::path source;        // the stored file, put in as it is
  std::string converted;  // or its bytes as PNG, for a format readers need not show
  std::string name;       // "images/12.jpg"
  std::string media_type;
};

// A text entry of the book. `name` is relative to OEBPS/, the folder of content.opf, so it serves
// unchanged as the manifest's href.
struct Part {
  std::string name;  // "text/a0001.xhtml"
  std::string content;
};

// Collects the articles of one volume and writes them as a book. Call add_article at least once,
// then save: the pictures listed in the manifest are known only after the pages that show them
// have been rendered.
class EpubBook {
 public:
  // `title` names the book in its metadata; the cover shows `cover_title` over the range; `creator` is the
  // planet (empty: none).
  EpubBook(std::string title, std::string cover_title, std::string label, std::string creator)
      : _title(std::move(title)),
        _cover_title(std::move(cover_title)),
        _label(std::move(label)),
        _creator(std::move(creator)) {}

  // Renders the page in the order heading, subtitle, source line, text, pictures, comments. Page
  // numbers start at 1 and are padded to four digits, so the first is text/a0001.xhtml. The
  // "text/a" prefix matters, since package uses it to pick the pages for the spine.
  void add_article(const ArticleEntity& article) {
    const std::size_t n = _articles.size() + 1;
    char name[32];
    std::snprintf(name, sizeof name, "text/a%04zu.xhtml", n);
    std::string body = "<h1>" + xml_text(article.title.empty() ? article.subtitle() : article.title) + "</h1>\n";
    // With no title the subtitle has already become the heading, so it isn't repeated here.
    if (std::string subtitle = article.subtitle(); !subtitle.empty() && !article.title.empty())
      body += "<p class=\"subtitle\">" + xml_text(subtitle) + "</p>\n";
    if (!article.planet.empty() || !article.link.empty()) {
      body += "<p class=\"source\">";
      if (!article.planet.empty())
        body += xml_text(kPlanetLabel + article.planet) + (article.link.empty() ? "" : "\u3000");
      if (!article.link.empty())
        body += xml_text(kLinkLabel) + "<a href=\"" + xml_text(article.link) + "\">" + xml_text(article.link) + "</a>";
      body += "</p>\n";
    }
    body += paragraphs(article.text, "");
    body += pictures(article.images);
    if (!article.comments.empty()) {
      body += "<h2>" + xml_text(comments_heading(article.comments.size())) + "</h2>\n";
      for (const ArticleComment& comment : article.comments) {
        body += "<p class=\"comment-author\">" + xml_text(comment_line(comment)) + "</p>\n";
        body += paragraphs(comment.text, "");
        body += pictures(comment.images);
      }
    }
    _bytes += body.size();
    _articles.push_back({name, xhtml_page(article.title, body)});
    // Kept parallel to _articles: entry i is the link text in the contents for page i.
    _entries.push_back(article.title.empty() ? article.subtitle() : article.title);
    // Only titles and links feed the identifier, in the order added. Editing an article's text
    // keeps the identifier, while reordering articles changes it.
    _identity += article.title + "\n" + article.link + "\n";
  }

  std::uint64_t bytes() const { return _bytes; }
  bool empty() const { return _articles.empty(); }

  // Needs at least one article, because the navigation links to _articles[0]. An empty `range`
  // just leaves its line off the cover.
  void save(const fs::path& target, const std::string& range) {
    std::vector<Part> parts;
    std::string cover = "<div class=\"cover\">\n<p class=\"book-title\">" + xml_text(_cover_title) + "</p>\n";
    if (!range.empty()) cover += "<p>" + xml_text(range) + "</p>\n";
    cover += "<p>共" + std::to_string(_articles.size()) + "个帖子</p>\n</div>\n";
    parts.push_back({"text/cover.xhtml", xhtml_page(_title, cover)});
    // The contents are two levels deep: the label, linked to the first article, then the articles
    // nested under it.
    std::string nav = "<nav epub:type=\"toc\" id=\"toc\">\n<h1>目录</h1>\n<ol>\n<li><a href=\"" + _articles[0].name +
                      "\">" + xml_text(_label) + "</a>\n<ol>\n";
    for (std::size_t i = 0; i < _articles.size(); ++i)
      nav += "<li><a href=\"" + _articles[i].name + "\">" + xml_text(_entries[i]) + "</a></li>\n";
    nav += "</ol>\n</li>\n</ol>\n</nav>\n";
    nav +=
        "<nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"hidden\">\n<ol>\n"
        "<li><a epub:type=\"cover\" href=\"text/cover.xhtml\">封面</a></li>\n"
        "<li><a epub:type=\"bodymatter\" href=\"" +
        _articles[0].name + "\">正文</a></li>\n</ol>\n</nav>\n";
    parts.push_back({"nav.xhtml", xhtml_page(_title, nav, true)});
    parts.push_back({"style.css", kStyleCss});
    for (Part& part : _articles) parts.push_back(part);
    // The package document is built before it is appended, so `parts` holds everything the
    // manifest must list except the package itself.
    parts.push_back({"content.opf", package(parts)});
    write_zip(target, parts);
  }

 private:
  // Splits on '\n' and drops lines that are blank after trimming: "a\n\n b" gives two paragraphs,
  // "a" and " b". Trimming serves only the test, so a kept line retains its indentation. Empty
  // text gives an empty string.
  std::string paragraphs(const std::string& text, const char* css_class) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!QString::fromStdString(line).trimmed().isEmpty())
        out += std::string("<p") + (*css_class ? std::string(" class=\"") + css_class + "\"" : "") + ">" +
               xml_text(line) + "</p>\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string pictures(const std::vector<Image>& images) {
    std::string out;
    for (const Image& image : images) {
      fs::path file = _storage.find_best_image(image);
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;  // not even the not-found picture is installed
      // The "../" leads from text/ up to OEBPS/, where images/ lies.
      out += "<div class=\"picture\"><img src=\"../" + picture_for(file).name + "\" alt=\"\"/></div>\n";
    }
    return out;
  }

  // One file per picture, however often the book shows it.
  const Picture& picture_for(const fs::path& file) {
    auto found = _picture_by_file.find(file);
    if (found != _picture_by_file.end()) return _pictures[found->second];
    PictureInfo info = probe_picture(file);
    Picture picture{file, {}, {}, {}};
    // Taken before the picture is appended, so numbering starts at 1 and no two pictures share a
    // name.
    const std::string number = std::to_string(_pictures.size() + 1);
    if (info.format == PictureFormat::Jpeg) {
      picture.name = "images/p" + number + ".jpg";
      picture.media_type = "image/jpeg";
    } else if (info.format == PictureFormat::Png) {
      picture.name = "images/p" + number + ".png";
      picture.media_type = "image/png";
    } else if (info.format == PictureFormat::Gif) {
      picture.name = "images/p" + number + ".gif";
      picture.media_type = "image/gif";
    } else {
      // Readers need show only JPEG, PNG, GIF and SVG: anything else goes in as PNG.
      QImage decoded(QString::fromStdString(utf8_text(file)));
      // The exception passes through add_article and export_epub, ending the export. This volume's
      // zip hasn't been opened yet, but volumes written earlier stay on disk.
      if (decoded.isNull()) throw ImageFormatError("无法读取图片: " + utf8_text(file));
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      decoded.save(&buffer, "PNG");
      picture.converted = bytes.toStdString();
      picture.name = "images/p" + number + ".png";
      picture.media_type = "image/png";
    }
    std::error_code ec;
    _bytes += picture.converted.empty() ? fs::file_size(file, ec) : picture.converted.size();
    _pictures.push_back(std::move(picture));
    // Stores an index rather than a pointer, since an index stays valid when _pictures grows.
    _picture_by_file.emplace(file, _pictures.size() - 1);
    return _pictures.back();
  }

  // A version 5 UUID is a hash of namespace and name, so equal input gives an equal identifier on
  // every export. The book title is part of the input, and in a split merge it carries "(1)",
  // "(2)", so volumes don't share an identifier.
  std::string identifier() const {
    // Must never change: another namespace would give every book a new identifier, and readers
    // would take a repeated export for a different book.
    static const QUuid kNamespace("{6f1c2a52-3d0e-4f7b-9a51-2b8e0c9d4e17}");
    return "urn:uuid:" + QUuid::createUuidV5(kNamespace, QByteArray::fromStdString(_title + "\n" + _identity))
                             .toString(QUuid::WithoutBraces)
                             .toStdString();
  }

  // Builds manifest and spine in one pass over the parts, then adds the pictures to the manifest
  // only. The spine sets the reading order: the cover first, then the articles in the order of
  // `parts`.
  std::string package(const std::vector<Part>& parts) const {
    // EPUB 3 requires this property in UTC, in exactly this form with a closing Z.
    const std::string modified =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString();
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"book-id\" "
        "xml:lang=\"zh-CN\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:identifier id=\"book-id\">" +
        identifier() + "</dc:identifier>\n<dc:title>" + xml_text(_title) + "</dc:title>\n" +
        (_creator.empty() ? "" : "<dc:creator>" + xml_text(_creator) + "</dc:creator>\n") +
        "<dc:language>zh-CN</dc:language>\n<meta property=\"dcterms:modified\">" + modified +
        "</meta>\n</metadata>\n<manifest>\n";
    std::string spine = "<spine>\n<itemref idref=\"cover\"/>\n";
    for (const Part& part : parts) {
      if (part.name == "content.opf") continue;
      // Ids must be unique within the package. Articles and pictures use their file stem, such as
      // a0001 and p1; the letter in front is needed because an XML id can't begin with a digit.
      std::string id = part.name == "text/cover.xhtml" ? "cover"
                       : part.name == "nav.xhtml"      ? "nav"
                       : part.name == "style.css"      ? "css"
                                                       : utf8_text(utf8_path(part.name).stem());
      std::string type = part.name == "style.css" ? "text/css" : "application/xhtml+xml";
      opf += "<item id=\"" + id + "\" href=\"" + part.name + "\" media-type=\"" + type + "\"" +
             (id == "nav" ? " properties=\"nav\"" : "") + "/>\n";
      // The cover's name doesn't match the prefix, so it isn't listed twice; the navigation page
      // and stylesheet stay out of the reading order.
      if (part.name.rfind("text/a", 0) == 0) spine += "<itemref idref=\"" + id + "\"/>\n";
    }
    for (const Picture& picture : _pictures)
      opf += "<item id=\"" + utf8_text(utf8_path(picture.name).stem()) + "\" href=\"" + picture.name +
             "\" media-type=\"" + picture.media_type + "\"/>\n";
    return opf + "</manifest>\n" + spine + "</spine>\n</package>\n";
  }

  // The container: "mimetype" first and stored, then the parts, pictures stored as they are.
  void write_zip(const fs::path& target, const std::vector<Part>& parts) {
    ZipPackage zip(target, "无法写入 EPUB 文件");
    // The container format wants this entry first and uncompressed, so that a file's type can be
    // recognised from its opening bytes.
    zip.add_bytes("mimetype", "application/epub+zip", false);
    zip.add_bytes("META-INF/container.xml", kContainerXml);
    for (const Part& part : parts) zip.add_bytes("OEBPS/" + part.name, part.content);
    for (const Picture& picture : _pictures) {
      if (picture.converted.empty())
        zip.add_file("OEBPS/" + picture.name, picture.source);
      else
        zip.add_bytes("OEBPS/" + picture.name, picture.converted, false);
    }
    zip.commit();
  }

  std::string _title;
  std::string _cover_title;
  std::string _label;
  std::string _creator;
  std::vector<Part> _articles;
  std::vector<std::string> _entries;
  std::vector<Picture> _pictures;
  std::map<fs::path, std::size_t> _picture_by_file;
  std::string _identity;
  std::uint64_t _bytes = 0;
  BaseStorage _storage;
};

// Joins the distinct planets of articles [begin, end) in order of first appearance, skipping empty
// ones: A, B, A gives "A、B".
std::string planets_of(const std::vector<ArticleEntity>& articles, std::size_t begin, std::size_t end) {
  std::string out;
  std::set<std::string> seen;
  for (std::size_t i = begin; i < end; ++i)
    if (!articles[i].planet.empty() && seen.insert(articles[i].planet).second)
      out += (out.empty() ? "" : "、") + articles[i].planet;
  return out;
}

// Finds the earliest and latest date in [begin, end), whatever the articles' order. Dates are
// compared as strings, which is chronological only for a format that sorts that way, such as
// 2024-03-01. Undated articles are ignored; a single distinct date is returned alone, and none at
// all gives an empty string.
std::string range_of(const std::vector<ArticleEntity>& articles, std::size_t begin, std::size_t end) {
  std::string first, last;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& date = articles[i].date;
    if (date.empty()) continue;
    if (first.empty() || date < first) first = date;
    if (last.empty() || date > last) last = date;
  }
  if (first.empty()) return {};
  return first == last ? first : first + " 至 " + last;
}

}  // namespace

// Works in two passes, because the file names depend on the total: the "(n)" suffix is used only
// when there is more than one volume.
std::vector<fs::path> export_epub(const fs::path& output_dir, const std::string& folder_name,
                                  const std::string& file_name, const std::vector<ArticleEntity>& articles, bool merged,
                                  std::uint64_t volume_bytes) {
  // Both names are checked before the folder is created, so a check that throws leaves no new
  // folder behind.
  check_export_name(folder_name);
  check_export_name(file_name);
  fs::path folder = make_export_folder(output_dir, folder_name);
  // The volumes' bounds: an article that would take its volume past the limit starts the next one (a volume holds
  // at least one). A volume's size is reckoned from above: its text as it is (the file holds it compressed), its
  // pictures' files with room for their entries, and room for the parts every book has.
  constexpr std::uint64_t kBookParts = 64 * 1024, kEntry = 256;
  // A half-open range of article indexes; consecutive volumes meet without gap or overlap.
  struct Volume {
    std::size_t begin, end;
  };
  std::vector<Volume> volumes;
  {
    std::uint64_t bytes = kBookParts;
    std::size_t begin = 0;
    BaseStorage storage;
    for (std::size_t i = 0; i < articles.size(); ++i) {
      std::uint64_t article_bytes = articles[i].text.size() + 2 * kEntry;
      auto add_files = [&](const std::vector<Image>& images) {
        for (const Image& image : images) {
          std::error_code ec;
          // Uses the same lookup as EpubBook::pictures, so the size is that of the file the page
          // will show. A file whose size can't be read counts only its entry.
          auto size = fs::file_size(storage.find_best_image(image), ec);
          article_bytes += (ec ? 0 : size) + kEntry;
        }
      };
      add_files(articles[i].images);
      for (const ArticleComment& comment : articles[i].comments) {
        article_bytes += comment.text.size();
        add_files(comment.images);
      }
      // Example with a limit of 50000000: the first article reckoned at 30000000 brings the volume
      // to 30065536, and a second of 25000000 would make 55065536, so it starts volume 2. The test
      // i > begin lets an article larger than the limit have a volume to itself instead of closing
      // an empty one.
      if (merged && i > begin && bytes + article_bytes > volume_bytes) {
        volumes.push_back({begin, i});
        begin = i;
        bytes = kBookParts;
      }
      bytes += article_bytes;
    }
    // Closes the last volume. It also runs for an empty list, giving the single volume {0, 0} and
    // so still one file.
    volumes.push_back({begin, articles.size()});
  }
  std::vector<fs::path> files;
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    const Volume& volume = volumes[v];
    const std::string suffix = volumes.size() > 1 ? "(" + std::to_string(v + 1) + ")" : "";
    std::string planets = planets_of(articles, volume.begin, volume.end);
    std::string range = range_of(articles, volume.begin, volume.end);
    // A merge is named by its planet and label (the month, the day, the column), a single topic by its planet and
    // title; the metadata's title adds the range, which the cover shows under it.
    std::string name = merged ? file_name + suffix : (articles.empty() ? file_name : articles[0].title);
    std::string cover_title = planets.empty() ? name : planets + " " + name;
    // For a merge with planet P, file name "March" and two volumes, the first cover reads "P
    // March(1)" and the metadata title adds the range in brackets.
    std::string title = merged && !range.empty() ? cover_title + "（" + range + "）" : cover_title;
    EpubBook book(title, cover_title, file_name + suffix, planets);
    for (std::size_t i = volume.begin; i < volume.end; ++i) book.add_article(articles[i]);
    // An empty list still yields a readable book with one blank page; without it, save would index
    // into an empty vector.
    if (book.empty()) book.add_article(ArticleEntity{});
    fs::path target = folder / utf8_path(file_name + suffix + ".epub");
    book.save(target, range);
    files.push_back(target);
  }
  return files;
}

}  // namespace tarnwick
