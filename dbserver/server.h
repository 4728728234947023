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

// The exit status of a start that failed, one per cause a caller can act on (the application tells its user
// what each means); any other failure exits with kExitFailure. With these four statuses the second line on
// standard error names the cause for a program: "cause: " and one of the kCause words.
constexpr int kExitFailure = 1;
constexpr int kExitBadOptions = 2;
constexpr int kExitDataDamaged = 3;  // the database file is damaged: the server left it as it found it
constexpr int kExitNoSpace = 4;      // the disk is full
constexpr int kExitPortInUse = 48;
constexpr int kExitDataDirUnusable = 100;  // missing, or locked by another server
constexpr const char* kCauseDataDamaged = "damaged-data-files";
constexpr const char* kCauseNoSpace = "disk-full";
constexpr const char* kCausePortInUse = "port-in-use";
constexpr const char* kCauseDataDirInUse = "data-dir-in-use";  // not when it is missing

// Runs the server until SIGTERM or SIGINT; returns the process exit status. Start-up failures print one
// clear line to standard error first.
int run_server(const Options& opts);

}  // namespace tarnwick::dbserver
