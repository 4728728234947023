// The maker's service. Usage:
//   maker_service --port 8080 --update-file update.json --log-dir logs --guide-dir guide [--host 127.0.0.1]
//                 [--max-log-bytes 2097152]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "maker_service.h"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr,
               "maker_service: %s\nusage: maker_service --port N --update-file FILE --log-dir DIR --guide-dir DIR "
               "[--host ADDRESS] [--max-log-bytes N]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::maker::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
    std::string value = argv[++i];
    try {
      if (flag == "--host") {
        options.host = value;
      } else if (flag == "--port") {
        options.port = std::stoi(value);
      } else if (flag == "--update-file") {
        options.update_file = value;
      } else if (flag == "--log-dir") {
        options.log_dir = value;
      } else if (flag == "--guide-dir") {
        options.guide_dir = value;
      } else if (flag == "--max-log-bytes") {
        options.max_log_bytes = std::stoul(value);
      } else {
        return usage(("unknown option " + flag).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + flag).c_str());
    }
  }
  if (options.update_file.empty() || options.log_dir.empty()) return usage("--update-file and --log-dir are required");

  // SIGINT and SIGTERM end the service cleanly: a thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tarnwick::maker::MakerService service(options);
  if (!service.bind()) {
    std::fprintf(stderr, "maker_service: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 1;
  }
  std::atomic<bool> served = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // A stop that comes before the server has entered its loop is lost: repeat it until the loop has ended.
    while (!served) {
      service.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::printf("maker_service: listening on http://%s:%d/\n", options.host.c_str(), options.port);
  std::fflush(stdout);
  service.serve();
  served = true;
  // serve() also returns when listening fails; wake the waiter in that case too.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
