#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

// The maker's service, started as its own process on a free loopback port with an update file and a log
// directory of its own, serving the manual from the source tree. Stopped when the object ends.
class MakerServer {
 public:
  MakerServer();
  ~MakerServer();
  MakerServer(const MakerServer&) = delete;
  MakerServer& operator=(const MakerServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/": the maker base of an installation pointed at this service.
  std::string base_url() const;
  // Replaces the update file; the service reads it afresh on each request.
  void write_update(const std::string& text) const;
  // The stored uploads, oldest name first.
  std::vector<std::filesystem::path> stored_logs() const;
  static nlohmann::json read_stored(const std::filesystem::path& file);
  const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path update_file_;
  std::filesystem::path log_dir_;
};

}  // namespace tarnwick::testing
