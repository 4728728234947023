#pragma once

#include <memory>

#include "db/dbms.h"

namespace tarnwick::testing {

// A free TCP port on the loopback address.
int free_port();
// Another program listening on the loopback port: the socket, or -1 when the port cannot be had.
int listen_on(int port);
// Whether something accepts connections on the loopback port.
bool port_accepts(int port);

// Our database server, started through MongoManager in the current workspace on a free port, provisioned
// with the test password; the shared client is pointed at it. Stops the server when it ends.
class TestDatabase {
 public:
  TestDatabase();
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
