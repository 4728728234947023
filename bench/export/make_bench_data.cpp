// Writes the export benchmark's data set: OUT_DIR/articles.json and OUT_DIR/pictures/. Each article has about
// 1,500 characters of mostly Chinese text in short paragraphs and two pictures: a 1080 × 1440 JPEG photo and a
// 600 × 400 PNG screenshot (with --jpeg-only, a 600 × 400 JPEG instead).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Converts through UTF-32 so that one code point gives its whole UTF-8 sequence, three bytes for a
// common Chinese character. article_text() therefore counts characters itself and not bytes.
std::string utf8(char32_t c) {
  return QString::fromUcs4(&c, 1).toStdString();
}

// Smooth colour fields with fine grain, so that the JPEG weighs what a phone photo does.
QImage photo(int width, int height, std::mt19937& rng) {
  // Format_RGB32 stores each pixel as a 32-bit QRgb, which is what lets the loop write rows
  // through a cast pointer.
  QImage image(width, height, QImage::Format_RGB32);
  std::uniform_real_distribution<double> phase(0, 6.28);
  std::uniform_int_distribution<int> grain(-12, 12);
  const double a = phase(rng), b = phase(rng), c = phase(rng);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // The wave and the grain keep red within 128 ± 102, that is 26 to 230; green and blue stay
      // inside 0 to 255 too. The clamps below matter only if an amplitude is raised.
      int r = 128 + int(90 * std::sin(x / 97.0 + a) * std::cos(y / 131.0 + b)) + grain(rng);
      int g = 128 + int(80 * std::sin((x + y) / 173.0 + c)) + grain(rng);
      int bl = 120 + int(70 * std::cos(y / 61.0 + a)) + grain(rng);
      line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(bl, 0, 255));
    }
  }
  return image;
}

// Flat areas, bars and thin lines, like a screenshot of an app.
QImage screenshot(int width, int height, std::mt19937& rng) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(250, 250, 250));
  QPainter painter(&image);
  // Bars start at x = 24, so the longest, width - 40, still ends 16 pixels before the right edge.
  // The width must be at least 80 for the range to be valid.
  std::uniform_int_distribution<int> colour(0, 255), len(40, width - 40);
  painter.fillRect(0, 0, width, 48, QColor(colour(rng), colour(rng), colour(rng)));
  // At height 400 this gives 15 rows, y = 64 to 372, with the last line at 388.
  for (int y = 64; y < height - 16; y += 22) {
    painter.fillRect(24, y, len(rng), 10, QColor(60, 60, 60));
    painter.setPen(QColor(220, 220, 220));
    painter.drawLine(0, y + 16, width, y + 16);
  }
  painter.fillRect(width - 160, height - 90, 140, 60, QColor(colour(rng), colour(rng), colour(rng)));
  return image;
}

// Frequent characters of everyday Chinese, with now and then a rarer one.
const char* const kCommon =
    "的一是不了在人有我他这个们中来上大为和国地到以说时要就出会可也你对生能而子那得于着下自之年过发后作里用道行所然家"
    "种事成方多经么去法学如都同现当没动面起看定天分还进好小部其些主样理心她本前开但因只从想实日军者意无力它与长把机十民"
    "第"
    "公此已工使情明性知全三又关点正业外将两高间由问很最重并物手应战向头文体政美相见被利什二等产或新己制身果加西斯月话合"
    "回"
    "特代内信表化老给世位次度门任常先海通教儿原东声提立及比员解水名真论处走义各入几口认条平系气题活尔更别打女变四神总何"
    "电"
    "数安少报才结反受目太量再感建务做接必场件计管期市直德资命山金指克许统区保至队形社便空决治展马科司五基眼书非则听白却"
    "界"
    "达光放强即像难且权思王象完设式色路记南品住告类求据程北边死张该交规万取拉格望觉术领共确传师观清今切院让识候带导争运"
    "笔";
const char* const kRare = "體丟囧龘髙啰";

