#pragma once
// What every node role's process shares: the stop request that signals and
// callers raise, whole-line console output, the [CONN]/[TX] records of swarm
// events and request-response exchanges, the console lines of joining, the
// node's key (from --identity or fresh) and the process around a role's loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/protocol_logging.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/request_response/events.hpp"
#include "libp2p/swarm/swarm_events.hpp"

#include <asio/steady_timer.hpp>

namespace corvane {

// A request to end the node, from a signal or a caller. It may come before
// the loop runs (it then ends as soon as it starts) or after (it is then
// ignored). Use it on the node's strand only.
class StopRequest {
 public:
  // The first reason wins.
  void request(std::string reason);
  // Runs `action` at once when a request came already, else when it comes.
  void on_request(std::function<void(const std::string& reason)> action);
  void clear_action() { action_ = nullptr; }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::optional<std::string> reason_;
  std::function<void(const std::string&)> action_;
};

// Writes a line whole and flushes it, so that a reader of a pipe sees each
// line as soon as it happens.
void print_line(std::ostream& out, const std::string& line);
// "1 message", "2 messages".
std::string count_text(std::size_t n, std::string_view one, std::string_view many);
// Milliseconds since `since`, never negative.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// The [CONN] record of a swarm event about a connection; nothing for other events.
std::optional<ConnectionLog> connection_event_log(const p2p::SwarmEvent& event);
// A [TX] record of exchange `id` of protocol `label` from `peer` to `local`,
// "{label}-{id}" being its transaction id.
TransactionLog transaction_log(TransactionEventType type, std::string_view label,
                               p2p::request_response::RequestId id, const p2p::PeerId& peer,
                               const std::string& local);
// Prints a record's line on the stream it belongs to.
void print_log(std::ostream& out, std::ostream& err, const ConnectionLog& record);
void print_log(std::ostream& out, std::ostream& err, const TransactionLog& record);

// The console lines of joining, each starting with `tag` ("[LISTENER]"):
// answers and retries on `out`, unreachable nodes and a failed DHT bootstrap
// on `err`. `joined` runs after the joined line.
JoinObserver console_join_observer(std::string tag, std::ostream& out, std::ostream& err,
                                   std::function<void()> joined);

// Work a node repeats at a fixed interval while it runs (publishing again,
// looking up again). run_periodically waits `interval`, runs the work, and so
// on until stop(); the work never runs after stop(). Strand only.
struct Periodic {
  Periodic(const p2p::Executor& executor, std::chrono::steady_clock::duration interval)
      : timer(executor), interval(interval) {}
  void stop() {
    stopped = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  bool stopped = false;
};
p2p::Task<void> run_periodically(std::shared_ptr<Periodic> self, std::function<void()> work);

// The node's key: loaded (or created) from `identity` when given, else fresh.
p2p::Result<p2p::KeyPair> role_key(const std::optional<std::string>& identity);

// The process around a role's loop: the runtime with one worker per core,
// the strand the node runs on, SIGINT/SIGTERM as a stop request, and `loop`
// spawned on the strand. Returns 0 when the loop ends well; otherwise writes
// "Error: ..." to standard error and returns 1.
int run_role_process(std::function<p2p::Task<p2p::Result<void>>(std::shared_ptr<StopRequest>)> loop);

}  // namespace corvane
