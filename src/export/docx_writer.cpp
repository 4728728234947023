/*
 * Writes articles as a Word document: a ZIP package of XML parts plus the picture files. The
 * builder streams the main document into memory article by article and meanwhile collects pictures
 * and links, which the text refers to by relationship id. Saving closes the XML and then derives
 * the content types and relationships from those collections, so it must come after the last
 * article and can happen once per builder. Part names and ids appear in several places (the fixed
 * XML, the collections, the package entries) and have to agree, or Word cannot resolve them.
 */
#include "export/docx_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QXmlStreamWriter>

#include <cmath>
#include <map>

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

// The prefixes are written literally into element names such as "w:p", and the builder's
// constructor binds them to these namespaces on the root element. Word recognises elements by
// these exact texts.
const QString kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const QString kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const QString kWp = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
const QString kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
const QString kPic = "http://schemas.openxmlformats.org/drawingml/2006/picture";

// The writer's default template: Normal and the built-in "heading 1" and "heading 2" styles with their outline
// levels, a Chinese face for East Asian text, a US Letter page.
constexpr const char* kStylesXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:docDefaults>
<w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="SimSun" w:hAnsi="Calibri" w:cs="Times New Roman"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-CN" w:bidi="ar-SA"/></w:rPr></w:rPrDefault>
<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault>
</w:docDefaults>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="480" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="365F91"/><w:sz w:val="32"/><w:szCs w:val="32"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="200" w:after="120"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="4F81BD"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style>
<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
<w:style w:type="numbering" w:default="1" w:styleId="NoList"><w:name w:val="No List"/><w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/></w:style>
</w:styles>
)";

// Without the compatibilityMode setting Word would open the document in its compatibility mode.
// The default tab stop of 720 twips, half an inch, is what a tab in the text advances by.
constexpr const char* kSettingsXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:zoom w:percent="100"/><w:defaultTabStop w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>
)";

// The entry point of the package: the targets are relative to its root and must match the names
// under which save adds the parts.
constexpr const char* kPackageRelsXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>
)";

constexpr const char* kAppXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"><Application>Tarnwick</Application></Properties>
)";

// A picture that goes into the package. Just its path is kept, so the file must still be there
// when save packs it.
struct Media {
  fs::path source;
  std::string part;  // "media/image1.jpeg"
  // The id by which the drawing in the document finds the part, "rId3" for the first picture.
  std::string rel_id;
  std::string extension;
};

// The returned name serves twice: as the part's file extension and, behind "image/", as its
// content type. A new format therefore needs a name that is valid for both. Null means the format
// cannot go into the document, and picture() raises an error.
const char* extension_of(PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg:
      return "jpeg";
    case PictureFormat::Png:
      return "png";
    case PictureFormat::Gif:
      return "gif";
    case PictureFormat::Bmp:
      return "bmp";
    case PictureFormat::Tiff:
      return "tiff";
    case PictureFormat::Other:
      break;
  }
  return nullptr;
}

