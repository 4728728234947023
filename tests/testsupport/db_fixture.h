#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "db/dbms.h"

namespace tarnwick::testing {

// A free TCP port on the loopback address.
int free_port();
// Another program listening on the loopback port: the socket, or -1 when the port cannot be had.
int listen_on(int port);
// Whether something accepts connections on the loopback port.
bool port_accepts(int port);

// A process of another user (nobody) listening on a loopback port, as a second user's server on the same computer
// holds it: Python's web server under setpriv, bound to `address` ("127.0.0.1", "0.0.0.0", "::", "::1"). Only
// root can start it. Ended with the object.
class ForeignListener {
 public:
  explicit ForeignListener(int port, const std::string& address = "127.0.0.1");
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  // Listening as another user; false when it could not be started (not root, no setpriv or python3), with why.
  bool listening() const { return listening_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  std::string output_;
  std::jthread drain_;
};

// Our database server, started through MongoManager in the current workspace on a free port, provisioned
// with the test password; the shared client is pointed at it. Stops the server when it ends.
class TestDatabase {
 public:
  // `server_options` are passed to the server on its command line.
  explicit TestDatabase(std::vector<std::string> server_options = {});
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  MongoManager& manager() { return *manager_; }
  // Empties every collection of the application's database.
  void clear();

 private:
  std::unique_ptr<MongoManager> manager_;
};

}  // namespace tarnwick::testing
