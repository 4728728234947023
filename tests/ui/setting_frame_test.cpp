// The settings page: filling, validating and saving the settings, and choosing a workspace without moving it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <fstream>
#include <optional>
#include <sstream>

#include "shell/config.h"
#include "testsupport/fixtures.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/frame/setting_frame.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Each test gets a fresh home folder and a page built over it. The page reads the settings when it
// is constructed, so a test that changes config().setting first has to build a new page. After
// that the test edits the widgets, save() presses the button, and the result is read from the box,
// config().setting and the file.
class SettingFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_application_fonts();
    alerts_testing::reset();
    fs::create_directories(config().setting_dir);
    page = std::make_unique<SettingFrame>(nullptr);
    page->resize(640, 600);
    page->show();
  }
  void TearDown() override {
    page.reset();
    alerts_testing::reset();
  }

  // Presses "保存设置", answering its box, and returns the box's text.
  std::string save() {
    // Boxes from earlier saves are dropped first, because tests call save() repeatedly and the
    // count below has to be about this press alone. The answer is queued before the click since
    // the click runs the whole save, box included, before it returns.
    alerts_testing::reset();
    alerts_testing::queue_answer(std::string(alerts::OK));
    click(page->save_button);
    auto boxes = alerts_testing::shown();
    // No box or several give a text such as "(0 boxes)" or "(2 boxes)", so the caller's comparison
    // fails and shows the count.
    return boxes.size() == 1 ? boxes[0].text : "(" + std::to_string(boxes.size()) + " boxes)";
  }

  // Reads the disk on each call, so it shows what was written and not what config() holds in
  // memory.
  Json saved_file() { return Json::parse(read_text(config().setting_file())); }

  TempHome home;
  std::unique_ptr<SettingFrame> page;
};

TEST_F(SettingFrameTest, RowsAreFilledFromTheSettings) {
  page.reset();
  Setting& s = config().setting;
  s.text_font_size = 16;
  s.skip_download_images = true;
  // The space belongs to the second entry. The row joins with a bare comma, so ".pdf" and " .docx"
  // read ".pdf, .docx".
  s.sift_file_types = {".pdf", " .docx"};
  s.stop_after_duplicate_count = 40;
  page = std::make_unique<SettingFrame>(nullptr);
  EXPECT_EQ(page->workspace_label->text().toStdString(), s.workspace.string());
  // A screen reader hears the path, not a fixed name.
  QAccessibleInterface* label = QAccessible::queryAccessibleInterface(page->workspace_label);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(QAccessible::Name).toStdString(), s.workspace.string());
  EXPECT_EQ(page->text_font_size_entry->text(), "16");
  EXPECT_TRUE(page->skip_download_images_check->isChecked());
  EXPECT_TRUE(page->skip_download_images_in_comments_check->isChecked());
  EXPECT_FALSE(page->skip_download_files_check->isChecked());
  EXPECT_EQ(page->sift_file_types_entry->text(), ".pdf, .docx");
  EXPECT_EQ(page->stop_after_duplicate_count_entry->text(), "40");
  EXPECT_EQ(page->threshold_automatic_refresh_latest_entry->accessibleName(), "自动抓新前N条");
  EXPECT_EQ(page->stop_after_duplicate_count_entry->placeholderText(), "输入20的倍数,0表示不启用");
}

// One row of the table below. The entry is a pointer to member because the table is built before
// any page exists; the test applies it to its own page. A refused row leaves key null and saved 0,
// and neither is read.
struct SaveCase {
  const char* name;
  QLineEdit* SettingFrame::*entry;
  const char* text;
  const char* error;  // null: accepted
  const char* key;
  int saved;
};

// The fixture runs anew for each row, so no settings file is left from the row before and a
// refused save can be checked by the file's absence.
class SaveEntries : public SettingFrameTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveEntries, ValidatesEachEntry) {
  const SaveCase& c = GetParam();
  (page.get()->*c.entry)->setText(QString::fromUtf8(c.text));
  std::string box = save();
  if (c.error) {
    EXPECT_EQ(box, std::string("输入类型错误: ") + c.error);
    EXPECT_FALSE(fs::exists(config().setting_file())) << "a refused save writes nothing";
  } else {
    EXPECT_EQ(box, "所有设置已保存");
    EXPECT_EQ(saved_file()[c.key], c.saved);
  }
}

