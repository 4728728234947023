#include "shell/curl_request.h"

#include <mutex>

namespace tarnwick {

namespace {

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlRequest::CurlRequest(CURL* handle, const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string* body)
    : _handle(handle) {
  curl_easy_reset(_handle);
  for (const std::string& header : headers) _headers = curl_slist_append(_headers, header.c_str());
  curl_easy_setopt(_handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(_handle, CURLOPT_HTTPHEADER, _headers);
  curl_easy_setopt(_handle, CURLOPT_ERRORBUFFER, _error);
  curl_easy_setopt(_handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(_handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(_handle, CURLOPT_WRITEDATA, &_reply);
  if (method == "POST")
    curl_easy_setopt(_handle, CURLOPT_POST, 1L);
  else if (method != "GET")
    curl_easy_setopt(_handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(_handle, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
}

CurlRequest::~CurlRequest() {
  curl_slist_free_all(_headers);
}

CURLcode CurlRequest::perform() {
  return curl_easy_perform(_handle);
}

long CurlRequest::status() const {
  long status = 0;
  curl_easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string CurlRequest::error_text(CURLcode code) const {
  return _error[0] ? _error : curl_easy_strerror(code);
}

}  // namespace tarnwick
