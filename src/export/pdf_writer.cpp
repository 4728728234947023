#include "export/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "db/storage.h"
#include "export/output_files.h"
#include "export/pdf_png_streams.h"
#include "export/picture.h"
#include "shell/errors.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// US Letter with one-inch margins and a frame padded by 6 points: 456 × 636 points of usable area.
constexpr double kPageWidth = 612;
constexpr double kPageHeight = 792;
constexpr double kInset = 72 + 6;
constexpr double kFrameLeft = kInset;
constexpr double kFrameTop = kInset;
constexpr double kFrameWidth = kPageWidth - 2 * kInset;
constexpr double kFrameHeight = kPageHeight - 2 * kInset;
constexpr double kFrameBottom = kFrameTop + kFrameHeight;
constexpr int kLineWidth = static_cast<int>(kFrameWidth * PANGO_SCALE);  // in pango units
constexpr double kSpaceAfterText = 14.4;
constexpr double kFuzz = 1e-6;

struct ParagraphStyle {
  double font_size;
  double leading;  // baseline to baseline
  double space_before;
  double space_after;
  bool centred;
};
constexpr ParagraphStyle kTitleStyle{12, 22, 0, 6, true};
constexpr ParagraphStyle kSubtitleStyle{10, 18, 12, 6, false};
constexpr ParagraphStyle kBodyStyle{10, 12, 6, 0, false};

// ---- Fonts -------------------------------------------------------------------------------------------------

// The built-in face, then the faces that print the characters it lacks: Chinese characters it does not have,
// then emoji and other symbols.
const char* const kFontFiles[] = {"SimSun.ttf", "DroidSansFallbackFull.ttf", "Symbola.ttf"};
constexpr std::size_t kFontCount = std::size(kFontFiles);
using FontFiles = std::array<fs::path, kFontCount>;

struct FontRegistry {
  std::mutex mutex;
  FontFiles files;
  FcConfig* config = nullptr;
  unsigned generation = 0;
  std::vector<PangoFontMap*> idle_maps;  // font maps of the current configuration that no document is using
};

FontRegistry& font_registry() {
  static auto* registry = new FontRegistry;  // lives to the end of the process, past thread-local cleanup
  return *registry;
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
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
      default:
        out += c;
    }
  }
  return out;
}

std::string family_of(FcConfig* config, const fs::path& file) {
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* path = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &path) == FcResultMatch &&
        fs::path(reinterpret_cast<const char*>(path)) == file &&
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
      return reinterpret_cast<const char*>(family);
  }
  return {};
}

// A configuration holding only our own files, so that the documents never depend on the system's fonts.
FcConfig* build_font_config(const FontFiles& files) {
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcConfigCreate(), FcConfigDestroy);
  std::string prefer;
  for (const fs::path& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw FileNotFoundError("字体文件不存在: " + file.string());
    std::string family;
    if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(file.c_str())) ||
        (family = family_of(config.get(), file)).empty())
      throw TarnwickError("无法读取字体文件 " + file.string());
    prefer += "<family>" + xml_escaped(family) + "</family>";
  }
  // "SimSun" resolves to the built-in face first, then to the others in order for the characters it lacks.
  std::string xml = "<?xml version=\"1.0\"?><fontconfig><alias binding=\"same\"><family>SimSun</family><prefer>" +
                    prefer + "</prefer></alias></fontconfig>";
  if (!FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue))
    throw TarnwickError("无法建立 PDF 字体配置");
  return config.release();
}

// The current configuration's generation, rebuilding it when the font files moved or disappeared.
unsigned ensure_font_config(FontRegistry& registry) {
  FontFiles files;
  for (std::size_t i = 0; i < kFontCount; ++i) files[i] = open_builtin_font(kFontFiles[i]);
  std::error_code ec;
  bool current = registry.config && registry.files == files &&
                 std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return fs::is_regular_file(f, ec); });
  if (!current) {
    FcConfig* config = build_font_config(files);
    if (registry.config) FcConfigDestroy(registry.config);  // font maps still using it hold their own reference
    for (PangoFontMap* map : registry.idle_maps) g_object_unref(map);
    registry.idle_maps.clear();
    registry.config = config;
    registry.files = files;
    ++registry.generation;
  }
  return registry.generation;
}

