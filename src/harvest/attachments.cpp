// Attachments: the browser saves them when their link and the download button are clicked in the page; the
// download folder is watched until the file is complete.
#include "harvest/spider.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/storage.h"
#include "harvest/file_names.h"
#include "harvest/topic_fields.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "shell/config.h"
#include "shell/errors.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadButtonXpath = "//div[contains(@class, 'download') and text()='下载']";

// A download folder with less free space than this is full: the browser cannot save anything there.
constexpr std::uintmax_t kSpaceMargin = std::uintmax_t(1) << 20;

struct Attachment {
  std::string name;
  std::uintmax_t size = 0;  // as the community tells it; 0 when it does not
};

// The attachments of one topic, in order; empty names left out.
std::vector<Attachment> attachments(const Json& topic) {
  std::vector<Attachment> found;
  for (const auto& file : array_at(topic, "talk.files")) {
    std::string name = text_at(file, "name");
    if (name.empty()) continue;
    const Json* size = find_path(file, "size");
    found.push_back({std::move(name), size && size->is_number_unsigned() ? size->get<std::uintmax_t>() : 0});
  }
  return found;
}

// Whether the folder lacks room for `size` bytes and the margin; false when its free space cannot be told.
bool lacks_space(const fs::path& dir, std::uintmax_t size, std::uintmax_t& available) {
  const auto space = free_space(dir);
  available = space.value_or(0);
  return space && *space < size + kSpaceMargin;
}

[[noreturn]] void throw_disk_full(const std::string& name, const fs::path& dir, std::uintmax_t size,
                                  std::uintmax_t available) {
  throw DiskFullError("attachment " + name + (size ? " (" + std::to_string(size) + " bytes)" : std::string()) +
                      " cannot be saved in " + utf8_text(dir) + ": " + std::to_string(available) + " bytes free");
}

bool is_pinned(const Json& topic) {
  const Json* sticky = find_path(topic, "sticky");
  return sticky && sticky->is_boolean() && sticky->get<bool>();
}

// The files of a folder with their sizes; empty when it cannot be read.
std::map<std::string, std::uintmax_t> folder_listing(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    files[utf8_text(it->path().filename())] = size_ec ? 0 : size;
  }
  return files;
}

}  // namespace

std::vector<std::string> Spider::_extract_files(const Topics& topics) {
  std::vector<std::string> names;
  for (const auto& topic : topics)
    for (auto& attachment : attachments(topic)) names.push_back(std::move(attachment.name));
  return names;
}

void Spider::_download_files(const Topics& topics) {
  for (const auto& topic : topics)
    for (const auto& [name, size] : attachments(topic)) {
      const auto& sift = config().setting.sift_file_types;
      if (!sift.empty() && std::find(sift.begin(), sift.end(), file_extension(name)) == sift.end()) {
        _logger->info("根据设置主动跳过下载文件: {}", name);
        continue;
      }
      _logger->info("开始下载文件：{}", name);
      std::string local = local_file_name(name);
      if (is_path_like(name)) _logger->warn("文件名 {} 含有路径字符, 按 {} 查找已下载的文件", name, local);
      try {
        _download_single_file(name, _download_dir / utf8_path(local), size);
      } catch (const LocateError&) {
        // A pinned topic shows its attachments only in the pinned box, whether or not its reply came first.
        auto sticky = sticky_files();
        if (!is_pinned(topic) && std::find(sticky.begin(), sticky.end(), name) == sticky.end()) throw;
        _logger->warn("置顶帖附件 {} 无法自动下载, 请手动下载", name);
      }
    }
}

