#pragma once
// The node's hardware figures, kept fresh without holding up its event
// loop: collecting them may start a GPU probe that takes a while, so it
// runs on a thread of its own and the loop always reads the last figures.

#include <memory>

#include <asio/thread_pool.hpp>

#include "cluster/discovery/capability_collector.hpp"
#include "libp2p/core/async.hpp"

namespace corvane::shard_listener {

class CapabilityRefresh {
 public:
  // Starts the first collection; until it ends the figures are the
  // defaults of a CPU-only machine.
  explicit CapabilityRefresh(p2p::Executor event_loop);
  ~CapabilityRefresh();
  CapabilityRefresh(const CapabilityRefresh&) = delete;
  CapabilityRefresh& operator=(const CapabilityRefresh&) = delete;

  const NodeCapabilities& latest() const { return latest_; }
  // Starts a collection unless one is running; the figures change on the
  // event loop when it ends. Called on the event loop.
  void refresh();
  // Waits for a collection under way; the figures no longer change.
  void stop();

 private:
  p2p::Executor event_loop_;
  NodeCapabilities latest_ = NodeCapabilities::default_cpu_only();
  // Used on the worker thread only, one collection at a time.
  std::shared_ptr<CapabilityCollector> collector_ = std::make_shared<CapabilityCollector>();
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  bool collecting_ = false;
  asio::thread_pool worker_{1};
};

}  // namespace corvane::shard_listener