// A pango font map must not be used by two threads at once. Each document leases one for its whole run (its
// text is shaped on a worker thread) and gives it back afterwards, so the next document finds the faces loaded.
class FontMapLease {
 public:
  FontMapLease() {
    FontRegistry& registry = font_registry();
    std::lock_guard lock(registry.mutex);
    _generation = ensure_font_config(registry);
    if (!registry.idle_maps.empty()) {
      _map = registry.idle_maps.back();
      registry.idle_maps.pop_back();
      return;
    }
    _map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(_map), registry.config);
  }
  ~FontMapLease() {
    FontRegistry& registry = font_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.generation == _generation)
      registry.idle_maps.push_back(_map);
    else
      g_object_unref(_map);  // the font files changed meanwhile
  }
  FontMapLease(const FontMapLease&) = delete;
  FontMapLease& operator=(const FontMapLease&) = delete;

  PangoFontMap* get() const { return _map; }

 private:
  PangoFontMap* _map = nullptr;
  unsigned _generation = 0;
};

// ---- Content ------------------------------------------------------------------------------------------------

struct PlacedPicture {
  fs::path file;
  PictureInfo info;
  PlacedSize size;
  std::string stand_in;  // for a pass-through PNG: the bytes the PDF surface carries in its place
};

struct Block {
  enum class Kind { Paragraph, Space, Picture, PageBreak, Bookmark };
  Kind kind;
  const ParagraphStyle* style = nullptr;
  std::string text;
  double height = 0;
  std::size_t picture = 0;

  static Block paragraph(const ParagraphStyle& style, std::string text) {
    return {Kind::Paragraph, &style, std::move(text), 0, 0};
  }
  static Block space(double height) { return {Kind::Space, nullptr, {}, height, 0}; }
  static Block picture_at(std::size_t index) { return {Kind::Picture, nullptr, {}, 0, index}; }
  static Block page_break() { return {Kind::PageBreak, nullptr, {}, 0, 0}; }
  static Block bookmark(std::string title) { return {Kind::Bookmark, nullptr, std::move(title), 0, 0}; }
};

bool collapsible_space(QChar c) {
  // No-break spaces keep their meaning; every other kind of white space is collapsed.
  return c.isSpace() && c != QChar(0x00A0) && c != QChar(0x2007) && c != QChar(0x202F);
}

// Runs of white space become one space, white space at both ends goes, and control characters (which have no
// glyph) are dropped. Everything else reaches the page as it is: no character is read as markup.
std::string paragraph_text(const std::string& text) {
  QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString out;
  out.reserve(in.size());
  bool pending_space = false;
  for (QChar c : in) {
    if (collapsible_space(c)) {
      pending_space = !out.isEmpty();
      continue;
    }
    if (c.category() == QChar::Other_Control) continue;
    if (pending_space) out += QChar(' ');
    pending_space = false;
    out += c;
  }
  return out.toStdString();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

struct Content {
  std::vector<Block> blocks;
  std::vector<const Image*> pictures;
};

// What the document will hold, in order. Paragraphs keep their text as stored: the text thread tidies it as it
// shapes it. Pictures are only listed here: the picture thread finds and reads them.
Content collect(const std::vector<ArticleEntity>& articles, bool merged) {
  Content content;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const ArticleEntity& article = articles[i];
    if (merged && i > 0) content.blocks.push_back(Block::page_break());
    if (merged) content.blocks.push_back(Block::bookmark(article.title.empty() ? article.subtitle() : article.title));
    if (!article.title.empty()) content.blocks.push_back(Block::paragraph(kTitleStyle, article.title));
    if (std::string subtitle = article.subtitle(); !subtitle.empty())
      content.blocks.push_back(Block::paragraph(kSubtitleStyle, std::move(subtitle)));
    if (!article.text.empty()) {
      for (std::string& line : split_lines(article.text))
        content.blocks.push_back(Block::paragraph(kBodyStyle, std::move(line)));
      content.blocks.push_back(Block::space(kSpaceAfterText));
    }
    for (const Image& image : article.images) {
      content.blocks.push_back(Block::picture_at(content.pictures.size()));
      content.pictures.push_back(&image);
    }
  }
  return content;
}

// ---- Pictures -----------------------------------------------------------------------------------------------

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

void check_surface(cairo_surface_t* surface, const fs::path& file) {
  if (cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw ImageFormatError("无法处理图片 " + file.string() + ": " + cairo_status_to_string(status));
  }
}

// A JPEG goes into the PDF byte for byte: its data rides on an empty recording surface of its size, which the
// PDF surface writes out as a DCT stream without decoding anything. A pass-through PNG's stand-in rides the same
// way and is swapped for the PNG's data once the document is complete (PngStreams).
// The whole file in one buffer of its size, read in one go and left uninitialised before: photos are large.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
FileBytes* read_whole_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), std::fclose);
  std::error_code ec;
  const std::uintmax_t size = in ? fs::file_size(file, ec) : 0;
  if (!in || ec) {
    read_file_bytes(file);  // the error a missing or unreadable file gives everywhere else
    throw ImageFormatError("无法读取图片 " + file.string());
  }
  auto bytes = std::make_unique<FileBytes>();
  bytes->data.reset(new char[std::max<std::uintmax_t>(size, 1)]);
  bytes->size = std::fread(bytes->data.get(), 1, size, in.get());
  if (bytes->size != size) throw ImageFormatError("无法读取图片 " + file.string());
  return bytes.release();
}

