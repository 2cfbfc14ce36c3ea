#pragma once
// Serving the node's files to other shard nodes without holding up its
// event loop: hashing a file for its metadata and reading pieces happen on
// a small pool of threads, and each answer comes back on the event loop to
// be sent. A peer has a bounded number of requests in hand at once, so one
// downloader cannot queue unbounded work or starve the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/thread_pool.hpp>

#include "cluster/shard/shard_transfer.hpp"
#include "libp2p/core/async.hpp"

namespace corvane::shard_listener {

class SeedingService {
 public:
  static constexpr std::size_t kDefaultRequestsPerPeer = 16;
  // Requests in hand over all peers: each answer holds a piece until it is
  // sent, so this bounds the memory seeding takes however many download.
  static constexpr std::size_t kMaxRequestsInHand = 64;
  static constexpr std::size_t kThreads = 2;

  // Called on the event loop with the answer, or nothing when the request
  // names a file or piece this node does not offer.
  using Reply = std::function<void(std::optional<TorrentMessage>)>;

  SeedingService(p2p::Executor event_loop, std::uint64_t piece_size = ShardSeeder::kDefaultPieceSize,
                 std::size_t requests_per_peer = kDefaultRequestsPerPeer);
  ~SeedingService();
  SeedingService(const SeedingService&) = delete;
  SeedingService& operator=(const SeedingService&) = delete;

  // The files offered from now on. Every file is hashed in the background
  // at once, so that the first downloader does not wait for it.
  void offer(ShardSeeder::Catalogue catalogue);

  // Takes one request from `peer`; false (and nothing queued) when the peer
  // already has its share of requests in hand, all peers together have
  // kMaxRequestsInHand, or the service has stopped.
  // Called on the event loop.
  bool serve(const std::string& peer, TorrentMessage request, Reply reply);

  std::size_t in_hand(const std::string& peer) const;
  std::size_t requests_per_peer() const { return requests_per_peer_; }

  // Waits for the reads under way; no reply is called after it returns.
  void stop();

 private:
  p2p::Executor event_loop_;
  std::size_t requests_per_peer_;
  std::shared_ptr<ShardSeeder> seeder_;
  std::shared_ptr<const ShardSeeder::Catalogue> catalogue_;
  std::map<std::string, std::size_t> in_hand_;
  std::size_t total_in_hand_ = 0;
  // Shared with the replies posted to the event loop: false once stopped.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  asio::thread_pool pool_{kThreads};
};

}  // namespace corvane::shard_listener
