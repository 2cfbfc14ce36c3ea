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
#include <variant>
#include <iostream>

#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/protocol_logging.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/request_response/events.hpp"
#include "libp2p/swarm/behaviour.hpp"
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

// What a role does once it has reached the network: `work` at every join,
// and, from the first join on, again every interval of `periodic`. The join
// lines are printed as console_join_observer does.
JoinObserver join_then_periodically(std::string tag, std::ostream& out, std::ostream& err, p2p::Host& host,
                                    std::shared_ptr<Periodic> periodic, std::function<void()> work);

// A role's event loop: starts `join`, then hands every swarm event to
// `handle` until the swarm ends. A stop request stops the join and the
// periodic work and closes the swarm. Returns the stop's reason ("the swarm
// stopped" when the swarm ended by itself).
template <class Swarm, class Handle>
p2p::Task<std::string> run_role_loop(Swarm& swarm, BootstrapJoin& join, Periodic& periodic, StopRequest& stop,
                                     Handle handle) {
  std::string reason = "the swarm stopped";
  stop.on_request([&](const std::string& why) {
    reason = why;
    join.stop();
    periodic.stop();
    swarm.close();
  });
  join.start();
  while (auto event = co_await swarm.next_event()) handle(*event);
  stop.clear_action();
  join.stop();
  periodic.stop();
  co_return reason;
}

// The node's key: loaded (or created) from `identity` when given, else fresh.
p2p::Result<p2p::KeyPair> role_key(const std::optional<std::string>& identity);

// The process around a role's loop: the runtime on one thread,
// the strand the node runs on, SIGINT/SIGTERM as a stop request, and `loop`
// spawned on the strand. Returns 0 when the loop ends well; otherwise writes
// "Error: ..." to standard error and returns 1. The error's text is quoted
// as the node roles print it, or, with `quote_error` false, given as it is
// (for a client whose errors are its answer to the user).
int run_role_process(std::function<p2p::Task<p2p::Result<void>>(std::shared_ptr<StopRequest>)> loop,
                     bool quote_error = true);

// A role program's main: `parsed` from the role's parse_args (an int is the
// status of help or a usage error), the key from its --identity, then
// `run(args, key, stop)` in run_role_process. A key that cannot be had is
// "Error: ..." and status 1.
template <class Args, class Run>
int run_role_main(const std::variant<Args, int>& parsed, Run run) {
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);
  auto key = role_key(args.identity);
  if (!key) {
    print_line(std::cerr, "Error: " + key.error_message());
    return 1;
  }
  return run_role_process([&](std::shared_ptr<StopRequest> stop) { return run(args, *key, std::move(stop)); });
}

}  // namespace corvane