void Spider::_download_single_file(const std::string& name, const fs::path& path, std::uintmax_t size) {
  BaseStorage storage;
  if (!config().setting.allow_download_duplicates && storage.file_exists(path)) {
    _logger->info("文件 {} 已存在, 跳过下载", name);
    return;
  }
  for (int attempt = 1;; ++attempt) {
    // A full disk is told before the browser is asked: it would only start the download and give it up.
    if (std::uintmax_t available = 0; lacks_space(_download_dir, size, available))
      throw_disk_full(name, _download_dir, size, available);
    auto before = folder_listing(_download_dir);
    if (!click_attachment(name)) return;  // no download button: nothing will arrive
    if (wait_for_download(name, before, size) || _stop_flag) return;
    if (attempt == 2) {
      _logger->warn("文件 {} 没有下载到 {}, 请手动下载", name, utf8_text(_download_dir));
      return;
    }
    _logger->warn("文件 {} 没有下载完成, 再试一次", name);
  }
}

bool Spider::click_attachment(const std::string& name) {
  // The browser needs these fixed pauses to open the file's panel and start the download; a stop waits for them.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(std::max(config().general_sleep_second, 0))); };

  const std::string link_xpath = "//div[text()=" + xpath_literal(name) + " and (@class='file-name' or @class='name')]";
  try {
    with_driver([&](BrowserSession& d) { d.click_element(d.find_element_by_xpath(link_xpath)); });
    _logger->info("聚焦 {} 文件链接", name);
    pause();
  } catch (const SessionLostError&) {
    throw;
  } catch (const std::exception& e) {
    throw LocateError(name + " 文件链接无法用 " + link_xpath + " 定位, 错误原因：" + e.what());
  }

  bool has_button = true;
  try {
    with_driver([&](BrowserSession& d) { d.click_element(d.find_element_by_xpath(kDownloadButtonXpath)); });
    _logger->info("聚焦 {} 下载按钮", name);
    pause();
  } catch (const NoSuchElementError&) {
    _logger->warn("无法找到文件下载按钮: {}, 很可能是当前星球禁止文件的下载", name);
    has_button = false;
  } catch (const SessionLostError&) {
    throw;
  } catch (const std::exception& e) {
    throw LocateError(name + " 下载链接无法用 " + std::string(kDownloadButtonXpath) + " 定位, 错误原因：" + e.what());
  }

  with_driver([](BrowserSession& d) { d.click_at_offset(400, 0); });
  return has_button;
}

bool Spider::wait_for_download(const std::string& name, const std::map<std::string, std::uintmax_t>& before,
                               std::uintmax_t size) {
  using Clock = std::chrono::steady_clock;
  auto last = before;
  auto quiet_since = Clock::now();
  bool started = false;             // a partial file of this download has been seen
  std::uintmax_t partial_peak = 0;  // the largest size seen of it
  int gone_looks = 0;               // looks in a row without a partial file or a complete one, after one was seen
  std::uintmax_t least_free = std::numeric_limits<std::uintmax_t>::max();
  // The browser removes its partial file when a write fails for lack of space, which frees that space again: the
  // disk was full when its free space was seen low during the download, when the partial file had come within
  // the margin of it, or when the attachment is larger than the space there is.
  auto disk_was_full = [&](std::uintmax_t available) {
    return least_free < kSpaceMargin || partial_peak + kSpaceMargin > available ||
           (size && available < size + kSpaceMargin);
  };
  while (!_stop_flag) {
    auto now = folder_listing(_download_dir);
    bool complete = false, partial = false;
    for (const auto& [file, bytes] : now) {
      if (before.count(file)) continue;
      if (is_partial_download(file)) {
        partial = started = true;
        partial_peak = std::max(partial_peak, bytes);
      } else {
        complete = true;
      }
    }
    if (complete && !partial) return true;
    const auto available = free_space(_download_dir).value_or(std::numeric_limits<std::uintmax_t>::max());
    least_free = std::min(least_free, available);
    // The browser gave the download up; seen three times in a row, so that a rename under way is not taken for it.
    gone_looks = started && !partial && !complete ? gone_looks + 1 : 0;
    if (gone_looks == 3) {
      if (disk_was_full(available)) throw_disk_full(name, _download_dir, size, available);
      return false;
    }
    if (now != last) {
      // A growing partial file is progress: only a folder that stays unchanged means nothing is coming.
      last = std::move(now);
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since > _download_timeout) {
      if (least_free < kSpaceMargin) throw_disk_full(name, _download_dir, size, available);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tarnwick
