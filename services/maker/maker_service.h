#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace tarnwick::maker {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::filesystem::path update_file;  // the newest release, a JSON object the maker edits
  std::filesystem::path log_dir;      // one file per uploaded log
  std::filesystem::path guide_dir;    // the manual's pages and pictures
  std::size_t max_log_bytes = 2 * 1024 * 1024;
};

// The maker's HTTP service: the update check, the log upload and the manual's pages.
class MakerService {
 public:
  explicit MakerService(Options options);
  ~MakerService();
  MakerService(const MakerService&) = delete;
  MakerService& operator=(const MakerService&) = delete;

  // Binds the port; false when it cannot be had.
  bool bind();
  // Serves until stop() is called from another thread or a signal handler.
  void serve();
  void stop();

 private:
  void _routes();
  std::string _store_log(const std::string& product, const std::string& content, const std::string& peer);

  Options _options;
  std::unique_ptr<httplib::Server> _server;
  std::atomic<unsigned long> _sequence{0};
};

}  // namespace tarnwick::maker
