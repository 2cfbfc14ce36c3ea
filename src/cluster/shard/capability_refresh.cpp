/*
 * Collects on a single worker thread and posts the result back to the event loop, so the worker
 * itself writes neither latest_ nor collecting_.
 */
#include "cluster/shard/capability_refresh.hpp"

#include <asio/post.hpp>

namespace corvane::shard_listener {

CapabilityRefresh::CapabilityRefresh(p2p::Executor event_loop) : event_loop_(std::move(event_loop)) { refresh(); }

CapabilityRefresh::~CapabilityRefresh() { stop(); }

void CapabilityRefresh::refresh() {
  if (collecting_ || !*open_) return;
  collecting_ = true;
  asio::post(worker_, [this, open = open_, collector = collector_] {
    NodeCapabilities fresh = collector->collect();
    asio::post(event_loop_, [this, open, fresh] {
      // The object may be gone by now, so the shared flag is read before any member.
      if (!*open) return;
      latest_ = fresh;
      collecting_ = false;
    });
  });
}

void CapabilityRefresh::stop() {
  if (!*open_) return;
  *open_ = false;
  worker_.join();
}

}  // namespace corvane::shard_listener
