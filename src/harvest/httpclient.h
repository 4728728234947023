// Plain HTTP calls (image and file downloads, the update check): every failure is one exception family, and a
// time-out is told apart from a refused connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/errors.h"

namespace tarnwick {

// Every failure of an HTTP call: no connection, a time-out, or a reply status of 400 or above.
class HttpRequestException : public TarnwickError {
 public:
  explicit HttpRequestException(const std::string& message, long status = 0)
      : TarnwickError(message), _status(status) {}
  // The reply's status when one arrived, else 0.
  long status() const { return _status; }

 private:
  long _status;
};

// The server accepted the connection but the reply did not continue within the time-out.
class HttpReadTimeout : public HttpRequestException {
 public:
  using HttpRequestException::HttpRequestException;
};

// No connection was made: refused, name not resolved, not established within the time-out, or dropped.
class HttpConnectionError : public HttpRequestException {
 public:
  using HttpRequestException::HttpRequestException;
};

enum class OsName { MacOS, Linux, Windows };
OsName current_os();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The six headers every call carries, in their order, naming the given system.
HttpHeaders http_headers(OsName os = current_os());

// GET; the reply body as bytes.
std::string http_get(const std::string& url);
// GET without the six headers and with its own time-out for connecting and for each wait while the reply is
// read: the update check, which is no call of the community's page.
std::string http_get_plain(const std::string& url, long timeout_seconds);
// POST and PATCH with a JSON body; the reply parsed as JSON (a body that is not JSON is an HttpRequestException).
nlohmann::ordered_json http_post(const std::string& url, const nlohmann::ordered_json& data);
nlohmann::ordered_json http_patch(const std::string& url, const nlohmann::ordered_json& data);

}  // namespace tarnwick
