#include "cluster/roles/monitor_web.hpp"

#include <httplib.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cluster/roles/monitor_web_assets.hpp"
#include "platform/tcp_socket_options.hpp"

namespace corvane::monitor {

// ---- MonitorSnapshots ------------------------------------------------------

MonitorSnapshots::MonitorSnapshots() {
  auto initial = std::make_shared<Documents>();
  initial->state = initial->nodes = initial->pipeline = kPlaceholder;
  current_ = std::move(initial);
}

void MonitorSnapshots::publish(std::string state_json, std::string nodes_json, std::string pipeline_json) {
  auto next = std::make_shared<Documents>();
  next->state = std::move(state_json);
  next->nodes = std::move(nodes_json);
  next->pipeline = std::move(pipeline_json);
  next->published = true;
  bool state_changed = false;
  {
    std::lock_guard lock(mutex_);
    state_changed = !current_->published || current_->state != next->state;
    next->state_version = current_->state_version + (state_changed ? 1 : 0);
    current_ = std::move(next);
  }
  // The previous documents are freed outside the lock, by whoever drops them last.
  if (state_changed) changed_.notify_all();
}

std::shared_ptr<const MonitorSnapshots::Documents> MonitorSnapshots::latest() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const MonitorSnapshots::Documents> MonitorSnapshots::wait_for_state_after(
    std::uint64_t seen_version, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& stopping) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return current_->state_version != seen_version || stopping(); });
  return current_;
}

void MonitorSnapshots::wake_all() const {
  // Taking the lock orders the wake-up after a waiter's check of its
  // condition, so that none misses it.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

// ---- the server ------------------------------------------------------------

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";  // exactly this: httplib never compresses it
// The browser waits this long before it opens a broken event stream again.
constexpr std::string_view kRetryMillis = "2000";

std::string_view content_type_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

// The embedded file a path names: "/" is the page, "/assets/<name>" the rest.
const web_assets::EmbeddedFile* asset_for(std::string_view path) {
  std::string_view name;
  if (path == "/" || path == "/index.html") {
    name = "index.html";
  } else if (path.starts_with("/assets/")) {
    name = path.substr(8);
  } else {
    return nullptr;
  }
  for (const auto& file : web_assets::kFiles)
    if (file.name == name) return &file;
  return nullptr;
}

const char* reason_of(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request line too long";
    case 416: return "range not satisfiable";
    case 503: return "too many live event streams";
    default: return status >= 500 ? "server error" : "request refused";
  }
}

void answer_error(Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(nlohmann::json{{"error", message}}.dump(), std::string(kJson));
}

void answer_json(Response& res, const std::string& body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, std::string(kJson));
}

// One server-sent event carrying `json`. A line break inside the text (only
// whitespace in JSON) starts a new data line, which the browser joins with a
// line feed again.
std::string state_event(std::string_view json) {
  std::string out = "event: state\ndata: ";
  out.reserve(json.size() + 32);
  for (char c : json) {
    if (c == '\n' || c == '\r') {
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

bool is_api_path(std::string_view path) {
  return path == "/api/state" || path == "/api/nodes" || path == "/api/pipeline" || path == "/api/events";
}

}  // namespace

struct MonitorWebServer::Core {
  Core(std::shared_ptr<MonitorSnapshots> s, WebSettings w) : snapshots(std::move(s)), settings(std::move(w)) {}

  httplib::Server server;
  std::shared_ptr<MonitorSnapshots> snapshots;
  WebSettings settings;
  std::atomic<bool> stopping{false};

  // Live event streams; stop() waits for them to end cleanly.
  std::mutex streams_mutex;
  std::condition_variable streams_ended;
  std::size_t open_streams = 0;

  // Set when the listening thread returns, with every worker joined.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;

  // A place among the live streams, given back when the response that holds
  // it goes away.
  struct StreamSlot {
    Core* core;
    ~StreamSlot() {
      {
        std::lock_guard lock(core->streams_mutex);
        --core->open_streams;
      }
      core->streams_ended.notify_all();
    }
  };
  std::shared_ptr<StreamSlot> take_stream_slot() {
    std::lock_guard lock(streams_mutex);
    if (stopping || open_streams >= settings.max_event_streams) return nullptr;
    ++open_streams;
    return std::shared_ptr<StreamSlot>(new StreamSlot{this});
  }

  void route(const Request& req, Response& res);
  void serve_events(Response& res);
};

void MonitorWebServer::Core::route(const Request& req, Response& res) {
  // Routes ignore request bodies and leave them unread, so a connection that
  // carried one cannot be used for another request.
  const auto length = req.get_header_value("Content-Length");
  if (req.has_header("Transfer-Encoding") || (!length.empty() && length != "0")) res.set_header("Connection", "close");

  const auto* asset = asset_for(req.path);
  if (!asset && !is_api_path(req.path)) return answer_error(res, 404, "not found");
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    return answer_error(res, 405, "method not allowed");
  }

  if (asset) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(content_type_of(asset->name)));
    return;
  }
  auto docs = snapshots->latest();
  if (req.path == "/api/state") return answer_json(res, docs->state);
  if (req.path == "/api/nodes") return answer_json(res, docs->nodes);
  if (req.path == "/api/pipeline") return answer_json(res, docs->pipeline);

  // /api/events
  if (req.method == "HEAD") {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Type", std::string(kEventStream));
    return;
  }
  serve_events(res);
}