// The rows mark the edges of each rule. 30 is refused because 30 % 20 is 10, while -20 divides
// evenly and gets the message about the sign. An empty font size counts as 0, but an empty
// interval or threshold is refused. 99999999999 is all digits yet does not fit in a 32-bit int.
// The interval stops at 0; the threshold takes -5. The last argument names the tests, so names
// have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, SaveEntries,
    ::testing::Values(
        SaveCase{"duplicates_30", &SettingFrame::stop_after_duplicate_count_entry, "30",
                 "累计重复下载条数必须是20的整数倍", nullptr, 0},
        SaveCase{"duplicates_negative", &SettingFrame::stop_after_duplicate_count_entry, "-20",
                 "累计重复下载条数必须大于等于0", nullptr, 0},
        SaveCase{"duplicates_0", &SettingFrame::stop_after_duplicate_count_entry, "0", nullptr,
                 "stop_after_duplicate_count", 0},
        SaveCase{"duplicates_20", &SettingFrame::stop_after_duplicate_count_entry, " 20 ", nullptr,
                 "stop_after_duplicate_count", 20},
        SaveCase{"duplicates_40", &SettingFrame::stop_after_duplicate_count_entry, "40", nullptr,
                 "stop_after_duplicate_count", 40},
        SaveCase{"font_empty_is_0", &SettingFrame::text_font_size_entry, "", nullptr, "text_font_size", 0},
        SaveCase{"font_not_a_number", &SettingFrame::text_font_size_entry, "12px", "输入值不是有效的整数", nullptr, 0},
        SaveCase{"font_too_large", &SettingFrame::text_font_size_entry, "99999999999", "输入值不是有效的整数", nullptr,
                 0},
        SaveCase{"interval_empty", &SettingFrame::time_wait_scratch_entry, "  ", "输入值不是有效的整数", nullptr, 0},
        SaveCase{"interval_negative", &SettingFrame::time_wait_scratch_entry, "-1", "间隔时间必须大于等于0", nullptr,
                 0},
        SaveCase{"interval_0", &SettingFrame::time_wait_scratch_entry, "0", nullptr, "time_wait_scratch", 0},
        SaveCase{"threshold_empty", &SettingFrame::threshold_automatic_refresh_latest_entry, "", "输入值不是有效的整数",
                 nullptr, 0},
        SaveCase{"threshold_negative", &SettingFrame::threshold_automatic_refresh_latest_entry, "-5", nullptr,
                 "threshold_automatic_refresh_latest", -5}),
    [](const auto& info) { return std::string(info.param.name); });

// The text as a whole loses its outer spaces and is then split, so "  .Zip,,.rar  " gives ".zip",
// an empty entry and ".rar", while the space after a comma stays with the entry behind it. Blank
// text gives an empty list, not a list of one empty string.
TEST_F(SettingFrameTest, FileTypesAreSplitAtCommasAndLowerCasedButNotTrimmed) {
  struct Case {
    const char* typed;
    std::vector<std::string> saved;
  } cases[] = {
      {".PDF,.docx", {".pdf", ".docx"}},
      {".PDF, .docx", {".pdf", " .docx"}},
      {"  .Zip,,.rar  ", {".zip", "", ".rar"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    page->sift_file_types_entry->setText(QString::fromUtf8(c.typed));
    ASSERT_EQ(save(), "所有设置已保存") << c.typed;
    EXPECT_EQ(saved_file()["sift_file_types"].get<std::vector<std::string>>(), c.saved) << c.typed;
    EXPECT_EQ(config().setting.sift_file_types, c.saved) << c.typed;
  }
}

// The save checks and assigns one field after another and does not undo anything when one is
// refused. Here 30 fails on the multiple of 20, after the font size, login wait and duplicates box
// were taken over and before the file types are reached.
TEST_F(SettingFrameTest, FieldsBeforeAFailingOneKeepTheirNewValuesInMemoryOnly) {
  page->text_font_size_entry->setText("14");
  page->time_login_wait_entry->setText("30");
  page->allow_download_duplicates_check->setChecked(true);
  page->sift_file_types_entry->setText(".pdf");
  page->stop_after_duplicate_count_entry->setText("30");
  EXPECT_EQ(save(), "输入类型错误: 累计重复下载条数必须是20的整数倍");

  const Setting& s = config().setting;
  EXPECT_EQ(s.text_font_size, 14);
  EXPECT_EQ(s.time_login_wait, 30);
  EXPECT_TRUE(s.allow_download_duplicates);
  EXPECT_EQ(s.stop_after_duplicate_count, 0);
  EXPECT_TRUE(s.sift_file_types.empty()) << "fields after the failing one are not assigned";
  EXPECT_FALSE(fs::exists(config().setting_file()));
}

TEST_F(SettingFrameTest, AFileThatCannotBeWrittenIsReported) {
  // A plain file where the directory should be makes the write fail even for root, whom permission
  // bits would not stop.
  fs::remove_all(config().setting_dir);
  std::ofstream(config().setting_dir) << "not a directory";
  std::string box = save();
  // Said in Chinese; the system's English reason goes to the log.
  EXPECT_EQ(box, "保存设置失败: 路径不是目录，详细信息已写入日志");
  EXPECT_EQ(alerts_testing::shown().at(0).title, "错误");
}

TEST_F(SettingFrameTest, ChoosingTheShownDirectoryChangesNothing) {
  int asked = 0;
  page->set_directory_chooser([&](QWidget*, const QString& title, const QString& start) {
    ++asked;
    EXPECT_EQ(title, "选择工作目录");
    EXPECT_EQ(start.toStdString(), config().setting.workspace.string());
    return page->workspace_label->text();
  });
  alerts_testing::queue_answer(std::string(alerts::OK));
  click(page->workspace_button);
  EXPECT_EQ(asked, 1);
  auto boxes = alerts_testing::shown();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].function, "showerror");
  EXPECT_EQ(boxes[0].text, "工作目录未更改，不进行任何操作");
  EXPECT_FALSE(page->migrating());
}

