// The application font: the built-in face registered with Qt, so Chinese reads correctly on a machine without
// CJK fonts.
#pragma once

namespace tarnwick {

// Registers the built-in Song face and its fallback with Qt and makes them the application font,
// so Chinese reads correctly on a machine without CJK fonts. Call once, before any worker starts.
void register_application_fonts();

}  // namespace tarnwick
