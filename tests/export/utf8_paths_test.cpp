// Paths spelt in UTF-8 reach the disk as those characters and come back as the same text, on every system: on
// Windows a std::string given to std::filesystem::path as it is goes through the narrow code page instead.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "export/markdown_writer.h"
#include "export/output_files.h"
#include "export_fixtures.h"
#include "platform/files.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(utf8_text(entry.path().filename()));
  return names;
}

TEST(Utf8Paths, NamesComeBackFromTheDiskAsWritten) {
  const std::string names[] = {"话题合集.md", "2027-01-02_21-23-21-批量导出", "张三", "星球 😀 emoji.txt", "plain.txt"};
  fs::path folder = make_temp_dir("utf8");
  for (const std::string& name : names) {
    const fs::path file = folder / utf8_path(name);
    EXPECT_EQ(utf8_text(file.filename()), name);
    replace_file_contents(file, name, false);
  }
  EXPECT_EQ(listing(folder), std::set<std::string>(std::begin(names), std::end(names)));
  for (const std::string& name : names) EXPECT_EQ(read_file_bytes(folder / utf8_path(name)), name) << name;
}

TEST(Utf8Paths, ExportsAreNamedByTheirChineseText) {
  TempHome home;
  const fs::path out = make_temp_dir("out");
  // A bulk export: a new folder named by the time, the merged document in a sub-folder under its Chinese name.
  const std::string bulk = "2027-01-02_21-23-21-批量导出";
  const fs::path folder = create_new_folder(out, bulk);
  const fs::path merged = convergent_export_markdown(folder, "2027-01-02_21-23-21", "话题合集",
                                                     {article("第一篇", "正文"), article("第二篇", "正文")});
  EXPECT_EQ(listing(out), std::set<std::string>{bulk});
  EXPECT_EQ(listing(folder), std::set<std::string>{"2027-01-02_21-23-21"});
  EXPECT_EQ(utf8_text(merged.filename()), "话题合集.md");
  EXPECT_TRUE(listing(merged.parent_path()).count("话题合集.md"));
  // A single article goes under its title, its pictures beside it.
  const std::string png = encode_picture(test_picture(8, 6), "PNG");
  const fs::path single = export_markdown(out, article("星球周报 😀", "正文", {store_bytes(11, png, "png")}));
  EXPECT_EQ(utf8_text(single.filename()), "星球周报 😀.md");
  EXPECT_EQ(single.parent_path(), out / utf8_path("星球周报 😀"));
  EXPECT_EQ(listing(out), (std::set<std::string>{bulk, "星球周报 😀"}));
  EXPECT_EQ(listing(single.parent_path() / "assets"), std::set<std::string>{"11.png"});
}

}  // namespace
}  // namespace tarnwick