void MonitorWebServer::Core::serve_events(Response& res) {
  auto slot = take_stream_slot();
  if (!slot) return answer_error(res, 503, stopping ? "the monitor is stopping" : reason_of(503));

  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // The stream ends only at stop(); a browser that sees it end closes the
  // connection instead of leaving it idle.
  res.set_header("Connection", "close");

  struct Progress {
    bool started = false;
    std::uint64_t sent_version = 0;
  };
  auto progress = std::make_shared<Progress>();
  Core* core = this;
  // Called again after each return of true until done() or an error; the
  // calls block this worker thread, which the stream holds anyway.
  res.set_chunked_content_provider(
      std::string(kEventStream), [core, slot, progress](std::size_t, httplib::DataSink& sink) {
        auto is_stopping = [core] { return core->stopping.load(); };
        std::string text;
        std::shared_ptr<const MonitorSnapshots::Documents> docs;
        if (!progress->started) {
          progress->started = true;
          docs = core->snapshots->latest();
          text = "retry: " + std::string(kRetryMillis) + "\n" + state_event(docs->state);
        } else {
          auto deadline = std::chrono::steady_clock::now() + core->settings.event_keepalive;
          docs = core->snapshots->wait_for_state_after(progress->sent_version, deadline, is_stopping);
          if (is_stopping()) {
            sink.done();
            return true;
          }
          text = docs->state_version != progress->sent_version ? state_event(docs->state) : ": keep-alive\n\n";
        }
        progress->sent_version = docs->state_version;
        // A write fails when the client is gone or takes nothing for the
        // write time-out; the stream then ends and frees its thread.
        return sink.write(text.data(), text.size());
      });
}

MonitorWebServer::MonitorWebServer(std::shared_ptr<MonitorSnapshots> snapshots, WebSettings settings)
    : snapshots_(std::move(snapshots)), settings_(std::move(settings)) {
  if (!snapshots_) snapshots_ = std::make_shared<MonitorSnapshots>();
}

MonitorWebServer::~MonitorWebServer() { stop(); }

namespace {

p2p::Result<void> check_settings(const WebSettings& s) {
  if (s.worker_threads < 2) return p2p::make_error("the web server needs at least 2 worker threads");
  if (s.max_event_streams < 1 || s.max_event_streams >= s.worker_threads)
    return p2p::make_error("the web server's event streams must number at least 1 and fewer than its " +
                           std::to_string(s.worker_threads) + " worker threads");
  if (s.read_timeout.count() <= 0 || s.write_timeout.count() <= 0 || s.keep_alive_timeout.count() <= 0)
    return p2p::make_error("the web server's time-outs must be positive");
  if (s.keep_alive_max_requests < 1) return p2p::make_error("the web server must allow at least 1 request a connection");
  if (s.event_keepalive.count() <= 0) return p2p::make_error("the event stream's keep-alive interval must be positive");
  return p2p::ok_result();
}

}  // namespace