TEST_F(SettingFrameTest, CancellingTheChooserOrTheQuestionMovesNothingButTheLabelKeepsTheChoice) {
  const fs::path old_workspace = config().setting.workspace;
  fs::create_directories(old_workspace / "data");
  const fs::path chosen = make_temp_dir("chosen") / "新的目录";

  // A null string is what a cancelled chooser returns: no box follows and the label stays.
  page->set_directory_chooser([](QWidget*, const QString&, const QString&) { return QString(); });
  click(page->workspace_button);
  EXPECT_TRUE(alerts_testing::shown().empty());
  EXPECT_EQ(page->workspace_label->text().toStdString(), old_workspace.string());

  page->set_directory_chooser([&](QWidget*, const QString&, const QString&) { return QString::fromStdString(chosen); });
  // The label takes the chosen path even though the question is answered with Cancel, and a later
  // save writes the label as the workspace.
  alerts_testing::queue_answer(std::string(alerts::CANCEL));
  click(page->workspace_button);
  auto boxes = alerts_testing::shown();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].function, "askokcancel");
  EXPECT_EQ(boxes[0].title, "注意");
  EXPECT_FALSE(page->migrating());
  EXPECT_FALSE(page->loading_window);
  EXPECT_EQ(page->workspace_label->text().toStdString(), chosen.string());

  EXPECT_EQ(save(), "所有设置已保存");
  EXPECT_EQ(saved_file()["workspace"], chosen.string());
  EXPECT_TRUE(fs::exists(old_workspace / "data")) << "saving the label moves nothing";
  EXPECT_FALSE(fs::exists(chosen));
}

TEST_F(SettingFrameTest, TheAutostartEntryAppearsAndDisappearsWithTheSetting) {
  const fs::path entry = home.path() / ".config/autostart/io.tarnwick.Tarnwick.desktop";
  EXPECT_FALSE(page->start_at_login_check->isChecked());  // off by default
  EXPECT_EQ(page->start_at_login_check->text(), "登录系统时启动");
  page->start_at_login_check->setChecked(true);
  EXPECT_EQ(save(), "所有设置已保存");
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read_text(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
  EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\" --tray\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(saved_file()["start_at_login"], true);

  page->start_at_login_check->setChecked(false);
  EXPECT_EQ(save(), "所有设置已保存");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(saved_file()["start_at_login"], false);

  // XDG_CONFIG_HOME names the desktop's configuration folder when it is set.
  const fs::path elsewhere = home.path() / "xdg";
  // The page already exists here, so the folder has to be looked up no earlier than the save. The
  // variable is removed before the checks so that later tests do not inherit it.
  setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  page->start_at_login_check->setChecked(true);
  EXPECT_EQ(save(), "所有设置已保存");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(fs::exists(elsewhere / "autostart/io.tarnwick.Tarnwick.desktop"));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SettingFrameTest, HelpButtonOpensTheSettingsHelpPage) {
  UrlCatcher catcher;
  // Routes https links to the catcher instead of a browser. The handler is taken out before the
  // ASSERT, which could return early and leave Qt pointing at a destroyed object.
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  click(page->help_button);
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0].toString(QUrl::FullyEncoded).toStdString(), config().setting_help_page);
}

}  // namespace
}  // namespace tarnwick
