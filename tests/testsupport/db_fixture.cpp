#include "testsupport/db_fixture.h"

#include <chrono>
#include <stdexcept>

#include "db/bson_codec.h"
#include "db/schemas.h"
#include "platform/processes.h"
#include "shell/config.h"
#include "testsupport/process_guard.h"

namespace tarnwick::testing {

int free_port() {
  return pick_loopback_port();
}

bool port_accepts(int port) {
  return tarnwick::port_accepts("127.0.0.1", port);
}

int listen_on(int port) {
  return static_cast<int>(listen_loopback(port));
}

ForeignListener::ForeignListener(int port, const std::string& address) {
  if (!running_as_root()) {
    output_ = "only root can listen as another user";
    return;
  }
  // The server says that it serves once its socket listens; unbuffered and on stderr, where it can be read.
  std::string command =
      "exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -u -m http.server "
      "--directory / --bind " +
      address + " " + std::to_string(port) + " 1>&2";
  ChildProcess child = spawn_child({"/bin/sh", "-c", command}, ChildOutput::Null, ChildOutput::Pipe, "sh");
  pid_ = child.pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output_.find("Serving HTTP") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string more = read_pipe(child.stderr_fd, 0.2);
    output_ += more;
    if (more.empty() && reap_child(pid_)) {
      pid_ = -1;
      break;
    }
  }
  listening_ = output_.find("Serving HTTP") != std::string::npos;
  drain_ = drain_pipe(child.stderr_fd);
}

ForeignListener::~ForeignListener() {
  if (pid_ > 0) end_child(pid_, 5, 5);
}

TestDatabase::TestDatabase(std::vector<std::string> server_options) {
  // Benchmarks have no test main: the server must not outlive them either.
  install_process_guard();
  Config& c = config();
  c.db_port = free_port();
  manager_ = std::make_unique<MongoManager>(c.db_dir(), c.db_log_file(), c.db_host, c.db_port, "mongod");
  // The server either runs or has failed well within half a second; the full five seconds add nothing here.
  manager_->set_waits(0.5, 15);
  manager_->set_server_options(std::move(server_options));
  reconnect();
  manager_->start();
}

TestDatabase::~TestDatabase() {
  try {
    manager_->stop();
  } catch (...) {
  }
}

void TestDatabase::clear() {
  Lease lease;
  for (const auto& schema : collection_schemas()) {
    mongoc_collection_t* coll = lease.collection(schema.name);
    auto all = to_bson(Json::object());
    mongoc_collection_delete_many(coll, all.get(), nullptr, nullptr, nullptr);
    mongoc_collection_destroy(coll);
  }
}

}  // namespace tarnwick::testing
