/*
 * Checks the maker's service over real HTTP: storing log uploads, refusing bad or oversized ones,
 * and serving the update file and the manual. Each test starts a server of its own, so stored
 * files can be counted from zero. Requests go through the application's HTTP client, which throws
 * on an error status; two helpers turn that into a number to compare. What the service stored is
 * then checked on disk, not only by its reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "harvest/httpclient.h"
#include "maker_fixture.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::MakerServer;

// The status the service answered with; 0 when the call succeeded.
long status_of_post(const std::string& url, const nlohmann::ordered_json& body) {
  // Only the client's request exception is turned into a status; anything else escapes and fails
  // the test.
  try {
    http_post(url, body);
    return 0;
  } catch (const HttpRequestException& e) {
    return e.status();
  }
}

long status_of_get(const std::string& url) {
  try {
    http_get(url);
    return 0;
  } catch (const HttpRequestException& e) {
    return e.status();
  }
}

TEST(MakerService, StoresEachUploadUnderANameOfItsOwn) {
  MakerServer maker;
  std::string url = maker.base_url() + "api/log/";
  // The product name is a path that climbs two directories. It must survive as data in the stored
  // text but play no part in the file name.
  auto reply = http_post(url, {{"product", "../../escape"}, {"content", "第一行\n第二行\n"}});
  EXPECT_EQ(reply["status"], "ok");
  http_post(url, {{"product", "Tarnwick"}, {"content", "again\n"}});

  auto files = maker.stored_logs();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.parent_path(), maker.log_dir());
    EXPECT_EQ(f.extension(), ".json");
    EXPECT_EQ(f.filename().string().find("escape"), std::string::npos);
  }
  // The names sort in order of arrival, so the first file belongs to the first upload; the id in
  // its reply, checked below, confirms this.
  auto first = MakerServer::read_stored(files[0]);
  EXPECT_EQ(first["product"], "../../escape");
  EXPECT_EQ(first["content"], "第一行\n第二行\n");
  EXPECT_EQ(reply["id"].get<std::string>() + ".json", files[0].filename().string());
  // From the log directory, two steps up and then "escape" is where the file would have landed had
  // the product been used as a path.
  EXPECT_FALSE(fs::exists(maker.log_dir().parent_path().parent_path() / "escape"));
}

TEST(MakerService, RefusesBodiesThatAreNotALogRequest) {
  MakerServer maker;
  std::string url = maker.base_url() + "api/log/";
  // In turn: an array holding the right words, a missing content, a missing product, a number as
  // content and a null product. Both fields must be there and be texts.
  const nlohmann::ordered_json bodies[] = {
      nlohmann::ordered_json::array({"product", "content"}),
      {{"product", "Tarnwick"}},
      {{"content", "line\n"}},
      {{"product", "Tarnwick"}, {"content", 5}},
      {{"product", nullptr}, {"content", "line\n"}},
  };
  for (const auto& body : bodies) EXPECT_EQ(status_of_post(url, body), 400) << body.dump();
  EXPECT_TRUE(maker.stored_logs().empty());
}

TEST(MakerService, RefusesAnUploadOverTheLimitAndStoresNothing) {
  MakerServer maker;
  std::string url = maker.base_url() + "api/log/";
  // The content alone is 2,097,152 bytes, so with the JSON around it the body is larger still.
  std::string big(2 * 1024 * 1024, 'x');
  EXPECT_EQ(status_of_post(url, {{"product", "Tarnwick"}, {"content", big}}), 413);
  EXPECT_TRUE(maker.stored_logs().empty());

  // Just under the limit still goes through.
  big.resize(2 * 1024 * 1024 - 100);
  // 100 bytes less leaves room for the field names and the product. The stored count of one also
  // shows that the service carries on after a refusal.
  EXPECT_EQ(status_of_post(url, {{"product", "Tarnwick"}, {"content", big}}), 0);
  EXPECT_EQ(maker.stored_logs().size(), 1u);
}

TEST(MakerService, ServesTheUpdateFileAsTheMakerLastEditedIt) {
  MakerServer maker;
  std::string url = maker.base_url() + "api/update/tarnwick/";
  maker.write_update(R"({"version": "1.8.0", "url": "https://example.invalid/1.8.0", "note": "新功能"})");
  // The same server answers both times, so the second version can only appear if the file is read
  // again after the first request.
  EXPECT_EQ(nlohmann::json::parse(http_get(url))["version"], "1.8.0");
  maker.write_update(R"({"version": "1.8.1", "url": "https://example.invalid/1.8.1", "note": ""})");
  EXPECT_EQ(nlohmann::json::parse(http_get(url))["version"], "1.8.1");

  maker.write_update("{ half an edit");
  // A file that does not parse is answered as a server error and is not passed on to the
  // application.
  EXPECT_EQ(status_of_get(url), 500);
}

TEST(MakerService, ServesTheManualAndNothingOutsideIt) {
  MakerServer maker;
  std::string guide = maker.base_url() + "guide/tarnwick/";
  EXPECT_NE(http_get(guide + "index.html").find("快速入门"), std::string::npos);
  EXPECT_NE(http_get(guide + "usage.html").find("id=\"设置\""), std::string::npos);
  EXPECT_FALSE(http_get(guide + "style.css").empty());
  // The encoded slashes keep the climb within one piece of the URL; it gets the same 404 as a page
  // that does not exist.
  EXPECT_EQ(status_of_get(guide + "..%2F..%2F..%2FCMakeLists.txt"), 404);
  EXPECT_EQ(status_of_get(guide + "missing.html"), 404);
}

}  // namespace
}  // namespace tarnwick
