// The process: command line, data directory lock, listening sockets, one thread per connection, and an
// orderly stop on SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::dbserver {

struct Options {
  std::string dbpath;
  std::string logpath;
  std::string bind_ip = "127.0.0.1";
  int port = 27017;
  bool auth = false;
  bool ngram_index = true;  // --noNgramIndex: keyword searches scan (for comparing the two)
  // --ngramFlushPostings: how many postings the n-gram index holds in memory before writing them
  size_t ngram_flush_postings = 4u << 20;
  bool logappend = false;
  bool help = false;
  bool version = false;
};

// Parses the arguments (after the program name); throws std::invalid_argument with a readable message.
Options parse_options(const std::vector<std::string>& args);
std::string usage();
std::string version_text();

// Runs the server until SIGTERM or SIGINT; returns the process exit status. Start-up failures print one
// clear line to standard error first.
int run_server(const Options& opts);

}  // namespace tarnwick::dbserver
