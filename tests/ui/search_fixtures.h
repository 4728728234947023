/*
 * Builds talks, questions, comments and images as JSON in the form the database stores, and writes
 * picture files to go with them. The talk and comment builders share one image builder, which
 * store_thumbnail uses too, so an image id alone links a topic to its files on disk. Optional
 * parts given as empty are left out of the JSON, not stored as empty values. A topic stays a plain
 * value that a test can still alter until save_topics hands it to the database layer.
 */
#pragma once

// Small stored topics for the search page's tests and pictures.
#include <QColor>
#include <QDir>
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/repository.h"
#include "shell/config.h"

namespace tarnwick::testing {

// The creation time of the n-th topic: one hour apart, so later n are newer.
inline std::string topic_time(int n) {
  char buf[40];
  // For n = 30 this gives day 1 + 1 and hour 6, "2024-03-02T06:00:00.000+0800": 28 characters in a
  // buffer of 40. The day stays within March up to n = 743.
  std::snprintf(buf, sizeof buf, "2024-03-%02dT%02d:00:00.000+0800", 1 + n / 24, n % 24);
  return buf;
}

// Images differ in their id alone. The addresses are the same for all of them and lie under a
// top-level domain reserved for names that do not resolve.
inline Json image_object(std::int64_t image_id) {
  return Json{{"image_id", image_id},
              {"type", "jpg"},
              {"thumbnail", {{"url", "https://images.invalid/t.jpg"}}},
              {"large", {{"url", "https://images.invalid/l.jpg"}}},
              {"original", {{"url", "https://images.invalid/o.jpg"}}}};
}

inline Json talk_topic(std::int64_t id, std::int64_t group, const std::string& text, int n, std::int64_t owner_id = 7,
                       const std::string& owner = "小明", std::vector<std::int64_t> image_ids = {},
                       Json comments = Json::array()) {
  Json talk = {{"owner", {{"user_id", owner_id}, {"name", owner}}}, {"text", text}};
  if (!image_ids.empty()) {
    talk["images"] = Json::array();
    for (auto image : image_ids) talk["images"].push_back(image_object(image));
  }
  Json topic = {{"topic_id", id},
                {"group", {{"group_id", group}, {"name", "星球"}}},
                {"type", "talk"},
                {"talk", talk},
                {"create_time", topic_time(n)}};
  if (!comments.empty()) topic["show_comments"] = comments;
  return topic;
}

inline Json qa_topic(std::int64_t id, std::int64_t group, const std::string& question, const std::string& answer, int n,
                     const std::string& answerer = "星主") {
  Json topic = {{"topic_id", id},
                {"group", {{"group_id", group}, {"name", "星球"}}},
                {"type", "q&a"},
                {"question", {{"owner", {{"user_id", 11}, {"name", "提问者"}}}, {"text", question}}},
                {"create_time", topic_time(n)}};
  if (!answer.empty()) topic["answer"] = {{"owner", {{"user_id", 7}, {"name", answerer}}}, {"text", answer}};
  return topic;
}

inline Json comment_object(const std::string& owner, const std::string& text, std::vector<std::int64_t> images = {}) {
  Json c = {{"owner", {{"user_id", 3}, {"name", owner}}}, {"text", text}};
  if (!images.empty()) {
    c["images"] = Json::array();
    for (auto image : images) c["images"].push_back(image_object(image));
  }
  return c;
}

// Writes a thumbnail (and the large picture) of image `image_id` into the workspace.
inline void store_thumbnail(std::int64_t image_id, QColor colour = QColor(60, 140, 200)) {
  Image image = Image::from_dict(image_object(image_id));
  QDir().mkpath(QString::fromStdString(image.thumbnail_file().parent_path().string()));
  QImage picture(120, 120, QImage::Format_RGB32);
  picture.fill(colour);
  // The gradient covers the middle 60 by 60 pixels. With x and y from 30 to 89, both 255 - y and x
  // stay within the colour range of 0 to 255.
  for (int y = 30; y < 90; ++y)
    for (int x = 30; x < 90; ++x) picture.setPixelColor(x, y, QColor(255, 255 - y, x));
  picture.save(QString::fromStdString(image.thumbnail_file().string()), "JPG");
  picture.save(QString::fromStdString(image.large_file().string()), "JPG");
}

inline void save_topics(std::vector<Json> topics) {
  Topics all(topics.begin(), topics.end());
  bulk_save_topics(all);
}

}  // namespace tarnwick::testing
