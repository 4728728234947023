#include "ui/widget/card_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHash>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QUrl>

#include "platform/system.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/palette.h"

#include <algorithm>

namespace tarnwick {

namespace {

// The smallest card text size that is drawn as set.
constexpr int kSmallestCardFont = 8;

DesktopActions system_actions() {
  return DesktopActions{
      [](const std::filesystem::path& path) { explore_image(path); },
      [](const std::string& link) {
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(link))))
          get_logger("ui")->error("无法打开链接: {}", link);
      },
      [](const std::filesystem::path& path) { reveal_dir(path); },
  };
}

// The picture at `path`, or the not-found picture when it is missing or undecodable; null when even the
// built-in picture cannot be read.
QImage picture_or_not_found(const std::filesystem::path& path, bool& found) {
  found = false;
  try {
    QImage image = open_external_image(path);
    found = true;
    return image;
  } catch (const FileNotFoundError&) {
  } catch (const ImageFormatError& e) {
    get_logger("ui")->warn("缩略图不是图片: {}", e.what());
  }
  try {
    return open_not_found_image();
  } catch (const TarnwickError& e) {
    get_logger("ui")->error("内置的图片缺失占位图无法读取: {}", e.what());
    return QImage();
  }
}

// Measuring a colour emoji loads its glyph, a PNG inside the font that FreeType decodes anew every time; each
// page of cards holds dozens of these buttons, so one measurement per emoji and font serves them all.
class EmojiButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // The key joins what the measurement depends on here: the text, the font and the style sheet.
  // The table is shared by all these buttons without a lock, which fits widgets living on the
  // window thread. A hint asked for before the style sheet is set gets an entry of its own.
  QSize sizeHint() const override {
    static QHash<QString, QSize> measured;
    const QString key = text() + QLatin1Char('\n') + font().key() + QLatin1Char('\n') + styleSheet();
    auto found = measured.constFind(key);
    if (found != measured.constEnd()) return *found;
    QSize size = QPushButton::sizeHint();
    measured.insert(key, size);
    return size;
  }
};

}  // namespace

// Returns a reference to the single set, created on the first call, so assigning to a member
// changes it for every user.
DesktopActions& desktop_actions() {
  static DesktopActions actions = system_actions();
  return actions;
}

void reset_desktop_actions() {
  desktop_actions() = system_actions();
}

