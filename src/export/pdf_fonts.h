// The PDF writer's fonts: a private fontconfig holding only the built-in face and its fallbacks, so a document
// looks the same on every machine; font maps are leased per document because pango's are not thread-safe.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

// The PDF writer's fonts: its own fontconfig configuration holding only the built-in face and the fallbacks, and
// the pango font maps documents lease from it.
namespace tarnwick::pdf {

// The family name every paragraph asks for: the built-in face, then the fallbacks for what it lacks.
inline constexpr const char* kTextFamily = "SimSun";

// A pango font map must not be used by two threads at once. Each document leases one for its whole run (its
// text is shaped on a worker thread) and gives it back afterwards, so the next document finds the faces loaded.
class FontMapLease {
 public:
  // Fails when a font file is missing or unreadable, naming the file.
  FontMapLease();
  ~FontMapLease();
  FontMapLease(const FontMapLease&) = delete;
  FontMapLease& operator=(const FontMapLease&) = delete;

  PangoFontMap* get() const { return _map; }

 private:
  PangoFontMap* _map = nullptr;
  unsigned _generation = 0;
};

// A pango context on the font map for text drawn with cr: unhinted metrics at 72 dpi.
PangoContext* new_text_context(PangoFontMap* map, cairo_t* cr);

}  // namespace tarnwick::pdf
