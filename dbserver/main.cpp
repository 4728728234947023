/*
 * Reads the command line and either prints the usage or version text and returns 0, reports a bad
 * option with kExitBadOptions, or returns what run_server returns.
 */
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server.h"
#include "system.h"

int main(int argc, char** argv) {
  using namespace tarnwick::dbserver;
  Options opts;
  try {
    opts = parse_options(sys::arguments(argc, argv));
  } catch (const std::invalid_argument& e) {
    std::cerr << "mongod: " << e.what() << "\n" << usage();
    return kExitBadOptions;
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