// The picture is stretched to a square without keeping its proportions: at size 100, a 300 × 100
// picture is squeezed to 100 × 100. If even the fallback is null, the label stays blank but keeps
// its size.
Thumbnail::Thumbnail(const Image& image, int size, QWidget* parent) : QLabel(parent) {
  setFixedSize(size, size);
  QImage picture = picture_or_not_found(image.thumbnail_file(), _found);
  if (!picture.isNull())
    setPixmap(QPixmap::fromImage(picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  // The hand cursor and the large file's path are set only for a real picture, matching the test
  // in mousePressEvent.
  if (_found) {
    _large_file = image.large_file();
    setCursor(Qt::PointingHandCursor);
  }
  setAccessibleName(QStringLiteral("图片"));
}

// Accepting the event keeps the click from also reaching the card underneath. Other presses get
// the usual label handling.
void Thumbnail::mousePressEvent(QMouseEvent* event) {
  if (_found && event->button() == Qt::LeftButton) {
    desktop_actions().open_image(_large_file);
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

namespace {

// Characters drawn as pictures by default (emoji presentation). Symbols that are text by default (©, ↔, ☀, ❤...)
// count only when an emoji selector follows them.
bool is_picture(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kBelowPlaneOne[] = {
      {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
      {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
      {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
      {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
      {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
      {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
  };
  if (c >= 0x1F000) {
    // The pictographs' planes, less the playing tiles and enclosed letters that are text.
    if (c < 0x1F100) return c == 0x1F004 || c == 0x1F0CF;
    if (c < 0x1F18E) return false;
    return c <= 0x1FAFF;
  }
  for (const Range& range : kBelowPlaneOne)
    if (c >= range.first && c <= range.last) return true;
  return false;
}

// What continues a picture: the joiner, the selector, the keycap, tags and skin tones.
bool continues_picture(char32_t c) {
  return c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x1F3FB && c <= 0x1F3FF);
}

char32_t code_point_at(const QString& text, int i, int& width) {
  const QChar c = text.at(i);
  if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
    width = 2;
    return QChar::surrogateToUcs4(c, text.at(i + 1));
  }
  width = 1;
  return c.unicode();
}

// Overlapping and touching spans as one, in order.
std::vector<TextSpan> merged(std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  std::vector<TextSpan> out;
  for (const TextSpan& span : spans) {
    if (!out.empty() && span.start <= out.back().start + out.back().length)
      out.back().length = std::max(out.back().length, span.start + span.length - out.back().start);
    else
      out.push_back(span);
  }
  return out;
}

bool covers(const std::vector<TextSpan>& spans, int position) {
  for (const TextSpan& span : spans)
    if (position >= span.start && position < span.start + span.length) return true;
  return false;
}

QString css_families(const QStringList& families) {
  QStringList quoted;
  for (const QString& family : families) quoted << QLatin1Char('\'') + family + QLatin1Char('\'');
  return quoted.join(QLatin1Char(','));
}

}  // namespace

std::vector<TextSpan> keyword_hits(const QString& text, const std::string& keyword) {
  const QString pattern = QString::fromStdString(keyword);
  if (pattern.trimmed().isEmpty()) return {};
  // Cards of one page share their keyword: it is compiled once.
  static QString compiled_pattern;
  static QRegularExpression expression;
  if (pattern != compiled_pattern || !expression.isValid()) {
    compiled_pattern = pattern;
    expression = QRegularExpression(
        pattern, QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  }
  if (!expression.isValid()) return {};
  std::vector<TextSpan> hits;
  for (auto it = expression.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    if (match.capturedLength() > 0)
      hits.push_back({static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedLength())});
  }
  return merged(std::move(hits));
}

std::vector<TextSpan> emoji_runs(const QString& text) {
  std::vector<TextSpan> runs;
  bool in_run = false;
  for (int i = 0, width = 1; i < text.size(); i += width) {
    const char32_t c = code_point_at(text, i, width);
    int next_width = 1;
    const char32_t next = i + width < text.size() ? code_point_at(text, i + width, next_width) : 0;
    const bool picture = (is_picture(c) && next != 0xFE0E) || next == 0xFE0F || next == 0x20E3;
    const bool emoji = picture || (in_run && continues_picture(c));
    if (emoji && in_run)
      runs.back().length += width;
    else if (emoji)
      runs.push_back({i, width});
    in_run = emoji;
  }
  return runs;
}

QStringList emoji_families() {
  // Windows draws the colour faces it has itself (Segoe UI Emoji) but not those made of pictures (Noto Color
  // Emoji, which Wine lends from the host): such a face would leave the buttons blank there.
  if (this_system() == OperatingSystem::Windows)
    return QStringList{QStringLiteral("Segoe UI Emoji")} + QApplication::font().families();
  return QStringList{QStringLiteral("Noto Color Emoji"), QStringLiteral("Apple Color Emoji"),
                     QStringLiteral("Segoe UI Emoji")} +
         QApplication::font().families();
}

QColor hit_colour() {
  return QColor(0xff, 0xdc, 0x5a);
}

void set_marked_text(QLabel* label, const QString& text, const std::vector<TextSpan>& hits) {
  label->setAccessibleName(text);
  const std::vector<TextSpan> emoji = emoji_runs(text);
  if (hits.empty() && emoji.empty()) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return;
  }
  // Every place a hit or an emoji run starts or ends cuts the text; each piece is styled by what covers it.
  std::vector<int> cuts{0, static_cast<int>(text.size())};
  for (const auto* spans : {&hits, &emoji})
    for (const TextSpan& span : *spans) {
      cuts.push_back(span.start);
      cuts.push_back(span.start + span.length);
    }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const QString emoji_style = QStringLiteral("font-family:%1;").arg(css_families(emoji_families()));
  const QString hit_style = QStringLiteral("background-color:%1;").arg(hit_colour().name());
  QString html = QStringLiteral("<div style=\"white-space:pre-wrap\">");
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const int start = cuts[k];
    const QString piece = text.mid(start, cuts[k + 1] - start).toHtmlEscaped();
    QString style;
    if (covers(hits, start)) style += hit_style;
    if (covers(emoji, start)) style += emoji_style;
    html += style.isEmpty() ? piece : QStringLiteral("<span style=\"%1\">%2</span>").arg(style, piece);
  }
  html += QStringLiteral("</div>");
  label->setTextFormat(Qt::RichText);
  label->setText(html);
}

QPushButton* emoji_button(const QString& emoji, const QString& name, QWidget* parent) {
  auto* button = new EmojiButton(emoji, parent);
  button->setAccessibleName(name);
  button->setToolTip(name);
  button->setFixedWidth(30);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  QFont font = button->font();
  // The colour emoji face first; the interface font covers anything it lacks.
  font.setFamilies(emoji_families());
  button->setFont(font);
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                                       "border-radius: 6px; padding: 0; } "
                                       "QPushButton:hover { background: %2; }")
                            .arg(palette::gray50.name(), palette::gray80.name()));
  return button;
}

QFont card_font() {
  QFont font = QApplication::font();
  // An emptied entry saves 0; text below 8 pixels cannot be read, so such a size draws at the default.
  int size = config().setting.text_font_size;
  font.setPixelSize(size < kSmallestCardFont ? Setting{}.text_font_size : size);
  return font;
}

void copy_to_clipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace tarnwick
