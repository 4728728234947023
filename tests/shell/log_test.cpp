#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "shell/config.h"
#include "shell/log.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

TEST(Log, RecordFormatPadsLevelsToSix) {
  testing::TempHome home;
  setup_logging();
  auto logger = get_logger("log_test");
  logger->info("你好");
  logger->warn("warned");
  logger->error("failed");
  logger->debug("not written at the default level");
  close_logging();
  std::string text = testing::read_text(config().log_file());
  std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO   - 你好|WARNING - warned|ERROR  - failed)$)");
  std::istringstream lines(text);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, 3);
}

TEST(Log, ExceptionTraceFollowsOnTheNextLine) {
  testing::TempHome home;
  setup_logging();
  log_exception(get_logger("log_test"), spdlog::level::err, "boom", std::runtime_error("why"));
  close_logging();
  EXPECT_NE(testing::read_text(config().log_file()).find(" - ERROR  - boom\nstd::runtime_error: why\n"),
            std::string::npos);
}

TEST(Log, RotatesBeforeTheRecordThatWouldReachTheLimit) {
  auto dir = testing::make_temp_dir("rot");
  auto file = dir / "app.log";
  auto sink = std::make_shared<RotatingFileSink>(file, 200);
  spdlog::logger logger("rot", sink);
  // Each record is 35 + 50 + 1 = 86 bytes: two fit (172), the third would reach 258 >= 200.
  std::string body(50, 'x');
  for (int i = 0; i < 7; ++i) logger.info("{}", body);
  sink->flush();
  EXPECT_EQ(fs::file_size(file), 86u);  // the seventh record, alone in a fresh file
  EXPECT_EQ(fs::file_size(dir / "app.log.1"), 172u);
  EXPECT_EQ(fs::file_size(dir / "app.log.2"), 172u);
  EXPECT_FALSE(fs::exists(dir / "app.log.3"));
}

TEST(Log, ExactlyReachingTheLimitRotates) {
  auto dir = testing::make_temp_dir("rot");
  auto sink = std::make_shared<RotatingFileSink>(dir / "app.log", 172);
  spdlog::logger logger("rot", sink);
  logger.info("{}", std::string(50, 'y'));
  logger.info("{}", std::string(50, 'y'));  // 86 + 86 = 172 reaches the limit: fresh file
  sink->flush();
  EXPECT_EQ(fs::file_size(dir / "app.log"), 86u);
  EXPECT_EQ(fs::file_size(dir / "app.log.1"), 86u);
}

TEST(Log, AppendsToEarlierRunsAndFollowsWorkspaceMove) {
  testing::TempHome home;
  setup_logging();
  get_logger("a")->info("first run");
  close_logging();
  setup_logging();
  get_logger("a")->info("second run");
  close_logging();
  std::string text = testing::read_text(config().log_file());
  EXPECT_NE(text.find("first run"), std::string::npos);
  EXPECT_NE(text.find("second run"), std::string::npos);

  config().setting.workspace = home.path() / "moved";
  fs::create_directories(config().log_dir());
  setup_logging();
  get_logger("a")->info("after move");
  close_logging();
  EXPECT_NE(testing::read_text(home.path() / "moved/log/app.log").find("after move"), std::string::npos);
  EXPECT_EQ(testing::read_text(home.path() / "tarnwick/log/app.log").find("after move"), std::string::npos);
}

TEST(Log, BrokenSettingsFileIsReportedOnceLoggingStarts) {
  testing::TempHome home;
  fs::create_directories(home.path() / ".tarnwick");
  std::ofstream(home.path() / ".tarnwick/setting.json") << "{oops";
  testing::reload_config();
  setup_logging();
  close_logging();
  std::string text = testing::read_text(config().log_file());
  EXPECT_NE(text.find("WARNING - "), std::string::npos);
  EXPECT_NE(text.find((home.path() / ".tarnwick" / "setting.json").string()), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
