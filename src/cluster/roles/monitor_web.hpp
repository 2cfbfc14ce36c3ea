#pragma once
// The monitor's web view: an HTTP server on threads of its own that serves the
// page and its assets (built into the program), the latest documents the
// monitor's loop published, as JSON, and a stream of server-sent events that
// carries the state each time it changes. The loop only publishes; it never
// waits for a web client.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libp2p/core/result.hpp"

namespace corvane::monitor {

// The three documents the web view serves, as the loop last published them.
// Thread-safe: one loop publishes, any number of server threads read.
class MonitorSnapshots {
 public:
  struct Documents {
    std::string state;     // the whole view (GET /api/state, the event stream)
    std::string nodes;     // the nodes array alone (GET /api/nodes)
    std::string pipeline;  // the pipelines array alone (GET /api/pipeline)
    bool published = false;  // false: the placeholders below
    // Grows by one each time the state text changes; the event streams send
    // the state again when it grows.
    std::uint64_t state_version = 0;
  };

  // What every route answers before the first publish.
  static constexpr const char* kPlaceholder =
      R"({"status":"waiting","message":"the monitor has not published its view of the network yet"})";

  MonitorSnapshots();

  // Replaces the three documents (JSON texts, served as they are) and wakes
  // the event streams if the state text changed.
  void publish(std::string state_json, std::string nodes_json, std::string pipeline_json);

  // The latest documents; never null.
  std::shared_ptr<const Documents> latest() const;

  // Waits until the state version passes `seen_version`, `deadline` passes or
  // `stopping()` holds (checked again on every wake_all()); returns the latest
  // documents either way.
  std::shared_ptr<const Documents> wait_for_state_after(std::uint64_t seen_version,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::function<bool()>& stopping) const;

  // Makes every waiter check its stopping condition now.
  void wake_all() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const Documents> current_;
};

struct WebSettings {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
  std::uint16_t port = 8080;           // 0: the system picks one
  // Connections served at once; further ones wait for a free thread.
  std::size_t worker_threads = 16;
  // Live event streams at once (each holds a worker thread); further ones are
  // answered 503. Must leave threads for other requests.
  std::size_t max_event_streams = 8;
  // A client that sends or takes nothing for this long is dropped.
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  // How long an idle connection is kept for its next request, and how many
  // requests one connection may make.
  std::chrono::seconds keep_alive_timeout{3};
  std::size_t keep_alive_max_requests = 100;
  // A comment line on an event stream that has had nothing else for this
  // long, so that proxies keep it open and gone clients are noticed.
  std::chrono::milliseconds event_keepalive{15'000};
  // stop() waits this long for the server's threads; a client that keeps a
  // thread busy longer is left to its time-outs and never blocks the caller.
  std::chrono::milliseconds stop_wait{10'000};
};

// The web server. Routes: GET / (the page), /assets/<file>, /api/state,
// /api/nodes, /api/pipeline (JSON) and /api/events (server-sent events).
class MonitorWebServer {
 public:
  MonitorWebServer(std::shared_ptr<MonitorSnapshots> snapshots, WebSettings settings);
  ~MonitorWebServer();  // stops
  MonitorWebServer(const MonitorWebServer&) = delete;
  MonitorWebServer& operator=(const MonitorWebServer&) = delete;

  // Binds and starts serving; returns the bound port. Fails when the address
  // or the settings are wrong, the port is taken, or the server runs already.
  p2p::Result<std::uint16_t> start();

  // Stops accepting, ends the open event streams cleanly and waits (at most
  // settings.stop_wait) for the server's threads. Safe to call more than once.
  void stop();

 private:
  struct Core;
  std::shared_ptr<MonitorSnapshots> snapshots_;
  WebSettings settings_;
  std::shared_ptr<Core> core_;  // while running; shared with the server's threads
  std::thread thread_;
};

}  // namespace corvane::monitor
