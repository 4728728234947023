/*
 * Checks the record classes built from JSON topics, the BSON codec and the image store; it starts
 * no database server. Several record tests take the complete talk from talk_doc(), change or
 * remove one part, and look at what the constructor or a view method then does. The codec test
 * sends that same document through to_bson and from_bson, and the storage test works under a
 * testing::TempHome. Missing required parts must show up as a ValidationError, missing optional
 * ones as empty values.
 */
#include <gtest/gtest.h>

#include "db/bson_codec.h"
#include "db/models.h"
#include "db/storage.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "testsupport/fixtures.h"

namespace tarnwick {
namespace {

// The numbers matter to the codec test: both ids are too large for 32 bits, while likes_count
// fits. extra_field has no typed view in these tests and is there to be carried along unchanged.
Json talk_doc() {
  return Json::parse(R"({
    "topic_id": 8855545424521142,
    "group": {"group_id": 51122188845424, "name": "星球"},
    "type": "talk",
    "talk": {"owner": {"user_id": 585221212, "name": "张三"}, "text": "正文",
             "images": [{"image_id": 11, "type": "jpg", "thumbnail": {"url": "http://i/t"},
                         "large": {"url": "http://i/l"}, "original": {"url": "http://i/o"}}]},
    "show_comments": [{"owner": {"name": "李四"}, "text": "评论", "images": [{"image_id": 12, "type": "png"}]}],
    "likes_count": 3, "digested": true,
    "create_time": "2024-03-05T14:22:10.123+0800",
    "columns": [{"name": "专栏"}],
    "extra_field": {"kept": true}
  })");
}

TEST(Records, TalkViewAndDerivedFields) {
  Talk t(talk_doc());
  EXPECT_EQ(t.topic_id, 8855545424521142);
  EXPECT_EQ(t.group_id(), 51122188845424);
  EXPECT_EQ(t.ctime_cst(), "2024-03-05 14:22");
  // The text says 14:22 at +0800, so the instant is 06:22 UTC with its 123 milliseconds kept,
  // while ctime_cst() above shows the +0800 wall time again.
  EXPECT_EQ(t.create_time, QDateTime(QDate(2024, 3, 5), QTime(6, 22, 10, 123), QTimeZone::utc()));
  EXPECT_EQ(t.topic_link(), config().topic_url + "/8855545424521142");
  ASSERT_EQ(t.images().size(), 1u);
  EXPECT_EQ(t.images()[0].original_url, "http://i/o");
  EXPECT_EQ(t.images()[0].large_file(), config().images_dir() / "11" / "large.jpg");
  auto comments = t.comments();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].owner, "李四");
  // This comment image has no urls at all: the path comes from its id and type alone, so 12 and
  // png give 12/thumbnail.png.
  EXPECT_EQ(comments[0].images[0].thumbnail_file(), config().images_dir() / "12" / "thumbnail.png");
  EXPECT_EQ(t.likes_count, 3);
  EXPECT_TRUE(t.digested);
  EXPECT_FALSE(t.sticky);
}

TEST(Records, MissingOptionalPartsGiveEmptyDefaults) {
  Json doc = talk_doc();
  doc["talk"].erase("images");
  doc.erase("show_comments");
  Talk t(doc);
  EXPECT_TRUE(t.images().empty());
  EXPECT_TRUE(t.comments().empty());

  // A question that nobody has answered yet is valid. The answer becomes an empty object, and
  // images() still returns the one image of the question.
  Qa qa(Json::parse(R"({"topic_id": 1, "group": {"group_id": 2}, "type": "q&a",
                        "question": {"text": "q", "images": [{"image_id": 5}]}})"));
  EXPECT_TRUE(qa.answer.is_object() && qa.answer.empty());
  ASSERT_EQ(qa.images().size(), 1u);
  EXPECT_EQ(qa.images()[0].original_file().filename(), "original.");  // no type: names end in a dot
}

TEST(Records, ImageTypeNeverLeadsOutsideTheImagesFolder) {
  // The type ends up as the file extension, so a value that is not a plain short word is dropped
  // and the name ends in its dot. The last value consists of letters only, so looking for dots,
  // spaces and separators would not be enough to pass.
  for (const char* type : {"png/../../x", "..", "a b", "jpg\\..\\x", "averyveryverylongtype"}) {
    Image image = Image::from_dict(Json{{"image_id", 5}, {"type", type}});
    EXPECT_EQ(image.original_file(), config().images_dir() / "5" / "original.") << type;
  }
  // An acceptable type keeps its spelling; JPEG is not turned into lower case.
  EXPECT_EQ(Image::from_dict(Json{{"image_id", 5}, {"type", "JPEG"}}).large_file(),
            config().images_dir() / "5" / "large.JPEG");
}

TEST(Records, QaImagesAreQuestionThenAnswer) {
  // The empty group is accepted here, although a talk without any group is refused in
  // ValidationNamesTheField.
  Qa qa(Json::parse(R"({"topic_id": 1, "group": {}, "type": "q&a",
                        "question": {"images": [{"image_id": 1}, {"image_id": 2}]},
                        "answer": {"images": [{"image_id": 3}]}})"));
  auto images = qa.images();
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].image_id, 1);
  // Two question images come first, so index 2 is the first image of the answer.
  EXPECT_EQ(images[2].image_id, 3);
}

