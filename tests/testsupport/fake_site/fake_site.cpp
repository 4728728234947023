/*
 * Starts a Python web site as a child process and learns its two ports from a JSON file that the
 * child writes. The constructor returns only once that file has been read, so the base addresses
 * are usable from then on. The destructor asks the child to end and waits for it.
 */
#include "testsupport/fake_site/fake_site.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "testsupport/fixtures.h"

namespace tarnwick::testing {

FakeSite::FakeSite(const std::vector<std::string>& options) {
  // A fresh folder for each object, so the ports of an earlier site are never read by mistake.
  fs::path port_file = make_temp_dir("fake-site") / "ports.json";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   (source_dir() / "tests/testsupport/fake_site/fake_site.py").string(), "--port-file",
                                   port_file.string()};
  args.insert(args.end(), options.begin(), options.end());
  process_ = spawn_child_to_files(args, port_file.parent_path() / "stdout", port_file.parent_path() / "stderr",
                                  "cannot start the fake site");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(port_file)) {
    // Looked at in each round, so a child that dies early is reported at once, not after the 20
    // seconds.
    if (reap_child(process_)) {
      process_ = -1;
      throw std::runtime_error("the fake site ended at once");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake site did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(port_file);
  auto ports = nlohmann::json::parse(in);
  web_port_ = ports["web"].get<int>();
  api_port_ = ports["api"].get<int>();
}

FakeSite::~FakeSite() {
  if (process_ <= 0) return;
  ask_child_to_end(process_);
  // Each wait is limited, so it is repeated until the child is reported as ended.
  while (!wait_child(process_, 60)) {
  }
}

std::string FakeSite::web_base() const {
  return "http://127.0.0.1:" + std::to_string(web_port_) + "/";
}

std::string FakeSite::api_base() const {
  return "http://127.0.0.1:" + std::to_string(api_port_) + "/";
}

}  // namespace tarnwick::testing
