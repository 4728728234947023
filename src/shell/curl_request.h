// One libcurl transfer, set up the same way for every caller (the HTTP client, the browser driver's commands),
// so what each adds (time-outs, redirects, proxies) is the only difference between them.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

// One libcurl transfer, set up the same way for every caller (the HTTP client, the browser driver's commands): the
// URL and headers, the method with its body, the reply collected into a string, libcurl's own error text, and no
// signals. Callers add what is theirs (time-outs, redirects, proxies) on handle() before perform().
namespace tarnwick {

// Initialises libcurl once for the process; safe from any thread. Every user of libcurl calls it first.
void curl_global_setup();

class CurlRequest {
 public:
  // Sets `handle` up from scratch for `method` on `url`. A non-null body is sent as the request's content; a POST
  // without one sends none.
  CurlRequest(CURL* handle, const std::string& method, const std::string& url, const std::vector<std::string>& headers,
              const std::string* body);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  CURL* handle() const { return _handle; }
  // Runs the transfer: CURLE_OK, or the code of the failure (error_text names it).
  CURLcode perform();
  // The HTTP status of the reply, 0 before one came.
  long status() const;
  std::string& reply() { return _reply; }
  // libcurl's account of a failure: its error buffer, else the code's own text.
  std::string error_text(CURLcode code) const;

 private:
  CURL* _handle;
  curl_slist* _headers = nullptr;
  std::string _reply;
  char _error[CURL_ERROR_SIZE] = {0};
};

}  // namespace tarnwick
