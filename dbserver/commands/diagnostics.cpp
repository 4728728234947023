#include "commands/commands.h"

#include "commands/args.h"
#include "errors.h"
#include "wire.h"

namespace tarnwick::dbserver {

std::string Commands::build_info(Session&, Doc, const std::string&) {
  Builder b;
  b.append_string("version", "6.0.0");
  b.append_string("gitVersion", "tarnwick-dbserver");
  b.open_array("versionArray")
      .append_int32("0", 6)
      .append_int32("1", 0)
      .append_int32("2", 0)
      .append_int32("3", 0)
      .close();
  b.append_int32("bits", 64);
  b.append_bool("debug", false);
  b.append_int32("maxBsonObjectSize", kMaxBsonSize);
  b.open_array("storageEngines").append_string("0", "sqlite").close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::connection_status(Session& s, Doc, const std::string&) {
  Builder b;
  b.open_doc("authInfo");
  b.open_array("authenticatedUsers");
  char tmp[24];
  for (size_t i = 0; i < s.users.size(); ++i) {
    size_t at = s.users[i].rfind('@');
    b.open_doc(array_key(i, tmp));
    b.append_string("user", s.users[i].substr(0, at));
    b.append_string("db", s.users[i].substr(at + 1));
    b.close();
  }
  b.close();
  b.open_array("authenticatedUserRoles").close();
  b.close();
  b.append_double("ok", 1.0);
  return b.finish();
}

std::string Commands::whatsmyuri(Session& s, Doc, const std::string&) {
  Builder b;
  b.append_string("you", s.peer);
  b.append_double("ok", 1.0);
  return b.finish();
}

}  // namespace tarnwick::dbserver
