#include "export/pdf_fonts.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "export/pdf_writer.h"
#include "platform/files.h"
#include "shell/errors.h"
#include "shell/utils.h"

namespace tarnwick {
namespace pdf {

namespace fs = std::filesystem;

namespace {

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
        path_from_utf8(reinterpret_cast<const char*>(path)) == file &&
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
    const std::string name = library_path(file);
    if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(name.c_str())) ||
        (family = family_of(config.get(), file)).empty())
      throw TarnwickError("无法读取字体文件 " + file.string());
    prefer += "<family>" + xml_escaped(family) + "</family>";
  }
  // The text family resolves to the built-in face first, then to the others in order for the characters it lacks.
  std::string xml = "<?xml version=\"1.0\"?><fontconfig><alias binding=\"same\"><family>" + std::string(kTextFamily) +
                    "</family><prefer>" + prefer + "</prefer></alias></fontconfig>";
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

}  // namespace

FontMapLease::FontMapLease() {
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

FontMapLease::~FontMapLease() {
  FontRegistry& registry = font_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.generation == _generation)
    registry.idle_maps.push_back(_map);
  else
    g_object_unref(_map);  // the font files changed meanwhile
}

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

}  // namespace pdf

void init_pdf_fonts() {
  pdf::FontMapLease lease;  // builds the configuration, and one font map that the first document then finds ready
}

}  // namespace tarnwick
