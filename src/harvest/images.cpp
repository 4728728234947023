// Images of topics and comments in their three sizes, and the profiles of the people of a q&a.
#include "harvest/spider.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/repository.h"
#include "db/storage.h"
#include "harvest/httpclient.h"
#include "harvest/topic_fields.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

void append_images(std::vector<Image>& out, const Json& images) {
  for (const auto& item : images) out.push_back(Image::from_dict(item));
}

}  // namespace

void Spider::_download_images(const Topics& topics) {
  std::vector<Image> images;
  for (const auto& topic : topics) {
    const Json& talk_images = array_at(topic, "talk.images");
    if (!talk_images.empty()) {
      append_images(images, talk_images);
    } else {
      append_images(images, array_at(topic, "question.images"));
      append_images(images, array_at(topic, "answer.images"));
    }
  }
  _download_image_list(images);
}

void Spider::_download_images_in_comments(const Topics& topics) {
  std::vector<Image> images;
  for (const auto& topic : topics)
    for (const auto& comment : array_at(topic, "show_comments")) append_images(images, array_at(comment, "images"));
  _download_image_list(images);
}

void Spider::_download_image_list(const std::vector<Image>& images) {
  // Only a slow or unreachable server costs just the image: a full disk (DiskFullError) ends the list and reaches
  // the harvest, which pauses, since every further image would fail the same way.
  for (const auto& image : images) {
    try {
      _download_single_image(image);
    } catch (const HttpConnectionError&) {
      _logger->warn("下载图片超时");
    } catch (const HttpReadTimeout&) {
      _logger->warn("下载图片超时");
    }
  }
}

void Spider::_download_single_image(const Image& image) {
  // The type becomes part of the file names: anything but a plain extension could lead out of images_dir.
  if (!is_plain_extension(image.type)) {
    _logger->warn("图片{}的类型 {} 不是有效的文件扩展名, 跳过下载", image.image_id, image.type);
    return;
  }
  BaseStorage storage;
  const std::pair<const std::string*, fs::path> sizes[] = {{&image.thumbnail_url, image.thumbnail_file()},
                                                           {&image.large_url, image.large_file()},
                                                           {&image.original_url, image.original_file()}};
  for (const auto& [url, file] : sizes) {
    // A file that a crash left empty or cut short is fetched again; a whole one is kept.
    if (url->empty() || storage.is_whole_picture(file)) continue;
    storage.save_file(http_get(*url), file);
  }
}

void Spider::_download_accounts(const Topics& topics) {
  for (const auto& topic : topics) {
    const std::string type = text_at(topic, "type");
    try {
      // A talk names its author without a profile picture: only the people of a q&a are fetched.
      if (type == "q&a") _download_account_from_qa(topic);
    } catch (const HttpConnectionError&) {
      _logger->warn("下载用户信息超时");
    } catch (const HttpReadTimeout&) {
      _logger->warn("下载用户信息超时");
    }
  }
}

void Spider::_download_account_from_qa(const Topic& topic) {
  const std::pair<const char*, bool> people[] = {{"question.owner", false}, {"question.questionee", true}};
  for (const auto& [path, is_owner] : people) {
    const Json* user = find_path(topic, path);
    if (!user || !user->is_object()) continue;
    const std::string avatar_url = text_at(*user, "avatar_url");
    if (avatar_url.empty()) continue;
    const Json* id = find_path(*user, "user_id");
    if (!id || !id->is_number_integer()) throw ValidationError("user_id", "value is not a valid integer");
    if (account_exist(id->get<std::int64_t>())) continue;
    save_account(Account(*user, http_get(avatar_url), is_owner));
  }
}

}  // namespace tarnwick
