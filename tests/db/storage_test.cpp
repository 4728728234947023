// The image store on a file system that is really full: a write that fails leaves nothing under the final name.
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "db/storage.h"
#include "shell/errors.h"
#include "testsupport/fixtures.h"
#include "testsupport/small_disk.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class FullDiskStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    fs::create_directories(folder);
  }

  fs::path root = testing::make_temp_dir("disk");
  testing::SmallDisk disk{root, 4 << 20};
  fs::path folder = root / "images" / "1";
  BaseStorage storage;
};

TEST_F(FullDiskStorage, AWriteWithoutSpaceIsADiskFullErrorAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::uintmax_t left;  // bytes left free
    std::size_t bytes;    // of the picture
    const char* old;      // a version already stored, or null
  } cases[] = {
      {"a full disk", 0, 100 << 10, nullptr},
      {"room for part of it", 64 << 10, 1 << 20, nullptr},
      {"a stored version", 0, 1 << 20, "old picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / "original.jpg";
    fs::remove(file);
    if (c.old) std::ofstream(file) << c.old;
    disk.fill(c.left);
    const std::string picture(c.bytes, 'p');
    try {
      storage.save_file(picture, file);
      ADD_FAILURE() << "the write succeeded";
    } catch (const DiskFullError& e) {
      EXPECT_STREQ(e.what(), DiskFullError::kMessage);
      EXPECT_NE(e.detail().find(file.string()), std::string::npos) << e.detail();
      EXPECT_NE(e.detail().find("No space left on device"), std::string::npos) << e.detail();
    }
    // Neither an empty or partial file under the name nor a temporary one beside it; a stored version stays.
    EXPECT_EQ(disk.listing(folder), c.old ? std::vector<std::string>{"original.jpg"} : std::vector<std::string>{});
    if (c.old) {
      EXPECT_EQ(testing::read_text(file), c.old);
    }

    disk.free_up();
    storage.save_file(picture, file);
    EXPECT_EQ(testing::read_text(file), picture);
    EXPECT_EQ(disk.listing(folder), std::vector<std::string>{"original.jpg"});
  }
}

TEST_F(FullDiskStorage, OtherFailuresStaySystemErrors) {
  std::ofstream(folder / "not-a-folder") << "x";
  try {
    storage.save_file("picture", folder / "not-a-folder" / "original.jpg");
    ADD_FAILURE() << "the write succeeded";
  } catch (const DiskFullError& e) {
    ADD_FAILURE() << "taken for a full disk: " << e.detail();
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code(), std::errc::no_space_on_device);
  }
}

}  // namespace
}  // namespace tarnwick
