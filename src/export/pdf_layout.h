// The page geometry and paragraph styles every part of the PDF writer shares: US Letter with one-inch margins
// and a frame padded by 6 points, which leaves 456 × 636 points of usable area.
#pragma once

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

}  // namespace tarnwick::pdf