// Characters XML cannot carry (most C0 controls, lone surrogates, U+FFFE and U+FFFF) are left out: a document
// holding one would not open.
bool xml_char(char32_t c) {
  // Example: the vertical tab 0x0B is dropped, while an emoji such as 0x1F600 falls into the last
  // range and stays.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Use it in one order: construct, add articles, save. Between construction and save the document
// and body elements stay open, and each helper closes whatever it opens, so paragraphs always land
// directly in the body.
class DocxBuilder {
 public:
  // The writer keeps a pointer to the member _document, so the builder must stay where it was
  // constructed.
  DocxBuilder() : _xml(&_document) {
    _xml.writeStartDocument("1.0", true);
    _xml.writeStartElement("w:document");
    _xml.writeAttribute("xmlns:w", kW);
    _xml.writeAttribute("xmlns:r", kR);
    _xml.writeAttribute("xmlns:wp", kWp);
    _xml.writeAttribute("xmlns:a", kA);
    _xml.writeAttribute("xmlns:pic", kPic);
    _xml.writeStartElement("w:body");
  }

  // Empty parts are skipped rather than printed as blank paragraphs. Headings name their styles by
  // the styleId used in kStylesXml.
  void add_article(const ArticleEntity& article) {
    BaseStorage storage;
    if (!article.title.empty()) paragraph(article.title, "Heading1");
    if (std::string subtitle = article.subtitle(); !subtitle.empty()) paragraph(subtitle, "Heading2");
    if (!article.planet.empty() || !article.link.empty()) source_paragraph(article);
    text_paragraphs(article.text);
    pictures(storage, article.images);
    // Nothing below is written without comments, so no heading with a count of zero appears.
    if (article.comments.empty()) return;
    paragraph(comments_heading(article.comments.size()), "Heading2");
    for (const ArticleComment& comment : article.comments) {
      _xml.writeStartElement("w:p");
      _xml.writeStartElement("w:r");
      // Run properties must be the first child of the run, before its text. Author and date are
      // separate runs because bold applies to a whole run.
      _xml.writeStartElement("w:rPr");
      _xml.writeEmptyElement("w:b");
      _xml.writeEndElement();
      runs(QString::fromStdString(comment.author));
      _xml.writeEndElement();
      if (!comment.date.empty()) {
        _xml.writeStartElement("w:r");
        runs(QString::fromStdString("  " + comment.date));
        _xml.writeEndElement();
      }
      _xml.writeEndElement();
      _paragraphs++;
      text_paragraphs(comment.text);
      pictures(storage, comment.images);
    }
  }

  // Assembles the package in a temporary file beside the target and gives it its name when complete.
  void save(const fs::path& target) {
    // A document without any content still gets one empty paragraph, so the body holds more than
    // the section properties.
    if (_paragraphs == 0) _xml.writeEmptyElement("w:p");
    // The section properties of the last section must be the final child of the body, which is why
    // they are written here and not in the constructor.
    _xml.writeStartElement("w:sectPr");
    _xml.writeEmptyElement("w:pgSz");
    // Sizes are in twips, 1440 to the inch: 12240 by 15840 is 8.5 by 11 inches. An attribute goes
    // to the empty element written just before it, so the order of these calls matters.
    _xml.writeAttribute("w:w", "12240");
    _xml.writeAttribute("w:h", "15840");
    _xml.writeEmptyElement("w:pgMar");
    // With 1800 on each side the text is 12240 - 3600 = 8640 twips wide, which is 6 inches.
    for (auto [name, value] : {std::pair{"w:top", "1440"},
                               {"w:right", "1800"},
                               {"w:bottom", "1440"},
                               {"w:left", "1800"},
                               {"w:header", "720"},
                               {"w:footer", "720"},
                               {"w:gutter", "0"}})
      _xml.writeAttribute(name, value);
    _xml.writeEmptyElement("w:cols");
    _xml.writeAttribute("w:space", "720");
    _xml.writeEndElement();  // sectPr
    _xml.writeEndElement();  // body
    _xml.writeEndElement();  // document
    _xml.writeEndDocument();

    // The package is started after the XML is closed, because _document is complete just from that
    // point on.
    ZipPackage zip(target, "无法写入 Word 文件");
    zip.add_bytes("[Content_Types].xml", content_types());
    zip.add_bytes("_rels/.rels", kPackageRelsXml);
    zip.add_bytes("docProps/core.xml", core_properties());
    zip.add_bytes("docProps/app.xml", kAppXml);
    zip.add_bytes("word/document.xml", _document.toStdString());
    // Lists the pictures and links gathered while the articles were written; made any earlier, it
    // would miss some of them.
    zip.add_bytes("word/_rels/document.xml.rels", document_relationships());
    zip.add_bytes("word/styles.xml", kStylesXml);
    zip.add_bytes("word/settings.xml", kSettingsXml);
    // Pictures are stored as they are, without recompression.
    for (const Media& media : _media) zip.add_file("word/" + media.part, media.source);
    zip.commit();
  }

 private:
  // One paragraph per line that is not blank.
  void text_paragraphs(const std::string& text) {
    // Cuts at each newline: "a", an empty line and "b" give two paragraphs. A newline at the end
    // leaves an empty last piece, which the blank test drops.
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Trimming is used for the test alone; the line is written with its indentation.
      if (!QString::fromStdString(line).trimmed().isEmpty()) paragraph(line, nullptr);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  void pictures(BaseStorage& storage, const std::vector<Image>& images) {
    for (const Image& image : images) {
      picture(storage.find_best_image(image));
      // An empty paragraph after each picture keeps it apart from the next one and from the text
      // that follows.
      _xml.writeEmptyElement("w:p");
      _paragraphs++;
    }
  }

  // The planet's name and the topic's link, the link a hyperlink to the community's page.
  void source_paragraph(const ArticleEntity& article) {
    _xml.writeStartElement("w:p");
    std::string lead;
    // The gap of two spaces belongs to the lead run, outside the hyperlink, so neither it nor the
    // label is underlined.
    if (!article.planet.empty()) lead = kPlanetLabel + article.planet + (article.link.empty() ? "" : "  ");
    if (!article.link.empty()) lead += kLinkLabel;
    _xml.writeStartElement("w:r");
    runs(QString::fromStdString(lead));
    _xml.writeEndElement();
    if (!article.link.empty()) {
      // The link is stored before its id is made, so the first one is "rIdL1".
      // document_relationships counts the same list from 1 again; both must keep the same
      // numbering. The separate "rIdL" prefix keeps links from colliding with picture ids.
      _links.push_back(article.link);
      _xml.writeStartElement("w:hyperlink");
      _xml.writeAttribute("r:id", QString::fromStdString("rIdL" + std::to_string(_links.size())));
      _xml.writeStartElement("w:r");
      _xml.writeStartElement("w:rPr");
      // The schema fixes the order of run properties, with the colour before the underline.
      _xml.writeEmptyElement("w:color");
      _xml.writeAttribute("w:val", "0563C1");
      _xml.writeEmptyElement("w:u");
      _xml.writeAttribute("w:val", "single");
      _xml.writeEndElement();
      runs(QString::fromStdString(article.link));
      _xml.writeEndElement();
      _xml.writeEndElement();
    }
    _xml.writeEndElement();
    _paragraphs++;
  }

  // The style is a styleId from kStylesXml; null leaves the paragraph in the default style,
  // Normal.
  void paragraph(const std::string& text, const char* style) {
    _xml.writeStartElement("w:p");
    if (style) {
      // Paragraph properties have to precede the first run.
      _xml.writeStartElement("w:pPr");
      _xml.writeEmptyElement("w:pStyle");
      _xml.writeAttribute("w:val", style);
      _xml.writeEndElement();
    }
    _xml.writeStartElement("w:r");
    runs(QString::fromStdString(text));
    _xml.writeEndElement();
    _xml.writeEndElement();
    _paragraphs++;
  }

  // The characters as they are: a tab becomes Word's tab, a carriage return a line break.
  void runs(const QString& text) {
    QString chunk;
    auto flush = [&] {
      if (chunk.isEmpty()) return;
      _xml.writeStartElement("w:t");
      // Without this attribute Word drops spaces at either end of the text, such as the two before
      // a comment's date.
      _xml.writeAttribute("xml:space", "preserve");
      _xml.writeCharacters(chunk);
      _xml.writeEndElement();
      chunk.clear();
    };
    // Working on whole code points keeps a surrogate pair together, so an emoji is tested and
    // copied as one character. Example: "a", tab, "b" becomes a text element, a tab element and
    // another text element.
    for (char32_t c : text.toUcs4()) {
      // Tested before xml_char, which would accept these three characters as ordinary text.
      if (c == '\t' || c == '\r' || c == '\n') {
        flush();
        _xml.writeEmptyElement(c == '\t' ? "w:tab" : "w:br");
      } else if (xml_char(c)) {
        chunk += QString::fromUcs4(&c, 1);
      }
    }
    flush();
  }

  void picture(const fs::path& file) {
    // The picture is probed and its format settled before any XML is written, so a refused picture
    // leaves no half-open drawing.
    PictureInfo info = probe_picture(file);
    const char* extension = extension_of(info.format);
    if (!extension) throw ImageFormatError("Word 文档不支持此图片格式: " + utf8_text(file));
    // The reference points into the _media vector and holds until the next new picture is added;
    // none is added in the rest of this method.
    const Media& media = media_for(file, extension);
    const long long cx = kDocxPictureWidthEmu;
    // Height follows the picture's proportions at the fixed width: 800 by 600 pixels gives a
    // height of 0.75 times cx. The cast to double comes first, so the division is not cut to whole
    // numbers. Smaller pictures are widened to the same width.
    const long long cy = std::llround(double(cx) * info.height / info.width);
    // Counts drawings, not files: a picture shown twice shares one part but gets two drawing ids,
    // as ids of drawings should not repeat within a document.
    const QString id = QString::number(++_drawings);
    const QString name = "Picture " + id;

    _xml.writeStartElement("w:p");
    _xml.writeStartElement("w:r");
    _xml.writeStartElement("w:drawing");
    // An inline drawing sits in the line like a character, so the picture keeps its place between
    // the paragraphs around it.
    _xml.writeStartElement("wp:inline");
    for (const char* d : {"distT", "distB", "distL", "distR"}) _xml.writeAttribute(d, "0");
    _xml.writeEmptyElement("wp:extent");
    _xml.writeAttribute("cx", QString::number(cx));
    _xml.writeAttribute("cy", QString::number(cy));
    _xml.writeEmptyElement("wp:effectExtent");
    for (const char* d : {"l", "t", "r", "b"}) _xml.writeAttribute(d, "0");
    _xml.writeEmptyElement("wp:docPr");
    _xml.writeAttribute("id", id);
    _xml.writeAttribute("name", name);
    _xml.writeStartElement("wp:cNvGraphicFramePr");
    // Keeps the proportions when the user resizes the picture in Word.
    _xml.writeEmptyElement("a:graphicFrameLocks");
    _xml.writeAttribute("noChangeAspect", "1");
    _xml.writeEndElement();
    _xml.writeStartElement("a:graphic");
    _xml.writeStartElement("a:graphicData");
    // Tells the reader which kind of graphic follows; it has to be the namespace of the pic
    // elements inside.
    _xml.writeAttribute("uri", kPic);
    _xml.writeStartElement("pic:pic");
    _xml.writeStartElement("pic:nvPicPr");
    _xml.writeEmptyElement("pic:cNvPr");
    _xml.writeAttribute("id", id);
    _xml.writeAttribute("name", QString::fromStdString(utf8_text(utf8_path(media.part).filename())));
    _xml.writeEmptyElement("pic:cNvPicPr");
    _xml.writeEndElement();  // nvPicPr
    _xml.writeStartElement("pic:blipFill");
    _xml.writeEmptyElement("a:blip");
    // Joins the drawing to its file: the id is looked up in the document's relationships, which
    // lead to the part under "word/".
    _xml.writeAttribute("r:embed", QString::fromStdString(media.rel_id));
    _xml.writeStartElement("a:stretch");
    _xml.writeEmptyElement("a:fillRect");
    _xml.writeEndElement();  // stretch
    _xml.writeEndElement();  // blipFill
    _xml.writeStartElement("pic:spPr");
    _xml.writeStartElement("a:xfrm");
    _xml.writeEmptyElement("a:off");
    _xml.writeAttribute("x", "0");
    _xml.writeAttribute("y", "0");
    // The size of the shape itself, the same as the extent above that reserves room in the line;
    // change both together.
    _xml.writeEmptyElement("a:ext");
    _xml.writeAttribute("cx", QString::number(cx));
    _xml.writeAttribute("cy", QString::number(cy));
    _xml.writeEndElement();  // xfrm
    _xml.writeStartElement("a:prstGeom");
    _xml.writeAttribute("prst", "rect");
    _xml.writeEmptyElement("a:avLst");
    _xml.writeEndElement();  // prstGeom
    _xml.writeEndElement();  // spPr
    _xml.writeEndElement();  // pic
    _xml.writeEndElement();  // graphicData
    _xml.writeEndElement();  // graphic
    _xml.writeEndElement();  // inline
    _xml.writeEndElement();  // drawing
    _xml.writeEndElement();  // r
    _xml.writeEndElement();  // p
    _paragraphs++;
  }

  // One part per picture file, however often the document shows it.
  const Media& media_for(const fs::path& file, const char* extension) {
    // Files are compared by their path as given, so the same file under two spellings becomes two
    // parts.
    auto found = _media_by_file.find(file);
    if (found != _media_by_file.end()) return _media[found->second];
    // Part numbers start at 1, while "rId1" and "rId2" belong to the styles and settings. The
    // first picture is therefore "image1" with "rId3", the second "image2" with "rId4".
    std::size_t n = _media.size() + 1;
    _media.push_back(
        {file, "media/image" + std::to_string(n) + "." + extension, "rId" + std::to_string(n + 2), extension});
    // An index is stored and not a pointer, because the vector may move its elements when it
    // grows.
    _media_by_file.emplace(file, _media.size() - 1);
    return _media.back();
  }

  std::string content_types() const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    // The map reduces the pictures to one entry per extension, since a package may not declare the
    // same extension twice: three JPEG files and a PNG give two entries.
    std::map<std::string, std::string> types;
    for (const Media& media : _media) types[media.extension] = "image/" + media.extension;
    for (const auto& [extension, type] : types)
      xml += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
    // These parts end in ".xml" and would otherwise count as plain "application/xml"; the
    // overrides say what each one really is. A part added in save with a type of its own needs a
    // line here too.
    xml +=
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
        "<Override PartName=\"/word/settings.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
        "<Override PartName=\"/docProps/app.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
        "</Types>\n";
    return xml;
  }

  std::string document_relationships() const {
    const std::string base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        base + "styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + base +
        "settings\" Target=\"settings.xml\"/>";
    // Targets are relative to the folder of document.xml, so "media/image1.jpeg" means the entry
    // save adds as "word/media/image1.jpeg".
    for (const Media& media : _media)
      xml += "<Relationship Id=\"" + media.rel_id + "\" Type=\"" + base + "image\" Target=\"" + media.part + "\"/>";
    for (std::size_t i = 0; i < _links.size(); ++i) {
      // This XML is joined by hand and not by the stream writer, so the link must be escaped here:
      // a bare "&" between its query parameters would make the part invalid.
      QString target = QString::fromStdString(_links[i]).toHtmlEscaped();
      // Marked external, or the link would be looked up as a part inside the package.
      xml += "<Relationship Id=\"rIdL" + std::to_string(i + 1) + "\" Type=\"" + base + "hyperlink\" Target=\"" +
             target.toStdString() + "\" TargetMode=\"External\"/>";
    }
    return xml + "</Relationships>\n";
  }

  static std::string core_properties() {
    // In UTC the ISO format ends in "Z", the form the W3CDTF type declared below expects. Both
    // times are the moment of saving.
    std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
           now + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
           "</dcterms:modified></cp:coreProperties>\n";
  }

  // Declared before _xml, which is constructed with its address, and so also destroyed after it.
  QByteArray _document;
  QXmlStreamWriter _xml;
  std::vector<Media> _media;
  std::vector<std::string> _links;
  // Maps a picture's path to its index in _media.
  std::map<fs::path, std::size_t> _media_by_file;
  int _drawings = 0;
  // Counts the paragraphs written, blank ones after pictures included; save just asks whether
  // there were none.
  int _paragraphs = 0;
};

fs::path write_docx(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                    const std::vector<ArticleEntity>& articles) {
  check_export_name(folder_name);
  check_export_name(file_name);
  // The whole text is built in memory before the folder is made, so an article that fails, for
  // example on a picture format Word cannot take, leaves no new folder behind.
  DocxBuilder builder;
  for (const ArticleEntity& article : articles) builder.add_article(article);
  fs::path file = make_export_folder(output_dir, folder_name) / utf8_path(file_name + ".docx");
  builder.save(file);
  return file;
}

}  // namespace

fs::path export_docx(const fs::path& output_dir, const ArticleEntity& article) {
  return write_docx(output_dir, article.title, article.title, {article});
}

fs::path export_docx_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article) {
  return write_docx(output_dir, name, name, {article});
}

// All articles go through one builder in list order, so they share the picture parts and the
// numbering of links and drawings.
fs::path convergent_export_docx(const fs::path& output_dir, const std::string& folder_name,
                                const std::string& file_name, const std::vector<ArticleEntity>& articles) {
  return write_docx(output_dir, folder_name, file_name, articles);
}

}  // namespace tarnwick
