/*
 * Runs the maker's service as a child process for the length of a test and gives the test access
 * to its files. The constructor writes a first update file, spawns the program and returns only
 * once the port accepts connections, so a test can send requests straight away. Afterwards both
 * sides share the temporary directory: the test replaces the update file and reads back the
 * uploads the service stored. The destructor asks the child to stop, kills it if it lingers, and
 * reaps it in either case.
 */
#include "maker_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testsupport/db_fixture.h"
#include "testsupport/fixtures.h"

extern char** environ;

namespace tarnwick::testing {

MakerServer::MakerServer() {
  fs::path dir = make_temp_dir("maker");
  update_file_ = dir / "update.json";
  log_dir_ = dir / "logs";
  // Written before the spawn, so an update file exists from the first request on.
  write_update(R"({"version": "1.7.6", "url": "https://example.invalid/download", "note": ""})");
  port_ = free_port();

  std::vector<std::string> args = {MAKER_SERVICE_BINARY,
                                   "--port",
                                   std::to_string(port_),
                                   "--update-file",
                                   update_file_.string(),
                                   "--log-dir",
                                   log_dir_.string(),
                                   "--guide-dir",
                                   (source_dir() / "docs" / "guide").string()};
  // The pointers lead into the strings of args, so args must stay unchanged and alive until the
  // spawn; the null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the maker service");

  // Ready when it accepts connections; a loaded machine may take a while to get there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!port_accepts(port_)) {
    int status = 0;
    // A child that died early is noticed at once instead of after the full minute, and this call
    // also reaps it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the maker service ended at start-up");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child has to be killed and
      // reaped here.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("the maker service did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

MakerServer::~MakerServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A service that does not end on its own is killed, so a test never leaves one behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Zero means the child is still running; once it has ended, the same call reaps it and the loop
  // stops.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Records a failure without throwing, so the kill below still happens and the destructor can
      // finish.
      ADD_FAILURE() << "the maker service did not stop on SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MakerServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void MakerServer::write_update(const std::string& text) const {
  fs::path temp = update_file_;
  temp += ".new";
  // The stream is a temporary, closed at the end of this statement, so the text is complete on
  // disk before the rename. The rename then swaps the file in one step, and a request sees the old
  // text or the new one, not half of it.
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, update_file_);
}

std::vector<fs::path> MakerServer::stored_logs() const {
  std::vector<fs::path> files;
  // The fixture does not create the log directory itself; while it is missing there are simply no
  // uploads.
  if (fs::exists(log_dir_))
    for (const auto& entry : fs::directory_iterator(log_dir_)) files.push_back(entry.path());
  // Directory order is unspecified, and tests pick uploads by position.
  std::sort(files.begin(), files.end());
  return files;
}

nlohmann::json MakerServer::read_stored(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return nlohmann::json::parse(in);
}

}  // namespace tarnwick::testing
