#include "ui/widget/card_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHash>
#include <QMouseEvent>
#include <QUrl>

#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/palette.h"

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

DesktopActions& desktop_actions() {
  static DesktopActions actions = system_actions();
  return actions;
}

void reset_desktop_actions() {
  desktop_actions() = system_actions();
}

Thumbnail::Thumbnail(const Image& image, int size, QWidget* parent) : QLabel(parent) {
  setFixedSize(size, size);
  QImage picture = picture_or_not_found(image.thumbnail_file(), _found);
  if (!picture.isNull())
    setPixmap(QPixmap::fromImage(picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  if (_found) {
    _large_file = image.large_file();
    setCursor(Qt::PointingHandCursor);
  }
  setAccessibleName(QStringLiteral("图片"));
}

void Thumbnail::mousePressEvent(QMouseEvent* event) {
  if (_found && event->button() == Qt::LeftButton) {
    desktop_actions().open_image(_large_file);
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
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
  font.setFamilies(QStringList{QStringLiteral("Noto Color Emoji"), QStringLiteral("Apple Color Emoji"),
                               QStringLiteral("Segoe UI Emoji")} +
                   QApplication::font().families());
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