p2p::Result<std::uint16_t> MonitorWebServer::start() {
  if (core_) return p2p::make_error("the web server runs already");
  if (auto checked = check_settings(settings_); !checked) return checked.error();

  std::error_code ec;
  auto address = asio::ip::make_address(settings_.address, ec);
  if (ec) return p2p::make_error("web address \"" + settings_.address + "\" is not an IPv4 or IPv6 address");
  const int family = address.is_v6() ? asio::ip::tcp::v6().family() : asio::ip::tcp::v4().family();
  const std::string where =
      (address.is_v6() ? "[" + settings_.address + "]" : settings_.address) + ":" + std::to_string(settings_.port);

  auto core = std::make_shared<Core>(snapshots_, settings_);
  auto& server = core->server;
  const auto& s = settings_;
  server.new_task_queue = [threads = s.worker_threads] { return new httplib::ThreadPool(threads); };
  server.set_read_timeout(s.read_timeout.count(), 0);
  server.set_write_timeout(s.write_timeout.count(), 0);
  server.set_keep_alive_timeout(s.keep_alive_timeout.count());
  server.set_keep_alive_max_count(s.keep_alive_max_requests);
  // Answers leave as headers then body in separate writes; with Nagle's
  // algorithm the body would wait for the client's delayed ACK (40 ms).
  server.set_tcp_nodelay(true);
  // Bodies are never read (no route takes one); this bounds what a client
  // could make the server buffer if one were.
  server.set_payload_max_length(8 * 1024);
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  });
  Core* raw = core.get();
  // Every request goes through our own routing, so that unknown paths and
  // wrong methods get JSON answers.
  server.set_pre_routing_handler([raw](const Request& req, Response& res) {
    raw->route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Answers the library makes itself (a request line too long, a malformed
  // request) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    answer_error(res, res.status, reason_of(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    answer_error(res, 500, "server error");
  });

  // The listening socket never shares its port (httplib's default would set
  // SO_REUSEPORT, letting a second monitor bind the same port unnoticed).
  auto option_error = std::make_shared<std::string>();
  server.set_address_family(family);
  server.set_socket_options([family, option_error](int fd) {
    if (auto e = platform::configure_tcp_listener(fd, family); !e.empty()) *option_error = e;
  });
  errno = 0;
  int port = s.port == 0 ? server.bind_to_any_port(settings_.address)
                         : (server.bind_to_port(settings_.address, s.port) ? s.port : -1);
  const int bind_errno = errno;
  if (port <= 0) {
    if (std::error_code(bind_errno, std::generic_category()) == std::errc::address_in_use)
      return p2p::make_error("the web server cannot listen on " + where + ": the port is already in use");
    return p2p::make_error("the web server cannot listen on " + where + ": " +
                           (bind_errno ? std::strerror(bind_errno) : "the address cannot be bound"));
  }

  thread_ = std::thread([core] {
    core->server.listen_after_bind();
    {
      std::lock_guard lock(core->done_mutex);
      core->done = true;
    }
    core->done_changed.notify_all();
  });
  // stop() works only once the server runs; it starts at once.
  {
    std::unique_lock lock(core->done_mutex);
    while (!core->server.is_running() && !core->done)
      core->done_changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  core_ = std::move(core);
  if (!option_error->empty()) {
    stop();
    return p2p::make_error("the web server cannot listen on " + where + ": " + *option_error);
  }
  return static_cast<std::uint16_t>(port);
}

void MonitorWebServer::stop() {
  if (!core_) return;
  auto core = std::move(core_);
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_wait;

  // The streams end first, each with its closing chunk, while the server
  // still writes; new ones are refused from now on.
  core->stopping = true;
  snapshots_->wake_all();
  {
    std::unique_lock lock(core->streams_mutex);
    core->streams_ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + settings_.write_timeout),
                                   [&] { return core->open_streams == 0; });
  }
  core->server.stop();

  bool finished = false;
  {
    std::unique_lock lock(core->done_mutex);
    finished = core->done_changed.wait_until(lock, deadline, [&] { return core->done; });
  }
  if (finished) {
    thread_.join();
  } else {
    // A client still holds a worker; the thread keeps the server's state
    // alive and ends by itself at that client's time-out.
    thread_.detach();
  }
}

}  // namespace corvane::monitor
