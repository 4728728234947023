/*
 * Checks the help page: the wording and layout of its terms of use, the read-only box that shows
 * them, and the button that uploads the log to the maker's service. The upload tests share a
 * fixture that points the application folder at a chosen service address, writes a log file,
 * clicks the button and reduces the resulting message box to one string. A local MakerServer keeps
 * what it receives, so a test can compare the stored request with the log it wrote. open_page must
 * come before write_log, because the log's path comes from the configuration of the fresh home.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <fstream>
#include <sstream>

#include "maker_fixture.h"
#include "shell/config.h"
#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/help_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

// getline drops the line feed, and a final one adds no empty last element: "a\nb\n" and "a\nb"
// both give two lines. That is why the terms test checks the last character separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The 35 lines are 4 + 7 * 4 + 3. With the count fixed first, the offsets around each heading
// below stay inside the vector.
TEST(HelpTerms, KeepTheirShapeOfTitleSentenceAndSevenSections) {
  ASSERT_EQ(terms_content.back(), '\n');
  auto lines = lines_of(terms_content);
  // Four opening lines, seven sections of four lines, and the three prohibitions under section 2.
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "软件使用协议");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "通过下载、安装、使用或访问本软件，您同意以下条款。若不同意，请勿使用本软件。");

  const char* headings[] = {"# 1. 许可授权", "# 2. 使用限制",   "# 3. 免责声明", "# 4. 知识产权",
                            "# 5. 法律责任", "# 6. 更新与修改", "# 7. 争议解决"};
  std::vector<size_t> at;
  // rfind with position 0 can only match at the start of the line, so a "# " further along is not
  // taken for a heading.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("# ", 0) == 0) at.push_back(i);
  ASSERT_EQ(at.size(), std::size(headings));
  for (size_t k = 0; k < at.size(); ++k) {
    SCOPED_TRACE(headings[k]);
    EXPECT_EQ(lines[at[k]], headings[k]);
    EXPECT_EQ(lines[at[k] - 1], "");
    EXPECT_EQ(lines[at[k] + 1], "");
    EXPECT_FALSE(lines[at[k] + 2].empty());
  }
  EXPECT_EQ(lines[at[1] + 2], "您不得：");
  for (size_t i = at[1] + 3; i < at[1] + 6; ++i) EXPECT_EQ(lines[i].rfind("- ", 0), 0u) << lines[i];
  // Section 2 is three lines longer than the usual four: its heading is at index 9, the
  // prohibitions at 12 to 14, a blank line at 15 and the next heading at 16.
  EXPECT_EQ(at[2], at[1] + 7);
}

TEST(HelpPage, TermsBoxShowsTheTermsAndCannotBeEdited) {
  testing::TempHome home;
  HelpFrame page(nullptr);
  page.show();
  EXPECT_EQ(page.terms_box->toPlainText().toStdString(), terms_content);
  EXPECT_EQ(page.terms_box->size(), QSize(400, 200));
  EXPECT_EQ(page.logo->size(), QSize(130, 130));
  page.terms_box->setFocus();
  QTest::keyClicks(page.terms_box, "abc");
  QTest::keyClick(page.terms_box, Qt::Key_Backspace);
  EXPECT_EQ(page.terms_box->toPlainText().toStdString(), terms_content);
  EXPECT_EQ(page.send_log_btn->accessibleName(), "发送日志");
  EXPECT_EQ(page.guide_btn->accessibleName(), "打开入门手册");
}

// The help page of an installation whose maker is at `maker_base`, in a fresh workspace.
struct SendLogTest : ::testing::Test {
  // Read when the fixture is constructed, before open_page replaces the folder, so TearDown can
  // put it back for later tests.
  fs::path old_app = application_dir();
  std::unique_ptr<testing::TempHome> home;
  std::unique_ptr<HelpFrame> page;

  // The page is built last, once the application folder and the home are in place. Boxes and
  // answers left from earlier are cleared at the end.
  void open_page(const std::string& maker_base) {
    set_application_dir(testing::make_app_dir("https://wx.zsxq.com/", "https://api.zsxq.com/", maker_base));
    home = std::make_unique<testing::TempHome>();
    page = std::make_unique<HelpFrame>(nullptr);
    alerts_testing::reset();
  }
  // The page is destroyed while the folder and home it was opened with still exist; only then are
  // they given up.
  void TearDown() override {
    alerts_testing::reset();
    page.reset();
    set_application_dir(old_app);
    home.reset();
  }
  // Replaces the earlier log. Binary mode keeps "\r\n" and "\n" as written, and the temporary
  // stream closes at the end of the statement, so the text is on disk before the upload reads it.
  void write_log(const std::string& text) {
    fs::create_directories(config().log_dir());
    std::ofstream(config().log_file(), std::ios::binary) << text;
  }
  // The one box the upload showed, as "function|title|text".
  std::string send() {
    // The answer has to be queued before the click, since the box appears during it. The boxes are
    // read right after the click without waiting, so the upload must be over when click() returns.
    // A count other than one comes back as "boxes: N", which matches no expected text.
    alerts_testing::reset();
    alerts_testing::queue_answer(alerts::OK);
    page->send_log_btn->click();
    auto shown = alerts_testing::shown();
    if (shown.size() != 1) return "boxes: " + std::to_string(shown.size());
    return shown[0].function + "|" + shown[0].title + "|" + shown[0].text;
  }
};

struct LogCase {
  int lines;
  bool final_line_end;
  // Above 1000 lines this is lines - 999: 1500 gives 501 and 1001 gives 2. An unterminated last
  // line counts as a line.
  int first_sent;  // number of the oldest line that is sent
};

TEST_F(SendLogTest, SendsTheLastThousandLinesWithTheirLineEnds) {
  testing::MakerServer maker;
  open_page(maker.base_url());
  const LogCase cases[] = {{300, true, 1}, {1500, true, 501}, {1500, false, 501}, {1000, true, 1}, {1001, false, 2}};
  for (const LogCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + (c.final_line_end ? " lines" : " lines, no final line end"));
    std::string log;
    std::string expected;
    for (int i = 1; i <= c.lines; ++i) {
      // Windows line ends on some lines: each line is sent with the end it has.
      std::string line = "2026-12-15 10:00:00,000 - INFO   - 第" + std::to_string(i) + "行";
      std::string end = i % 7 == 0 ? "\r\n" : "\n";
      // Comes after the choice of line end so that it wins: 1001 is a multiple of 7 and would
      // otherwise end in "\r\n".
      if (i == c.lines && !c.final_line_end) end = "";
      log += line + end;
      if (i >= c.first_sent) expected += line + end;
    }
    write_log(log);
    // One server serves all the cases and its stored logs add up, so each case looks for exactly
    // one more than before.
    size_t before = maker.stored_logs().size();
    EXPECT_EQ(send(), "showsuccess|提示|日志发送成功");
    auto stored = maker.stored_logs();
    ASSERT_EQ(stored.size(), before + 1);
    auto request = testing::MakerServer::read_stored(stored.back());
    EXPECT_EQ(request["product"], "Tarnwick");
    EXPECT_EQ(request["content"], expected);
  }
}

TEST_F(SendLogTest, AMissingLogSendsNothing) {
  testing::MakerServer maker;
  open_page(maker.base_url());
  // Not an error if there is no log yet: fs::remove then just returns false.
  fs::remove(config().log_file());
  EXPECT_EQ(send(), "showerror|错误|日志文件不存在");
  EXPECT_TRUE(maker.stored_logs().empty());
}

TEST_F(SendLogTest, NoServiceAtTheAddressIsAFailureBox) {
  // The port is a free one with no server started on it, so the connection itself fails, not the
  // request.
  open_page("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/");
  write_log("one line\n");
  std::string box = send();
  // The box says what failed in Chinese; curl's English reason goes to the log.
  EXPECT_EQ(box, "showerror|错误|发送日志失败: 无法连接服务器，请检查网络后再试，详细信息已写入日志");
  EXPECT_TRUE(page->isEnabled());
}

TEST_F(SendLogTest, ALogOverTheUploadLimitIsRefusedAndNotStored) {
  testing::MakerServer maker;
  open_page(maker.base_url());
  std::string log;
  // Exactly 1000 lines, so the line limit cuts nothing and all 1000 * 2201 = 2,201,000 bytes are
  // sent.
  for (int i = 0; i < 1000; ++i) log += std::string(2200, 'x') + "\n";  // about 2.2 MB in the last 1000 lines
  write_log(log);
  std::string box = send();
  EXPECT_EQ(box.rfind("showerror|错误|发送日志失败: ", 0), 0u) << box;
  EXPECT_NE(box.find("413"), std::string::npos) << box;
  EXPECT_TRUE(maker.stored_logs().empty());
}

}  // namespace
}  // namespace tarnwick
