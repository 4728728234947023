/*
 * Sends blocking HTTP requests through libcurl and turns transfer failures and error statuses into
 * exceptions of the HttpRequestException family. The GET, POST and PATCH functions all end in
 * perform, which sets up a fresh handle for each call, then checks the transfer first and the
 * status second. Calls with a JSON body go through send_json, which also parses the reply. The
 * time-out is read from config() at each call unless the caller gives its own.
 */
#include "harvest/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shell/config.h"
#include "shell/curl_request.h"

namespace tarnwick {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Sorts a failed transfer into the error family: nothing connected, the reply stalled, or anything else.
[[noreturn]] void raise_transfer_error(CURL* handle, CURLcode code, const std::string& url, const std::string& text) {
  // The image and account downloads catch only HttpConnectionError and HttpReadTimeout and go on
  // with the next item, so moving a code between these groups changes whether a failure costs one
  // item or ends the loop.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      throw HttpConnectionError("连接 " + url + " 失败: " + text);
    case CURLE_OPERATION_TIMEDOUT: {
      // The same code covers a connect that never completed and a reply that stopped coming.
      curl_off_t connected = 0;
      curl_off_t tls_done = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
      bool is_tls = url.rfind("https:", 0) == 0;
      // libcurl leaves a time at 0 for a step not reached. An https call with connect time 30000
      // and TLS time 0 was still in its handshake, so it counts as not connected; for plain http a
      // TLS time of 0 is normal.
      if (connected == 0 || (is_tls && tls_done == 0)) throw HttpConnectionError("连接 " + url + " 超时: " + text);
      throw HttpReadTimeout("读取 " + url + " 超时: " + text);
    }
    default:
      throw HttpRequestException("请求 " + url + " 失败: " + text);
  }
}

std::string perform(const std::string& method, const std::string& url, const std::string* json_body,
                    bool fixed_headers = true, long timeout = config().http_timeout) {
  curl_global_setup();
  // Declared before the request that uses it, so it is destroyed after it.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpRequestException("无法创建HTTP请求: " + url);

  std::vector<std::string> headers;
  if (fixed_headers) {
    for (const auto& [name, value] : http_headers()) headers.push_back(name + ": " + value);
  }
  if (json_body) {
    headers.push_back("Content-Type: application/json");
    // A header without a value makes libcurl drop its own Expect: 100-continue, which would hold
    // back a larger body until the server answers.
    headers.push_back("Expect:");
  }
  CurlRequest request(handle.get(), method, url, headers, json_body);
  CURL* h = request.handle();
  // URLs come from the community's replies: only the web's own schemes, never file: or others.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // The same number of seconds limits connecting and each stall. At 0, libcurl uses its default
  // connect limit and the stall check is off.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  // Read inactivity: less than one byte per second for the whole time-out ends the call.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);

  CURLcode code = request.perform();
  if (code != CURLE_OK) raise_transfer_error(h, code, url, request.error_text(code));
  long status = request.status();
  // Only this throw carries a status; transfer failures and replies that are not JSON leave
  // status() at 0.
  if (status >= 400) throw HttpRequestException("请求 " + url + " 失败, 状态码 " + std::to_string(status), status);
  return std::move(request.reply());
}

nlohmann::ordered_json send_json(const std::string& method, const std::string& url,
                                 const nlohmann::ordered_json& data) {
  std::string payload = data.dump();
  std::string reply = perform(method, url, &payload);
  // An empty body, such as that of a 204 reply, fails to parse as well, so the exception does not
  // prove that the server refused the change.
  try {
    return nlohmann::ordered_json::parse(reply);
  } catch (const nlohmann::json::parse_error& e) {
    throw HttpRequestException("请求 " + url + " 的响应不是JSON: " + e.what());
  }
}

}  // namespace

OsName current_os() {
#if defined(__APPLE__)
  return OsName::MacOS;
#elif defined(_WIN32)
  return OsName::Windows;
#else
  return OsName::Linux;
#endif
}

HttpHeaders http_headers(OsName os) {
  std::string ua;
  std::string ua_platform;
  switch (os) {
    case OsName::MacOS:
      ua = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/127.0.0.0 Safari/537.36";
      ua_platform = "\"macOS\"";
      break;
    case OsName::Windows:
      ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/127.0.0.0 Safari/537.36";
      ua_platform = "\"Windows\"";
      break;
    case OsName::Linux:
      ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/127.0.0.0 Safari/537.36";
      ua_platform = "\"Linux\"";
      break;
  }
  const std::string& web = config().web_url;
  // Version 127 stands here and in each User-Agent string above; changing one alone makes the
  // headers contradict each other.
  return {{"sec-ch-ua", R"("Chromium";v="127", "Not)A;Brand";v="99")"},
          {"Referer", web},
          {"origin", web},
          {"sec-ch-ua-mobile", "?0"},
          {"User-Agent", ua},
          {"sec-ch-ua-platform", ua_platform}};
}

std::string http_get(const std::string& url) {
  return perform("GET", url, nullptr);
}

std::string http_get_plain(const std::string& url, long timeout_seconds) {
  // Without the fixed headers, Referer and origin do not pass the configured web address to an
  // unrelated server.
  return perform("GET", url, nullptr, false, timeout_seconds);
}

nlohmann::ordered_json http_post(const std::string& url, const nlohmann::ordered_json& data) {
  return send_json("POST", url, data);
}

nlohmann::ordered_json http_patch(const std::string& url, const nlohmann::ordered_json& data) {
  return send_json("PATCH", url, data);
}

}  // namespace tarnwick
