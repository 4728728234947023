#include <gtest/gtest.h>
#include <fstream>

#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

TEST(Time, FormatsShowShanghaiTime) {
  QDateTime t = utc(2024, 1, 31, 16, 30);
  EXPECT_EQ(format_datetime(t), "2024-02-01 00:30");
  EXPECT_EQ(format_datetime_2(t), "2024-02-01_00-30-00");
  EXPECT_EQ(format_datetime_3(t), "2024-02-01");
  EXPECT_EQ(format_datetime_4(t), "2024-02");
}

TEST(Time, ZoneOfTheArgumentIsReplacedNotConverted) {
  QDateTime labelled(QDate(2024, 2, 1), QTime(0, 30), CST());
  EXPECT_EQ(format_datetime(labelled), "2024-02-01 08:30");
  QDateTime naive(QDate(2024, 2, 1), QTime(0, 30), Qt::LocalTime);
  EXPECT_EQ(format_datetime(naive), "2024-02-01 08:30");
}

TEST(Time, MonthArithmetic) {
  struct Case {
    QDateTime in, next, end;
  } cases[] = {
      {utc(2024, 1, 31, 18), utc(2024, 2, 1), utc(2024, 1, 31, 23, 59, 59)},
      {utc(2023, 12, 5), utc(2024, 1, 1), utc(2023, 12, 31, 23, 59, 59)},
      {utc(2024, 2, 10, 8, 0, 0, 250), utc(2024, 3, 1), utc(2024, 2, 29, 23, 59, 59, 250)},
      {utc(2023, 2, 10), utc(2023, 3, 1), utc(2023, 2, 28, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_of_next_month(c.in), c.next) << c.in.toString().toStdString();
    EXPECT_EQ(end_of_month(c.in), c.end) << c.in.toString().toStdString();
  }
  QDateTime shanghai(QDate(2024, 1, 31), QTime(18, 0), CST());
  EXPECT_EQ(start_of_next_month(shanghai), QDateTime(QDate(2024, 2, 1), QTime(0, 0), CST()));
  EXPECT_EQ(start_of_next_month(shanghai).timeZone(), CST());
}

TEST(Time, Iso8601WithOffsets) {
  EXPECT_EQ(parse_iso8601("2024-03-05T14:22:10.123+0800"), utc(2024, 3, 5, 6, 22, 10, 123));
  EXPECT_EQ(parse_iso8601("2024-03-05T14:22:10.123+08:00"), utc(2024, 3, 5, 6, 22, 10, 123));
  EXPECT_EQ(parse_iso8601("2024-03-05T06:22:10Z"), utc(2024, 3, 5, 6, 22, 10));
  EXPECT_EQ(parse_iso8601("2024-03-05T06:22:10"), utc(2024, 3, 5, 6, 22, 10));
  EXPECT_EQ(parse_iso8601("2024-03-05T06:22:10.123456-02:30"), utc(2024, 3, 5, 8, 52, 10, 123));
  for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00", "2024-03-05T25:00:00", "2024-03-05T06:22:10+99"})
    EXPECT_FALSE(parse_iso8601(bad).has_value()) << bad;
}

TEST(Text, FormatTopicText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {R"(<e type="hashtag" hid="51" title="%23Go%23" />)", "#Go#"},
      {R"(<e type="mention" uid="88" title="%40Tom" />)", "@Tom"},
      {R"(<e type="web" href="x1" title="Docs" />)", "Docs"},
      {R"(A<e type="text" title="a%20b" style="bold" />B)", "Aa bB"},
      {R"(<e title="x" type="text" />)", R"(<e title="x" type="text" />)"},
      {R"(<e type="text" title="x"/>)", R"(<e type="text" title="x"/>)"},
      {R"(<e type="web" href="u" title="%E4%BD%A0%E5%A5%BD" /><e type="mention" uid="1" title="%40A" />)", "你好@A"},
      {R"(<e type="text" title="100%+1%zz%4" />)", "100%+1%zz%4"},
      {R"(<e type="text" title="bad%FFbyte" />)",
       "bad\xEF\xBF\xBD"
       "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_topic_text(c.in), c.out) << c.in;
}

TEST(Text, EnsureInteger) {
  struct Case {
    std::string in;
    bool allow_empty;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"42", true, 42},
      {" 42 ", true, 42},
      {"+7", true, 7},
      {"-3", true, -3},
      {"４２", true, 42},
      {"", true, 0},
      {"  ", true, 0},
      {"", false, std::nullopt},
      {"4.5", true, std::nullopt},
      {"abc", true, std::nullopt},
      {"1 2", true, std::nullopt},
      {"+", true, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(ensure_integer(c.in, c.allow_empty), *c.out) << c.in;
    } else {
      try {
        ensure_integer(c.in, c.allow_empty);
        ADD_FAILURE() << "accepted " << c.in;
      } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "输入值不是有效的整数");
      }
    }
  }
  EXPECT_EQ(ensure_integer(std::int64_t{5}), 5);
  EXPECT_EQ(ensure_integer(nlohmann::json(12)), 12);
  try {
    ensure_integer(nlohmann::json(4.5));
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "输入类型必须为有效的整数");
  }
}

TEST(Resources, BuiltinImagesAndMissingFiles) {
  EXPECT_FALSE(open_not_found_image().isNull());
  EXPECT_FALSE(open_builtin_image("logo.jpg").isNull());
  EXPECT_THROW(open_builtin_image("nope.png"), FileNotFoundError);
  auto dir = testing::make_temp_dir("img");
  std::ofstream(dir / "fake.jpg") << "not a picture";
  EXPECT_THROW(open_external_image(dir / "fake.jpg"), ImageFormatError);
  EXPECT_EQ(open_builtin_font("SimSun.ttf"), application_dir() / "resource/font/SimSun.ttf");
  EXPECT_TRUE(std::filesystem::exists(open_builtin_font("SimSun.ttf")));
}

TEST(Resources, APictureThatIsGoneIsLoggedByItsPath) {
  auto gone = testing::make_temp_dir("img") / "gone.jpg";
  setup_logging();
  explore_image(gone);
  close_logging();
  EXPECT_NE(testing::read_text(config().log_file()).find("找不到图片文件: " + gone.string()), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
