#include <malloc.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server.h"

int main(int argc, char** argv) {
  using namespace tarnwick::dbserver;
  // Every connection has its own thread; with one malloc arena per thread, page buffers freed by one
  // connection were never reused by the next and the resident size crept up batch after batch.
  mallopt(M_ARENA_MAX, 2);
  Options opts;
  try {
    opts = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "mongod: " << e.what() << "\n" << usage();
    return 2;
  }
  if (opts.help) {
    std::cout << usage();
    return 0;
  }
  if (opts.version) {
    std::cout << version_text();
    return 0;
  }
  return run_server(opts);
}