SurfacePtr jpeg_surface(const PlacedPicture& picture) {
  FileBytes* bytes = nullptr;
  if (picture.stand_in.empty()) {
    bytes = read_whole_file(picture.file);
  } else {
    bytes = new FileBytes{std::make_unique<char[]>(picture.stand_in.size()), picture.stand_in.size()};
    std::copy(picture.stand_in.begin(), picture.stand_in.end(), bytes->data.get());
  }
  cairo_rectangle_t extents{0, 0, double(picture.info.width), double(picture.info.height)};
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR, &extents);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) delete bytes;
  check_surface(surface, picture.file);
  cairo_status_t status = cairo_surface_set_mime_data(
      surface, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(bytes->data.get()), bytes->size,
      [](void* data) { delete static_cast<FileBytes*>(data); }, bytes);
  if (status != CAIRO_STATUS_SUCCESS) {
    delete bytes;
    cairo_surface_destroy(surface);
    throw ImageFormatError("无法处理图片 " + picture.file.string());
  }
  return SurfacePtr(surface);
}

// Other pictures are decoded; the PDF surface stores their pixels losslessly (Flate).
SurfacePtr decoded_surface(const PlacedPicture& picture) {
  static cairo_user_data_key_t image_key;
  QImage decoded = decode_picture(picture.file);
  bool alpha = decoded.hasAlphaChannel();
  auto* image = new QImage(decoded.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32));
  decoded = QImage();
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(image->bits(), alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                          image->width(), image->height(), image->bytesPerLine());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) delete image;
  check_surface(surface, picture.file);
  cairo_surface_set_user_data(surface, &image_key, image, [](void* data) { delete static_cast<QImage*>(data); });
  return SurfacePtr(surface);
}

SurfacePtr picture_surface(const PlacedPicture& picture) {
  return picture.info.jpeg_pass_through || !picture.stand_in.empty() ? jpeg_surface(picture) : decoded_surface(picture);
}

// A picture read, sized and ready to draw; no surface when the picture has no file to show.
struct PreparedPicture {
  PlacedPicture placed;
  SurfacePtr surface;
};

// Prepares the document's pictures in order on the picture thread. A pass-through PNG gets the stand-in of the
// next number and its file is listed in `pngs`, which the writer reads once the thread has ended.
class PicturePreparer {
 public:
  PicturePreparer(const PngStreams& png_streams, bool merged) : _png_streams(png_streams), _merged(merged) {}

  PreparedPicture prepare(const Image& image) {
    fs::path file = _storage.find_best_image(image);
    if (!_storage.file_exists(file)) return {};  // not even the not-found picture is installed
    PreparedPicture picture{{file, probe_picture(file), {}, {}}, nullptr};
    PlacedPicture& placed = picture.placed;
    placed.size = placed_image_size(placed.info.shown_width(), placed.info.shown_height(), _merged);
    if (placed.info.png_pass_through) {
      placed.stand_in = _png_streams.stand_in(pngs.size(), placed.info.width, placed.info.height);
      pngs.push_back(file);
    }
    picture.surface = picture_surface(placed);
    return picture;
  }

  std::vector<fs::path> pngs;

 private:
  const PngStreams& _png_streams;
  const bool _merged;
  BaseStorage _storage;
};

// Makes a document's items in order on a worker thread, a few ahead of the drawing thread that takes them, so
// that memory stays flat however long the document is. Items the drawing thread gives back are released on the
// worker (pango objects belong to the thread that shapes with their font map); whatever is left is released once
// the worker has ended. An error met while making an item is rethrown by next(), and the worker stops there.
template <typename Item>
class Pipeline {
 public:
  using Make = std::function<Item(std::size_t)>;
  using Release = std::function<void(Item&)>;

