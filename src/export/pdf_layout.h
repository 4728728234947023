// The page geometry and paragraph styles every part of the PDF writer shares: US Letter (or A4) with one-inch
// margins and a frame padded by 6 points, which leaves 456 × 636 points of usable area on US Letter.
#pragma once

#include "export/pdf_writer.h"

namespace tarnwick::pdf {

constexpr double kPageWidth = 612;
constexpr double kPageHeight = 792;
constexpr double kInset = 72 + 6;
constexpr double kFrameLeft = kInset;
constexpr double kFrameTop = kInset;
constexpr double kFrameWidth = kPageWidth - 2 * kInset;
constexpr double kFrameHeight = kPageHeight - 2 * kInset;
constexpr double kFrameBottom = kFrameTop + kFrameHeight;
constexpr int kUnitsPerPoint = 1024;  // pango's units
constexpr int kLineWidth = static_cast<int>(kFrameWidth * kUnitsPerPoint);
constexpr double kSpaceAfterText = 14.4;
constexpr double kFuzz = 1e-6;
// The page number's baseline, this far above the page's bottom edge (inside the bottom margin).
constexpr double kFooterBaseline = 40;
constexpr double kFooterFontSize = 9;

// One paper's page and frame, in points.
struct PageGeometry {
  double page_width = kPageWidth;
  double page_height = kPageHeight;

  double frame_left() const { return kInset; }
  double frame_top() const { return kInset; }
  double frame_width() const { return page_width - 2 * kInset; }
  double frame_height() const { return page_height - 2 * kInset; }
  double frame_bottom() const { return page_height - kInset; }
  int line_width() const { return static_cast<int>(frame_width() * kUnitsPerPoint); }
};
// US Letter is 612 × 792 points; A4 is 210 × 297 mm.
constexpr PageGeometry page_geometry(PaperSize paper) {
  return paper == PaperSize::A4 ? PageGeometry{595.2756, 841.8898} : PageGeometry{};
}

struct ParagraphStyle {
  double font_size;
  double leading;  // baseline to baseline
  double space_before;
  double space_after;
  bool centred;
};
inline constexpr ParagraphStyle kTitleStyle{12, 22, 0, 6, true};
inline constexpr ParagraphStyle kSubtitleStyle{10, 18, 12, 6, false};
inline constexpr ParagraphStyle kBodyStyle{10, 12, 6, 0, false};
// The planet and link line under the subtitle; the comments' heading and each comment's author line.
inline constexpr ParagraphStyle kSourceStyle{9, 14, 0, 6, false};
inline constexpr ParagraphStyle kCommentsHeadingStyle{11, 18, 12, 2, false};
inline constexpr ParagraphStyle kCommentAuthorStyle{9, 14, 10, 0, false};
inline constexpr ParagraphStyle kFooterStyle{kFooterFontSize, kFooterFontSize, 0, 0, false};

}  // namespace tarnwick::pdf
