/*
 * Serves the update information, stores uploaded logs and publishes the guide over HTTP. The
 * constructor registers the handlers, after which bind() must succeed before serve() blocks in the
 * listening loop; stop() ends that loop. Handlers can run in parallel on the server's threads, so
 * the state they change is limited to the atomic _sequence, and each stored log gets a file name
 * of its own.
 */
#include "maker_service.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tarnwick::maker {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Throws when the file cannot be opened. An empty file gives an empty string, which the update
// handler then rejects as invalid JSON.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string utc_stamp(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills a local tm, whereas gmtime would share one buffer between parallel handlers.
  // The longer of the two formats in use yields 20 characters, which fits buf with its terminator.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

MakerService::MakerService(Options options) : _options(std::move(options)), _server(new httplib::Server) {
  _routes();
}

// Defined here because the header only forward-declares httplib::Server, and unique_ptr needs the
// complete type to delete it.
MakerService::~MakerService() = default;

// Kept apart from serve() so that main() can report an unavailable port before it announces the
// address.
bool MakerService::bind() {
  return _server->bind_to_port(_options.host, _options.port);
}

void MakerService::serve() {
  _server->listen_after_bind();
}

void MakerService::stop() {
  _server->stop();
}

void MakerService::_routes() {
  httplib::Server& s = *_server;
  // A larger body is answered with 413 before it is read, and nothing is stored.
  s.set_payload_max_length(_options.max_log_bytes);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A handler that already wrote its own JSON error keeps it; only bare failures, such as an
    // unknown path, get a text here.
    if (!res.body.empty()) return;
    const char* text = res.status == 413 ? "body too large" : res.status == 404 ? "not found" : "request failed";
    reply_json(res, res.status, {{"error", text}});
  });

  s.Get("/api/update/tarnwick/", [this](const httplib::Request&, httplib::Response& res) {
    // Read afresh on every request, so an edit of the file is served at once.
    try {
      // Parsing instead of passing the text through turns a half-edited file into a 500 rather
      // than a broken 200 reply.
      Json info = Json::parse(read_text(_options.update_file));
      if (!info.is_object()) throw std::runtime_error("not a JSON object");
      reply_json(res, 200, info);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "update file %s: %s\n", _options.update_file.c_str(), e.what());
      reply_json(res, 500, {{"error", "update information unavailable"}});
    }
  });

  s.Post("/api/log/", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
      body = Json::parse(req.body);
    } catch (const std::exception&) {
      reply_json(res, 400, {{"error", "body is not JSON"}});
      return;
    }
    for (const char* field : {"product", "content"}) {
      // The order matters: indexing a non-object by name throws, and indexing a missing key would
      // insert a null.
      if (!body.is_object() || !body.contains(field) || !body[field].is_string()) {
        reply_json(res, 400, {{"error", std::string("field '") + field + "' must be a text"}});
        return;
      }
    }
    try {
      std::string name = _store_log(body["product"], body["content"], req.remote_addr);
      reply_json(res, 200, {{"status", "ok"}, {"id", name}});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "storing a log failed: %s\n", e.what());
      reply_json(res, 500, {{"error", "the log could not be stored"}});
    }
  });

  if (!_options.guide_dir.empty()) s.set_mount_point("/guide/tarnwick/", _options.guide_dir.string());
}

std::string MakerService::_store_log(const std::string& product, const std::string& content, const std::string& peer) {
  // The name is the server's own: receive time, process and a sequence number, nothing from the request.
  auto now = std::chrono::system_clock::now();
  // An id looks like 20240102T030405Z-4242-0. Two uploads within one second differ in the last
  // number, since fetch_add hands each caller a distinct value.
  std::string id =
      utc_stamp(now, "%Y%m%dT%H%M%SZ") + "-" + std::to_string(getpid()) + "-" + std::to_string(_sequence.fetch_add(1));
  fs::create_directories(_options.log_dir);
  fs::path final_path = _options.log_dir / (id + ".json");
  // The temporary file lies in the same directory, so the rename stays on one filesystem and
  // replaces the name in a single step.
  fs::path temp_path = _options.log_dir / ("." + id + ".tmp");
  Json record = {{"product", product},
                 {"received_at", utc_stamp(now, "%Y-%m-%dT%H:%M:%SZ")},
                 {"peer", peer},
                 {"content", content}};
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out << record.dump(2) << '\n';
    // Flushing before the test brings a full disk to light here; closing at the end of the block
    // then precedes the rename.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temp_path.string());
  }
  // A reader of the directory sees whole files only.
  fs::rename(temp_path, final_path);
  std::fprintf(stderr, "stored log %s (%zu bytes) from %s\n", final_path.c_str(), content.size(), peer.c_str());
  return id;
}

}  // namespace tarnwick::maker