  Pipeline(
      std::size_t count, std::size_t ahead, Make make, Release release = [](Item&) {})
      : _count(count), _ahead(ahead), _make(std::move(make)), _release(std::move(release)) {
    if (_count > 0) _thread = std::thread([this] { run(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
    for (Entry& entry : _ready)
      if (!entry.error) _release(entry.item);
    for (Item& item : _returned) _release(item);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Item next() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_ready.empty(); });
    Entry entry = std::move(_ready.front());
    _ready.pop_front();
    const bool refill = _ready.size() == _ahead / 2;
    lock.unlock();
    if (refill) _changed.notify_all();
    if (entry.error) std::rethrow_exception(entry.error);
    return std::move(entry.item);
  }

  void give_back(Item item) {
    std::lock_guard lock(_mutex);
    _returned.push_back(std::move(item));
  }

 private:
  struct Entry {
    Item item;
    std::exception_ptr error;
  };

  void run() {
    for (std::size_t i = 0; i < _count; ++i) {
      Entry entry{};
      try {
        entry.item = _make(i);
      } catch (...) {
        entry.error = std::current_exception();
      }
      std::unique_lock lock(_mutex);
      // A full queue waits until half of it is taken, so that the threads do not wake each other for every item.
      if (_ready.size() >= _ahead) _changed.wait(lock, [this] { return _stop || _ready.size() <= _ahead / 2; });
      if (_stop) {
        lock.unlock();
        if (!entry.error) _release(entry.item);
        return;
      }
      bool failed = bool(entry.error);
      _ready.push_back(std::move(entry));
      std::vector<Item> returned;
      returned.swap(_returned);
      lock.unlock();
      _changed.notify_all();
      for (Item& item : returned) _release(item);
      if (failed) return;
    }
  }

  const std::size_t _count;
  const std::size_t _ahead;
  Make _make;
  Release _release;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Entry> _ready;
  std::vector<Item> _returned;
  bool _stop = false;
  std::thread _thread;
};

// Maps the stored pixels of a picture with this EXIF orientation onto its upright form.
cairo_matrix_t orientation_matrix(int orientation, double w, double h) {
  cairo_matrix_t m;
  switch (orientation) {
    case 2:
      cairo_matrix_init(&m, -1, 0, 0, 1, w, 0);
      break;
    case 3:
      cairo_matrix_init(&m, -1, 0, 0, -1, w, h);
      break;
    case 4:
      cairo_matrix_init(&m, 1, 0, 0, -1, 0, h);
      break;
    case 5:
      cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0);
      break;
    case 6:
      cairo_matrix_init(&m, 0, 1, -1, 0, h, 0);
      break;
    case 7:
      cairo_matrix_init(&m, 0, -1, -1, 0, h, w);
      break;
    case 8:
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, w);
      break;
    default:
      cairo_matrix_init_identity(&m);
  }
  return m;
}

// ---- Drawing ------------------------------------------------------------------------------------------------

struct PdfSink {
  std::FILE* file = nullptr;
  int error = 0;
  bool discard = false;
};

constexpr unsigned int kDirectWrite = 64 * 1024;

cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PdfSink*>(closure);
  if (sink->discard || sink->error) return CAIRO_STATUS_WRITE_ERROR;
  auto failed = [sink] {
    sink->error = errno ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  };
  if (length < kDirectWrite)
    return std::fwrite(data, 1, length, sink->file) == length ? CAIRO_STATUS_SUCCESS : failed();
  // A picture's data goes to the file directly rather than through the stream's buffer: one copy less.
  if (std::fflush(sink->file) != 0) return failed();
  for (unsigned int done = 0; done < length;) {
    ssize_t n = ::write(fileno(sink->file), data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    done += static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// A run's logical width from its glyphs' advances. It is what pango's extents give, but pango would ask the
// font for every glyph's extents again to get there: the one cost of shaping that grows with every glyph drawn.
int run_width(const PangoGlyphItem* run) {
  return run->start_x_offset + pango_glyph_string_get_width(run->glyphs) + run->end_x_offset;
}

int line_width(const PangoLayoutLine* line) {
  int width = 0;
  for (const GSList* run = line->runs; run; run = run->next)
    width += run_width(static_cast<PangoGlyphItem*>(run->data));
  return width;
}

// A paragraph shaped into lines on the text thread, ready to be placed on the pages. A line is either a run of
// glyph items cut from the paragraph shaped as one line, or a line of a layout that pango wrapped itself.
struct ShapedLine {
  double x = 0;  // left offset in points
  std::vector<PangoGlyphItem*> runs;
  PangoLayoutLine* layout_line = nullptr;
};
struct ShapedParagraph {
  const ParagraphStyle* style = nullptr;
  std::string text;               // what the glyph items index into
  PangoLayout* layout = nullptr;  // owns the layout lines
  std::vector<ShapedLine> lines;  // the glyph items are owned here; all released on the text thread
};

void release(ShapedParagraph& shaped) {
  for (ShapedLine& line : shaped.lines)
    for (PangoGlyphItem* run : line.runs) pango_glyph_item_free(run);
  shaped.lines.clear();
  if (shaped.layout) g_object_unref(std::exchange(shaped.layout, nullptr));
}

// Where a line of this width starts in a layout of layout_width, as pango places it: centred lines are rounded
// to whole points when both widths are whole.
double line_offset(int layout_width, int width, bool centred) {
  if (!centred) return 0;
  int x = (layout_width - width) / 2;
  if (((layout_width | width) & (PANGO_SCALE - 1)) == 0) x = PANGO_UNITS_ROUND(x);
  return double(x) / PANGO_SCALE;
}

// Shapes paragraphs on the text thread: fonts, glyphs, line breaks and every line's offset, so that drawing
// a line later reads nothing but its glyphs.
class ParagraphShaper {
 public:
  explicit ParagraphShaper(PangoContext* context) {
    _attrs = pango_attr_list_new();
    pango_attr_list_insert(_attrs, pango_attr_insert_hyphens_new(FALSE));
    for (const ParagraphStyle* style : {&kTitleStyle, &kSubtitleStyle, &kBodyStyle}) {
      PangoLayout* layout = pango_layout_new(context);
      PangoFontDescription* font = pango_font_description_new();
      pango_font_description_set_family(font, "SimSun");
      pango_font_description_set_absolute_size(font, style->font_size * PANGO_SCALE);
      pango_layout_set_font_description(layout, font);
      pango_font_description_free(font);
      pango_layout_set_width(layout, kLineWidth);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_auto_dir(layout, FALSE);
      pango_layout_set_alignment(layout, style->centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
      pango_layout_set_attributes(layout, _attrs);
      _layouts.push_back({style, layout});
      PangoLayout* one_line = pango_layout_copy(layout);
      pango_layout_set_width(one_line, -1);
      _one_line_layouts.push_back({style, one_line});
    }
  }
  ~ParagraphShaper() {
    for (auto& [style, layout] : _layouts) g_object_unref(layout);
    for (auto& [style, layout] : _one_line_layouts) g_object_unref(layout);
    pango_attr_list_unref(_attrs);
  }
  ParagraphShaper(const ParagraphShaper&) = delete;
  ParagraphShaper& operator=(const ParagraphShaper&) = delete;

  ShapedParagraph shape(const ParagraphStyle& style, std::string text) const {
    ShapedParagraph shaped{&style, std::move(text), nullptr, {}};
    const std::string& t = shaped.text;
    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> one_line(pango_layout_copy(one_line_for(style)),
                                                                     g_object_unref);
    pango_layout_set_text(one_line.get(), t.data(), static_cast<int>(t.size()));
    std::vector<int> offsets;  // of each character, and of the end
    for (const char* at = t.c_str(); at < t.c_str() + t.size(); at = g_utf8_next_char(at))
      offsets.push_back(static_cast<int>(at - t.c_str()));
    offsets.push_back(static_cast<int>(t.size()));
    std::vector<int> ends = line_ends(one_line.get(), t, offsets);

    bool left_to_right = pango_layout_get_line_count(one_line.get()) == 1;
    const PangoLayoutLine* line = pango_layout_get_line_readonly(one_line.get(), 0);
    for (const GSList* run = line->runs; run && left_to_right; run = run->next)
      left_to_right = static_cast<const PangoGlyphItem*>(run->data)->item->analysis.level % 2 == 0;
    if (left_to_right)
      cut_into_lines(shaped, line, offsets, ends);
    else
      wrap_with_pango(shaped, offsets, ends);
    return shaped;
  }

 private:
  // Where the lines of a paragraph laid out as one line end, as character indexes. Lines break at spaces;
  // Unicode line breaking also breaks inside a run without spaces (between Chinese characters, after a hyphen or a
  // slash), but only in a run wider than the line, so that a shorter run moves to the next line whole; a part
  // still too wide breaks between characters. A space at the end of a line may overhang it.
  static std::vector<int> line_ends(PangoLayout* layout, const std::string& text, const std::vector<int>& offsets) {
    int n_attrs = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &n_attrs);
    const int n = static_cast<int>(offsets.size()) - 1;  // characters
    if (n_attrs != n + 1) return {n};
    std::vector<int> widths(static_cast<std::size_t>(n), 0);
    for (const GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next)
      for (const GSList* l = static_cast<PangoLayoutLine*>(line->data)->runs; l; l = l->next) {
        auto* run = static_cast<PangoGlyphItem*>(l->data);
        auto first = std::lower_bound(offsets.begin(), offsets.end(), run->item->offset);
        pango_glyph_item_get_logical_widths(run, text.c_str(), widths.data() + (first - offsets.begin()));
      }
    std::vector<std::int64_t> before(static_cast<std::size_t>(n) + 1, 0);  // width of the characters before c
    for (int c = 0; c < n; ++c) before[c + 1] = before[c] + widths[c];

    auto is_space = [&](int c) { return text[static_cast<std::size_t>(offsets[c])] == ' '; };
    std::vector<char> in_long_run(static_cast<std::size_t>(n), 0);
    const int keep_limit = static_cast<int>((kFrameWidth - 0.5) * PANGO_SCALE);
    for (int c = 0; c < n;) {
      int end = c;
      while (end < n && !is_space(end)) ++end;
      if (before[end] - before[c] > keep_limit) std::fill(in_long_run.begin() + c, in_long_run.begin() + end, 1);
      c = end + 1;
    }
    // Breaks before character c (0 < c < n).
    auto word_break = [&](int c) {
      return attrs[c].is_line_break && (is_space(c - 1) || is_space(c) || in_long_run[c]);
    };
    auto char_break = [&](int c) { return word_break(c) || (in_long_run[c] && attrs[c].is_char_break); };
    auto fits = [&](int start, int c) {  // characters [start, c) on one line, a space at its end overhanging
      return before[c] - before[start] - (c > start && is_space(c - 1) ? widths[c - 1] : 0) <= kLineWidth;
    };
    // The last break after start allowed by `allowed` that leaves a line that fits, or -1.
    auto last_fitting = [&](int start, auto allowed) {
      int found = -1;
      for (int c = start + 1; c < n; ++c) {
        if (allowed(c) && fits(start, c)) found = c;
        if (before[c] - before[start] > kLineWidth) break;  // no later break fits either
      }
      return found;
    };

    std::vector<int> ends;
    for (int start = 0; start < n;) {
      int end = n;
      if (!fits(start, n)) {
        end = last_fitting(start, word_break);
        if (end < 0) end = last_fitting(start, char_break);
        if (end < 0) {  // not even one character fits: it gets the line to itself
          end = start + 1;
          while (end < n && !attrs[end].is_char_break) ++end;
        }
      }
      ends.push_back(end);
      start = end;
    }
    if (ends.empty()) ends.push_back(0);  // an empty paragraph still takes its line
    return ends;
  }

  // Left-to-right text is cut into its lines from the glyphs of the one line: pango's own wrapping shapes what is
  // left of a paragraph again for every line it makes, which doubles the cost of a whole document.
  static void cut_into_lines(ShapedParagraph& shaped, const PangoLayoutLine* line, const std::vector<int>& offsets,
                             const std::vector<int>& ends) {
    const std::string& text = shaped.text;
    std::vector<PangoGlyphItem*> runs;  // copies, cut into the lines below
    for (const GSList* l = line->runs; l; l = l->next)
      runs.push_back(pango_glyph_item_copy(static_cast<PangoGlyphItem*>(l->data)));
    std::size_t next = 0;
    auto take_run = [&]() { return next < runs.size() ? runs[next++] : nullptr; };
    PangoGlyphItem* rest = take_run();
    for (int end : ends) {
      ShapedLine shaped_line;
      const int end_byte = offsets[end];
      while (rest && rest->item->offset < end_byte) {
        if (rest->item->offset + rest->item->length <= end_byte) {
          shaped_line.runs.push_back(rest);
          rest = take_run();
          continue;
        }
        // The rest of the run goes on: the part before end_byte (to its cluster's end) ends this line.
        PangoGlyphItem* part = pango_glyph_item_split(rest, text.c_str(), end_byte - rest->item->offset);
        if (part) {
          shaped_line.runs.push_back(part);
        } else {
          shaped_line.runs.push_back(rest);
          rest = take_run();
        }
        break;
      }
      int width = 0;
      for (PangoGlyphItem* run : shaped_line.runs) width += run_width(run);
      shaped_line.x = line_offset(kLineWidth, width, shaped.style->centred);
      shaped.lines.push_back(std::move(shaped_line));
    }
    // Whatever a cluster boundary pushed past the last line still belongs on it.
    for (; rest; rest = take_run()) shaped.lines.back().runs.push_back(rest);
  }

  // Text with a right-to-left part is wrapped by pango, which reorders every line it makes, at the same breaks:
  // no break is allowed inside a line.
  void wrap_with_pango(ShapedParagraph& shaped, const std::vector<int>& offsets, const std::vector<int>& ends) const {
    const ParagraphStyle& style = *shaped.style;
    const std::string& text = shaped.text;
    PangoLayout* layout = pango_layout_copy(layout_for(style));
    shaped.layout = layout;
    PangoAttrList* attrs = pango_attr_list_copy(_attrs);
    int start = 0;
    for (int end : ends) {
      PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
      keep->start_index = static_cast<guint>(offsets[start]);
      keep->end_index = static_cast<guint>(offsets[end]);
      pango_attr_list_insert(attrs, keep);
      start = end;
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    const int layout_width = pango_layout_get_width(layout);
    for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
      auto* l = static_cast<PangoLayoutLine*>(line->data);
      shaped.lines.push_back({line_offset(layout_width, line_width(l), style.centred), {}, l});
    }
  }

  static PangoLayout* find_layout(const std::vector<std::pair<const ParagraphStyle*, PangoLayout*>>& layouts,
                                  const ParagraphStyle& style) {
    for (auto& [s, layout] : layouts)
      if (s == &style) return layout;
    return layouts.back().second;
  }
  PangoLayout* layout_for(const ParagraphStyle& style) const { return find_layout(_layouts, style); }
  PangoLayout* one_line_for(const ParagraphStyle& style) const { return find_layout(_one_line_layouts, style); }

  PangoAttrList* _attrs;
  std::vector<std::pair<const ParagraphStyle*, PangoLayout*>> _layouts;
  std::vector<std::pair<const ParagraphStyle*, PangoLayout*>> _one_line_layouts;  // the same, never wrapped
};

// Places shaped paragraphs and pictures on the pages, in the drawing thread.
class PageFlow {
 public:
  explicit PageFlow(cairo_t* cr) : _cr(cr) {}

  void paragraph(const ShapedParagraph& shaped) {
    const ParagraphStyle& style = *shaped.style;
    if (!_page_empty) _y += style.space_before;
    for (const ShapedLine& line : shaped.lines) {
      if (!_page_empty && _y + style.leading > kFrameBottom + kFuzz) new_page();
      const double baseline = _y + style.font_size;
      if (line.layout_line) {
        cairo_move_to(_cr, kFrameLeft + line.x, baseline);
        pango_cairo_show_layout_line(_cr, line.layout_line);
      }
      double x = kFrameLeft + line.x;
      for (PangoGlyphItem* run : line.runs) {
        cairo_move_to(_cr, x, baseline);
        pango_cairo_show_glyph_item(_cr, shaped.text.c_str(), run);
        x += double(run_width(run)) / PANGO_SCALE;
      }
      _y += style.leading;
      _page_empty = false;
    }
    _y += style.space_after;
  }

  void space(double height) {
    if (!_page_empty) _y += height;
  }

  void picture(const PlacedPicture& picture, cairo_surface_t* surface) {
    const PlacedSize& size = picture.size;
    if (!_page_empty && _y + size.height > kFrameBottom + kFuzz) new_page();
    double stored_w = picture.info.width, stored_h = picture.info.height;
    int orientation = picture.info.jpeg_pass_through ? picture.info.orientation : 1;
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
      stored_w = cairo_image_surface_get_width(surface);
      stored_h = cairo_image_surface_get_height(surface);
    }
    double shown_w = orientation >= 5 ? stored_h : stored_w;
    double shown_h = orientation >= 5 ? stored_w : stored_h;
    cairo_save(_cr);
    cairo_translate(_cr, kFrameLeft + (kFrameWidth - size.width) / 2, _y);
    cairo_scale(_cr, size.width / shown_w, size.height / shown_h);
    cairo_matrix_t upright = orientation_matrix(orientation, stored_w, stored_h);
    cairo_transform(_cr, &upright);
    cairo_set_source_surface(_cr, surface, 0, 0);
    cairo_paint(_cr);
    cairo_restore(_cr);
    _y += size.height;
    _page_empty = false;
  }

  void page_break() {
    if (!_page_empty) new_page();
  }

  // An outline entry for what follows, pointing at the top of the current page.
  void bookmark(const std::string& title) {
    const std::string link = "page=" + std::to_string(_page) + " pos=[0 0]";
    cairo_pdf_surface_add_outline(cairo_get_target(_cr), CAIRO_PDF_OUTLINE_ROOT, title.c_str(), link.c_str(),
                                  cairo_pdf_outline_flags_t(0));
  }

  void finish() { cairo_show_page(_cr); }

 private:
  void new_page() {
    cairo_show_page(_cr);
    ++_page;
    _y = kFrameTop;
    _page_empty = true;
  }

  cairo_t* _cr;
  double _y = kFrameTop;
  bool _page_empty = true;
  int _page = 1;
};

PangoContext* new_text_context(PangoFontMap* map, cairo_t* cr) {
  PangoContext* context = pango_font_map_create_context(map);
  // Unhinted metrics at 72 dpi: a 10-point font is 10 units on the page and glyphs sit where they were measured.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(context, 72);
  pango_context_set_round_glyph_positions(context, FALSE);
  pango_cairo_update_context(cr, context);
  return context;
}

fs::path write_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                   const std::vector<ArticleEntity>& articles, bool merged) {
  check_export_name(folder_name);
  check_export_name(file_name);
  FontMapLease font_map;
  Content content = collect(articles, merged);
  PngStreams png_streams;
  PicturePreparer preparer(png_streams, merged);
  fs::path folder = make_export_folder(output_dir, folder_name);

  PendingFile pending(folder / (file_name + ".pdf"));
  PdfSink sink;
  sink.file = std::fopen(pending.temp_path().c_str(), "wb");
  if (!sink.file) throw_file_error("无法写入文件", pending.target(), errno);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_guard(sink.file, std::fclose);
  std::setvbuf(sink.file, nullptr, _IOFBF, 1 << 20);
  {
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(write_to_sink, &sink, kPageWidth, kPageHeight));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, file_name.c_str());
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
    std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(new_text_context(font_map.get(), cr.get()),
                                                                     g_object_unref);
    try {
      // Three threads: pictures are read and text is shaped ahead of the thread that draws the pages.
      Pipeline<PreparedPicture> pictures(content.pictures.size(), 4,
                                         [&](std::size_t i) { return preparer.prepare(*content.pictures[i]); });
      std::vector<const Block*> paragraphs;
      for (const Block& block : content.blocks)
        if (block.kind == Block::Kind::Paragraph) paragraphs.push_back(&block);
      ParagraphShaper shaper(context.get());
      Pipeline<ShapedParagraph> text(
          paragraphs.size(), 64,
          [&](std::size_t i) { return shaper.shape(*paragraphs[i]->style, paragraph_text(paragraphs[i]->text)); },
          release);
      PageFlow flow(cr.get());
      for (const Block& block : content.blocks) {
        switch (block.kind) {
          case Block::Kind::Paragraph: {
            ShapedParagraph shaped = text.next();
            flow.paragraph(shaped);
            text.give_back(std::move(shaped));
            break;
          }
          case Block::Kind::Space:
            flow.space(block.height);
            break;
          case Block::Kind::Picture: {
            PreparedPicture picture = pictures.next();
            if (picture.surface) flow.picture(picture.placed, picture.surface.get());
            break;
          }
          case Block::Kind::PageBreak:
            flow.page_break();
            break;
          case Block::Kind::Bookmark:
            flow.bookmark(block.text);
            break;
        }
        if (sink.error) break;
      }
      flow.finish();
    } catch (...) {
      sink.discard = true;  // nothing more is written; the temporary file goes away
      throw;
    }
    cr.reset();
    cairo_surface_finish(surface.get());
    if (sink.error) throw_file_error("无法写入文件", pending.target(), sink.error);
    if (cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
      throw TarnwickError("无法生成 PDF 文件 " + pending.target().string() + ": " + cairo_status_to_string(status));
  }
  if (!preparer.pngs.empty()) png_streams.append(sink.file, pending.temp_path(), preparer.pngs);
  std::FILE* file = file_guard.release();
  if (std::fclose(file) != 0) throw_file_error("无法写入文件", pending.target(), errno);
  pending.commit();
  return pending.target();
}

}  // namespace

void init_pdf_fonts() {
  FontMapLease lease;  // builds the configuration, and one font map that the first document then finds ready
}

PlacedSize placed_image_size(int width, int height, bool merged) {
  const double w = width, h = height, r = h / w;
  if (w <= kFrameWidth && h <= kFrameHeight) return {w, h};
  if (w / kFrameWidth > h / kFrameHeight) {
    double placed_h = kFrameWidth * r;
    return {kFrameWidth, merged ? std::trunc(placed_h) : placed_h};
  }
  return {std::trunc(kFrameHeight / r), kFrameHeight};
}

fs::path export_pdf(const fs::path& output_dir, const ArticleEntity& article) {
  return write_pdf(output_dir, article.title, article.title, {article}, false);
}

fs::path export_pdf_as(const fs::path& output_dir, const std::string& name, const ArticleEntity& article) {
  return write_pdf(output_dir, name, name, {article}, false);
}

fs::path convergent_export_pdf(const fs::path& output_dir, const std::string& folder_name, const std::string& file_name,
                               const std::vector<ArticleEntity>& articles) {
  return write_pdf(output_dir, folder_name, file_name, articles, true);
}

}  // namespace tarnwick