std::string article_text(std::mt19937& rng) {
  // Kept as UTF-32 so that an index picks a whole character, and converted only on the first call.
  static const std::u32string common = QString::fromUtf8(kCommon).toStdU32String();
  static const std::u32string rare = QString::fromUtf8(kRare).toStdU32String();
  std::uniform_int_distribution<std::size_t> pick_common(0, common.size() - 1), pick_rare(0, rare.size() - 1);
  std::uniform_int_distribution<int> para(60, 220), roll_dist(0, 999);
  const char* words[] = {"Python", "API", "2024", "OK", "C++", "iPhone", "GPT", "100%"};
  std::string text;
  int chars = 0, in_para = 0, para_len = para(rng);
  while (chars < 1500) {
    // One roll in a thousand decides the kind: 3% Latin words, 4.5% commas, 1.5% full stops, 0.3%
    // rare characters and the rest common ones.
    int roll = roll_dist(rng);
    if (roll < 30) {
      text += std::string(" ") + words[roll % 8] + " ";
      // A word counts as six whatever its length, so the total is approximate and the loop ends at
      // 1,505 at most.
      chars += 6;
    } else if (roll < 90) {
      text += roll < 75 ? "，" : "。";
      ++chars;
    } else if (roll < 93) {
      text += utf8(rare[pick_rare(rng)]);
      ++chars;
    } else {
      text += utf8(common[pick_common(rng)]);
      ++chars;
    }
    // Paragraph length is counted in rolls, so a word is one step. No break is added once the text
    // is long enough, because the return adds the closing full stop.
    if (++in_para >= para_len && chars < 1500) {
      text += "。\n";
      in_para = 0;
      para_len = para(rng);
    }
  }
  return text + "。";
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_bench_data OUT_DIR [--jpeg-only] [--count N]\n");
    return 2;
  }
  fs::path out = argv[1];
  bool jpeg_only = false;
  int count = 200;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--jpeg-only") jpeg_only = true;
    if (arg == "--count" && i + 1 < argc) count = std::stoi(argv[++i]);
  }
  // Creates OUT_DIR as well; saving a picture or opening the JSON file would not create a missing
  // directory.
  fs::create_directories(out / "pictures");
  // The texts draw from this generator alone, so they don't depend on which pictures already
  // exist, and a larger count leaves the earlier texts unchanged.
  std::mt19937 rng(20240305);
  nlohmann::ordered_json articles = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    // Pictures already there from an earlier run are kept: they take most of the time to make.
    std::mt19937 picture_rng(static_cast<unsigned>(i));
    fs::path photo_file = out / "pictures" / ("photo-" + std::to_string(i) + ".jpg");
    // Only the name is checked: after a change to photo() or screenshot(), delete the old pictures
    // to get new ones.
    if (!fs::exists(photo_file))
      photo(1080, 1440, picture_rng).save(QString::fromStdString(photo_file.string()), "JPG", 85);
    fs::path shot_file = out / "pictures" / ("screen-" + std::to_string(i) + (jpeg_only ? ".jpg" : ".png"));
    if (!fs::exists(shot_file)) {
      QImage shot = jpeg_only ? photo(600, 400, picture_rng) : screenshot(600, 400, picture_rng);
      shot.save(QString::fromStdString(shot_file.string()), jpeg_only ? "JPG" : "PNG", jpeg_only ? 85 : -1);
    }
    char title[64];
    // Article 30 gives "2024-03-03_06-30-30". The pattern repeats after 840 articles, so the index
    // appended below keeps titles unique.
    std::snprintf(title, sizeof title, "2024-03-%02d_%02d-%02d-%02d", 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
    articles.push_back({{"title", std::string(title) + "-" + std::to_string(i)},
                        {"author", "作者" + std::to_string(i % 7)},
                        {"date", "2024-03-05 14:22"},
                        {"text", article_text(rng)},
                        {"images", {fs::absolute(photo_file).string(), fs::absolute(shot_file).string()}}});
  }
  std::ofstream(out / "articles.json") << articles.dump(1);
  std::printf("%s\n", (out / "articles.json").c_str());
  return 0;
}