TEST(Records, ValidationNamesTheField) {
  struct Case {
    const char* erase_or_break;
    Json value;
    const char* field;
  } cases[] = {
      {"topic_id", nullptr, "topic_id"},
      {"topic_id", "x", "topic_id"},
      {"group", nullptr, "group"},
      {"talk", nullptr, "talk"},
      {"talk", 5, "talk"},
      {"likes_count", "many", "likes_count"},
      {"create_time", "not a time", "create_time"},
      {"columns", "x", "columns"},
  };
  for (const auto& c : cases) {
    Json doc = talk_doc();
    // A null value in the table means that the key is removed; anything else replaces what is
    // there. The table therefore cannot express a key that is present and null.
    if (c.value.is_null())
      doc.erase(c.erase_or_break);
    else
      doc[c.erase_or_break] = c.value;
    try {
      Talk t(doc);
      // ADD_FAILURE records the miss and lets the loop go on, so one run reports every broken
      // case.
      ADD_FAILURE() << "accepted a broken " << c.erase_or_break;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
  // Comments are checked when they are asked for, not when the talk is built: the constructor
  // accepts this document, and comments() throws.
  Json bad_comment = talk_doc();
  bad_comment["show_comments"][0].erase("owner");
  Talk t(bad_comment);
  EXPECT_THROW(t.comments(), ValidationError);
}

TEST(Records, PlanetLinkPattern) {
  EXPECT_EQ(PlanetLink("A", "https://wx.zsxq.com/group/123456").group_id(), "123456");
  // The pattern has to cover the whole string: a trailing letter, an empty number and a leading
  // space are each refused, and so is a host where another character stands in for the dot.
  for (const char* bad : {"https://wx.zsxq.com/group/123x", "http://wx.zsxq.com/group/1", "https://evil.com/group/1",
                          "https://wx.zsxq.com/group/", "https://wxxzsxq.com/group/1", " https://wx.zsxq.com/group/1"})
    EXPECT_THROW(PlanetLink("A", bad), ValidationError) << bad;
  EXPECT_THROW(PlanetLink("", "https://wx.zsxq.com/group/1"), ValidationError);
}

TEST(Records, ArticleSubtitle) {
  ArticleEntity a{"t", "A", "D", "", {}, "", "", {}};
  EXPECT_EQ(a.subtitle(), "作者: A, 发布时间: D");
  a.author = "";
  // The space belongs to the date part, so it stays in front when there is no author, whereas the
  // comma appears only when both parts are present.
  EXPECT_EQ(a.subtitle(), " 发布时间: D");
  a.author = "A";
  a.date = "";
  EXPECT_EQ(a.subtitle(), "作者: A");
  a.author = "";
  EXPECT_EQ(a.subtitle(), "");
}

TEST(Records, AccountFromUserObject) {
  Json user =
      Json::parse(R"({"user_id": 9007199254740993, "name": "王五", "avatar_url": "http://a", "location": "北京"})");
  // The explicit length is needed because the bytes contain a zero, at which a plain literal would
  // end after four. The id is 2^53 + 1, which a double would round to 9007199254740992, so the
  // round trip below also shows that it stays an integer.
  Account a(user, std::string("\x89PNG\0\1", 6), true);
  EXPECT_EQ(a.alias, "");
  EXPECT_TRUE(a.owner);
  Json doc = a.to_document();
  EXPECT_EQ(doc.size(), 8u);
  Account back(from_bson(to_bson(doc).get()));
  EXPECT_EQ(back.avatar, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(back.user_id, 9007199254740993);
  user.erase("location");
  EXPECT_THROW(Account(user, "x", false), ValidationError);
  EXPECT_THROW(UpdateInfo(Json::parse(R"({"version": "1.8.0", "url": "u"})")), ValidationError);
}

TEST(Codec, RoundTripKeepsOrderTypesAndDates) {
  Json doc = talk_doc();
  // As text the time would be stored as a string; make_date turns it into the form that the codec
  // writes as a BSON date.
  doc["create_time"] = make_date(QDateTime(QDate(2024, 3, 5), QTime(6, 22, 10, 123), QTimeZone::utc()));
  doc["_id"] = Json{{"$oid", "65f0c0ffee0000000000abcd"}};
  doc["ratio"] = 0.5;
  doc["nothing"] = nullptr;
  auto bson = to_bson(doc);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, bson.get(), "topic_id"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  ASSERT_TRUE(bson_iter_init_find(&it, bson.get(), "likes_count"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  ASSERT_TRUE(bson_iter_init_find(&it, bson.get(), "create_time"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  Json back = from_bson(bson.get());
  EXPECT_EQ(back, doc);
  EXPECT_EQ(back.dump(), doc.dump());  // same key order
  // The constructor reads a date value as well as the text form used in talk_doc().
  EXPECT_EQ(Talk(back).create_time, date_of(doc["create_time"]));
}

TEST(Storage, FindBestImagePrefersLargestStoredSize) {
  testing::TempHome home;
  Image image = Image::from_dict(Json::parse(R"({"image_id": 77, "type": "jpg"})"));
  BaseStorage storage;
  // With nothing stored the placeholder file is returned, unless the second argument is false,
  // which turns the same situation into an exception.
  EXPECT_EQ(storage.find_best_image(image), image.not_found_file());
  EXPECT_THROW(storage.find_best_image(image, false), FileNotFoundError);
  storage.save_file("t", image.thumbnail_file());
  EXPECT_EQ(storage.find_best_image(image), image.thumbnail_file());
  storage.save_file("o", image.original_file());
  EXPECT_EQ(storage.find_best_image(image), image.original_file());
  // Nothing here creates x/y beforehand, so copy_file has to make the missing folders itself.
  storage.copy_file(image.original_file(), home.path() / "x/y/copy.jpg");
  EXPECT_TRUE(storage.file_exists(home.path() / "x/y/copy.jpg"));
  EXPECT_THROW(storage.copy_file(home.path() / "missing", home.path() / "z"), FileNotFoundError);
}

}  // namespace
}  // namespace tarnwick
