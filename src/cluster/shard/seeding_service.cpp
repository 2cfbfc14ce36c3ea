/*
 * Works out answers to torrent requests on a thread pool and hands them back on the event loop.
 * serve() counts a request in, per peer and in total, and the task posted back to the loop counts
 * it out just before it replies.
 */
#include "cluster/shard/seeding_service.hpp"

#include <asio/post.hpp>

namespace corvane::shard_listener {

// A limit of 0 becomes 1, so a peer with nothing in hand is not refused by its own limit.
SeedingService::SeedingService(p2p::Executor event_loop, std::uint64_t piece_size, std::size_t requests_per_peer)
    : event_loop_(std::move(event_loop)),
      requests_per_peer_(requests_per_peer == 0 ? 1 : requests_per_peer),
      seeder_(std::make_shared<ShardSeeder>(piece_size)),
      catalogue_(std::make_shared<const ShardSeeder::Catalogue>()) {}

SeedingService::~SeedingService() { stop(); }

// Jobs already posted keep the catalogue they captured. Metadata is requested for each file now,
// ahead of any peer asking.
void SeedingService::offer(ShardSeeder::Catalogue catalogue) {
  catalogue_ = std::make_shared<const ShardSeeder::Catalogue>(std::move(catalogue));
  if (!*open_) return;
  for (const auto& [hash, info] : catalogue_->files) {
    asio::post(pool_, [seeder = seeder_, catalogue = catalogue_, hash = hash] {
      (void)seeder->metadata_for(*catalogue, hash);
    });
  }
}

// False means the request was not taken and `reply` will not be called.
bool SeedingService::serve(const std::string& peer, TorrentMessage request, Reply reply) {
  if (!*open_) return false;
  if (total_in_hand_ >= kMaxRequestsInHand) return false;
  std::size_t& count = in_hand_[peer];
  if (count >= requests_per_peer_) return false;
  ++count;
  ++total_in_hand_;
  asio::post(pool_, [this, open = open_, seeder = seeder_, catalogue = catalogue_, peer, request = std::move(request),
                     reply = std::move(reply)]() mutable {
    std::optional<TorrentMessage> answer = seeder->answer(*catalogue, request);
    asio::post(event_loop_, [this, open, peer, answer = std::move(answer), reply = std::move(reply)]() mutable {
      // Checked through the captured `open` before any member is used, since the service may be
      // gone by now.
      if (!*open) return;
      if (auto it = in_hand_.find(peer); it != in_hand_.end() && --it->second == 0) in_hand_.erase(it);
      --total_in_hand_;
      reply(std::move(answer));
    });
  });
  return true;
}

std::size_t SeedingService::in_hand(const std::string& peer) const {
  auto it = in_hand_.find(peer);
  return it == in_hand_.end() ? 0 : it->second;
}

// Requests still under way get no reply. A second call does nothing, so the destructor may follow
// an explicit stop().
void SeedingService::stop() {
  if (!*open_) return;
  *open_ = false;
  pool_.stop();
  pool_.join();
}

}  // namespace corvane::shard_listener
