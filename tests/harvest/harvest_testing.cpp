/*
 * Builds the browser's log entries and reply bodies for the harvester's tests, and runs a small
 * HTTP server on the loopback interface. Log events are wrapped as JSON text inside an outer
 * entry, and the batch helper parses that text again to find the replies. The server accepts on
 * one thread and answers each connection on another, one request per connection. These threads and
 * the test share the request list and the stop flag under one mutex. Destruction raises the flag,
 * wakes silent connections and joins the threads before the listening socket is closed.
 */
#include "harvest_testing.h"

#include <cstring>
#include <stdexcept>

#include "platform/processes.h"

namespace tarnwick::testing {

namespace {
Json entry_of(const std::string& method, const Json& params) {
  Json event = {{"message", {{"method", method}, {"params", params}}}, {"webview", "ABC"}};
  return Json{{"level", "INFO"}, {"message", event.dump()}, {"timestamp", 1700000000000}};
}
}  // namespace

// An empty request id or type leaves its key out altogether, which lets a test build events that
// lack them.
Json log_entry(const std::string& method, const std::string& type, const std::string& url,
               const std::string& request_id, int status) {
  Json params = Json::object();
  if (!request_id.empty()) params["requestId"] = request_id;
  if (!type.empty()) params["type"] = type;
  params["response"] = {{"url", url}, {"status", status}};
  return entry_of(method, params);
}

Json request_sent(const std::string& url, const std::string& request_id) {
  return entry_of("Network.requestWillBeSent",
                  {{"requestId", request_id}, {"type", "XHR"}, {"request", {{"url", url}, {"method", "GET"}}}});
}

Json load_end(const std::string& request_id, const std::string& failure) {
  if (failure.empty()) return entry_of("Network.loadingFinished", {{"requestId", request_id}});
  return entry_of("Network.loadingFailed", {{"requestId", request_id}, {"type", "XHR"}, {"errorText", failure}});
}

// Entries that are malformed or no replies stay in the batch but get no end. The ends are gathered
// apart, because appending to `batch` inside the loop would invalidate its iterators, and they
// follow in the order of their replies.
std::vector<Json> loaded(std::vector<Json> batch) {
  std::vector<Json> ends;
  for (const auto& entry : batch) {
    if (!entry.is_object() || !entry.contains("message") || !entry["message"].is_string()) continue;
    Json event = Json::parse(entry["message"].get<std::string>(), nullptr, false);
    if (event.is_discarded() || text_at(event, "message.method") != "Network.responseReceived") continue;
    ends.push_back(load_end(text_at(event, "message.params.requestId")));
  }
  batch.insert(batch.end(), ends.begin(), ends.end());
  return batch;
}

Json topics_body(const Json& topics, bool succeeded) {
  return Json{{"succeeded", succeeded}, {"resp_data", {{"topics", topics}}}};
}

// The body is a JSON text inside the result, so a reader has to parse it a second time.
Json body_result(const Json& body) {
  return Json{{"base64Encoded", false}, {"body", body.dump()}};
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(0);
  if (listen_fd_ == -1) throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
  port_ = socket_port(listen_fd_);
  // Started last, since the new thread uses the listening socket at once.
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  {
    // The flag is set under the mutex so that a silent connection cannot check it, miss the
    // notification and then sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The acceptor goes first: it alone adds to `connections_`, so the loop below then walks a list
  // that no longer changes.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  close_socket(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the whole request target, query included: "/a?x=1" does not count for "/a".
int LoopbackServer::count(const std::string& path) {
  int n = 0;
  for (const auto& r : requests())
    if (r.path == path) ++n;
  return n;
}

std::string LoopbackServer::response(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackServer::serve() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const std::intptr_t fd = accept_waiting(listen_fd_, 50);
    // Coming back without a connection leads to another look at `stopping_`, which lets the
    // destructor's join finish.
    if (fd == -1) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void LoopbackServer::handle(std::intptr_t fd) {
  std::string data;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  // The header may arrive in pieces, so all data is searched again after each read; this also
  // finds a blank line split between two reads.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = receive_some(fd, buffer, sizeof buffer, -1);
    if (n <= 0) {
      close_socket(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  request.method = first.substr(0, first.find(' '));
  std::size_t path_start = first.find(' ') + 1;
  // The target lies between the first and the last space: "GET /a HTTP/1.1" gives "/a".
  request.path = first.substr(path_start, first.rfind(' ') - path_start);
  std::size_t length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // `head` was cut before the blank line, so the last header has no line end of its own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      request.headers.emplace_back(name, value);
    }
    pos = end + 2;
  }
  // The reads above may have taken in part of the body already; only the rest up to Content-Length
  // is still read.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    long n = receive_some(fd, buffer, sizeof buffer, -1);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // The request is recorded before the handler runs, so a client holding its reply already finds
  // it in `requests()`. The mutex is free here, so handlers may run at the same time on several
  // connections.
  std::optional<std::string> reply = handler_(request);
  if (!reply) {
    // Silent: hold the connection open until the server ends.
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_; });
  } else {
    send_all(fd, reply->data(), reply->size());
  }
  close_socket(fd);
}

int refused_port() {
  return pick_loopback_port();
}

}  // namespace tarnwick::testing
