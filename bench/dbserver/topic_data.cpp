/*
 * Builds benchmark topics straight into BSON with libbson's append calls. Ids, group, column and
 * times are computed from the topic's number, while text, owner and some of the counts are drawn
 * from the generator's random engine. The same seed therefore gives the same topics only if they
 * are requested in the same order. Nested parts are written in place, so each one has to be closed
 * before its parent receives another field.
 */
#include "topic_data.h"

#include <string_view>

namespace tarnwick::dbserver::bench {

namespace {
// A pool of common characters, each three bytes of UTF-8.
constexpr std::string_view kPool =
    "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用"
    "发天"
    "如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从知使全部现新最外已高";
}  // namespace

// Picks characters by index and copies three bytes at k * 3, which never splits a character as
// long as the pool holds nothing but three-byte ones. A comma and a line break follow each
// fortieth character: 260 characters get 6 breaks and take 780 + 24 = 804 bytes.
std::string TopicGenerator::chinese(size_t chars) {
  std::string s;
  s.reserve(chars * 3 + 16);
  size_t n = kPool.size() / 3;
  for (size_t i = 0; i < chars; ++i) {
    size_t k = _rng() % n;
    s.append(kPool.substr(k * 3, 3));
    if (i % 40 == 39) s.append("，\n");
  }
  return s;
}

void TopicGenerator::topic(bson_t* b, int64_t i) {
  // The step of 7 leaves gaps between ids, and the factors 10 and 100 below leave room for image
  // and comment numbers. Topic 1 is 410000000000007, its images end in 70 and 71, its comments in
  // 700 to 702.
  int64_t topic_id = 410000000000000LL + i * 7;
  int64_t group_id = 88880000000LL + (i % kGroups);
  int64_t owner = 500000000LL + static_cast<int64_t>(_rng() % 50);
  // Times rise with i, so topics of one group, 20 numbers apart, are 20 minutes apart and no two
  // share a creation time.
  int64_t created = 1577836800000LL + i * 60000LL;  // one topic a minute from 2020
  std::string text = chinese(260);
  // The keyword sits between two halves of text, so a search has to look inside the string to find
  // it.
  if (_rng() % 100 == 0) text += kKeyword;
  text += chinese(260);

  // These are reused for several nested parts. Each begin call sets its child up afresh, and the
  // matching end call must come before the next reuse.
  bson_t child, sub, arr;
  BSON_APPEND_INT64(b, "topic_id", topic_id);
  BSON_APPEND_DOCUMENT_BEGIN(b, "group", &child);
  BSON_APPEND_INT64(&child, "group_id", group_id);
  BSON_APPEND_UTF8(&child, "name", "投资研究社");
  BSON_APPEND_UTF8(&child, "type", "pay");
  bson_append_document_end(b, &child);
  BSON_APPEND_UTF8(b, "type", "talk");
  BSON_APPEND_DOCUMENT_BEGIN(b, "talk", &child);
  BSON_APPEND_DOCUMENT_BEGIN(&child, "owner", &sub);
  BSON_APPEND_INT64(&sub, "user_id", owner);
  BSON_APPEND_UTF8(&sub, "name", "星主");
  BSON_APPEND_UTF8(&sub, "avatar_url", "https://images.example.com/avatar/500000000.jpg");
  bson_append_document_end(&child, &sub);
  BSON_APPEND_UTF8(&child, "text", text.c_str());
  BSON_APPEND_ARRAY_BEGIN(&child, "images", &arr);
  for (int k = 0; k < 2; ++k) {
    bson_t img, size;
    char key[8];
    const char* kp;
    // A BSON array is stored as a document with the keys "0", "1" and so on. kp may point into
    // key, so the buffer has to live until the append is done.
    bson_uint32_to_string(static_cast<uint32_t>(k), &kp, key, sizeof key);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, kp, &img);
    BSON_APPEND_INT64(&img, "image_id", topic_id * 10 + k);
    BSON_APPEND_UTF8(&img, "type", "jpg");
    for (const char* s : {"thumbnail", "large", "original"}) {
      BSON_APPEND_DOCUMENT_BEGIN(&img, s, &size);
      std::string url =
          "https://images.example.com/" + std::string(s) + "/" + std::to_string(topic_id * 10 + k) + ".jpg";
      BSON_APPEND_UTF8(&size, "url", url.c_str());
      BSON_APPEND_INT32(&size, "width", 1080);
      BSON_APPEND_INT32(&size, "height", 720);
      bson_append_document_end(&img, &size);
    }
    bson_append_document_end(&arr, &img);
  }
  bson_append_array_end(&child, &arr);
  bson_append_document_end(b, &child);
  BSON_APPEND_ARRAY_BEGIN(b, "show_comments", &arr);
  for (int k = 0; k < 3; ++k) {
    bson_t c, o;
    char key[8];
    const char* kp;
    bson_uint32_to_string(static_cast<uint32_t>(k), &kp, key, sizeof key);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, kp, &c);
    BSON_APPEND_INT64(&c, "comment_id", topic_id * 100 + k);
    BSON_APPEND_DOCUMENT_BEGIN(&c, "owner", &o);
    BSON_APPEND_INT64(&o, "user_id", 600000000LL + k);
    BSON_APPEND_UTF8(&o, "name", "读者");
    bson_append_document_end(&c, &o);
    BSON_APPEND_UTF8(&c, "text", chinese(40).c_str());
    bson_append_document_end(&arr, &c);
  }
  bson_append_array_end(b, &arr);
  // The array is opened and closed for every topic, so three topics in four store an empty columns
  // list rather than lack the field.
  BSON_APPEND_ARRAY_BEGIN(b, "columns", &arr);
  if (i % 4 == 0) {
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &child);
    BSON_APPEND_INT64(&child, "column_id", 7000 + i % 9);
    std::string name = "专栏" + std::to_string(i % 9);
    BSON_APPEND_UTF8(&child, "name", name.c_str());
    bson_append_document_end(&arr, &child);
  }
  bson_append_array_end(b, &arr);
  BSON_APPEND_INT32(b, "likes_count", static_cast<int32_t>(_rng() % 300));
  BSON_APPEND_INT32(b, "comments_count", 3);
  BSON_APPEND_INT32(b, "reading_count", static_cast<int32_t>(_rng() % 5000));
  BSON_APPEND_BOOL(b, "digested", i % 10 == 0);
  BSON_APPEND_BOOL(b, "sticky", false);
  // Stored as BSON dates in milliseconds, not as strings; the modification is one hour after the
  // creation.
  BSON_APPEND_DATE_TIME(b, "create_time", created);
  BSON_APPEND_DATE_TIME(b, "modify_time", created + 3600000);
}

}  // namespace tarnwick::dbserver::bench
