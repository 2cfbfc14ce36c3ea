/*
 * Sorts peers into buckets by the highest bit in which their hash differs from the local one, at
 * most k nodes to a bucket plus one pending newcomer. Within a bucket disconnected nodes come
 * first and connected ones after, split at first_connected_, so the front is the next to be
 * evicted. insert parks a newcomer when a full bucket has a disconnected head, and apply_pending
 * later settles it. index_ maps stored and pending peers alike to their bucket, while size_ counts
 * stored nodes only; a change to a bucket must keep both in step.
 */
#include "libp2p/kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(const PeerId& local, std::size_t k, Duration pending_timeout)
    : RoutingTable(Key(local), k, pending_timeout) {}

// A k of 0 is raised to 1, so a full bucket has at least one node to evict.
RoutingTable::RoutingTable(Key local, std::size_t k, Duration pending_timeout)
    : local_(std::move(local)), k_(k == 0 ? 1 : k), pending_timeout_(pending_timeout) {}

// A distance of 5 (binary 101) gives bucket 2; the local key itself is at distance 0 and has no
// bucket.
std::optional<std::size_t> RoutingTable::bucket_index(const KeyHash& key) const {
  return Distance::between(local_.hash(), key).ilog2();
}

// Appends to the end of the node's own group. With first_connected_ at 2, a disconnected node goes
// in at position 2 and the boundary moves to 3.
void RoutingTable::place(KBucket& bucket, Node node) {
  if (node.status == NodeStatus::Connected) {
    bucket.nodes_.push_back(std::move(node));
  } else {
    bucket.nodes_.insert(bucket.nodes_.begin() + static_cast<std::ptrdiff_t>(bucket.first_connected_),
                         std::move(node));
    ++bucket.first_connected_;
  }
}

Node RoutingTable::take(KBucket& bucket, std::size_t position) {
  Node node = std::move(bucket.nodes_[position]);
  bucket.nodes_.erase(bucket.nodes_.begin() + static_cast<std::ptrdiff_t>(position));
  // Removing a disconnected node shifts the connected group down by one, so the boundary follows.
  // index_ and size_ are left to the caller.
  if (position < bucket.first_connected_) --bucket.first_connected_;
  return node;
}

InsertResult RoutingTable::insert(Node node, Instant now) {
  auto index = bucket_index(node.key);
  if (!index) return {InsertResult::Kind::Local, std::nullopt, 0};
  // A peer already stored or pending is refused unchanged; use set_status or add_address to update
  // it.
  if (index_.contains(node.peer)) return {InsertResult::Kind::Full, std::nullopt, *index};
  KBucket& bucket = buckets_[*index];
  if (bucket.nodes_.size() < k_) {
    index_.emplace(node.peer, *index);
    place(bucket, std::move(node));
    ++size_;
    return {InsertResult::Kind::Inserted, std::nullopt, *index};
  }
  // Full. Only a disconnected head can make room, and only one node waits.
  if (bucket.first_connected_ == 0 || bucket.pending_) {
    return {InsertResult::Kind::Full, std::nullopt, *index};
  }
  PeerId head = bucket.nodes_.front().peer;
  // Indexed while still waiting, so locate finds the pending peer and a second insert of it is
  // refused. size_ grows only once it is placed.
  index_.emplace(node.peer, *index);
  bucket.pending_ = PendingNode{std::move(node), now + pending_timeout_};
  return {InsertResult::Kind::Pending, std::move(head), *index};
}

std::optional<RoutingTable::Location> RoutingTable::locate(const PeerId& peer) const {
  auto it = index_.find(peer);
  if (it == index_.end()) return std::nullopt;
  const KBucket& bucket = buckets_[it->second];
  for (std::size_t i = 0; i < bucket.nodes_.size(); ++i) {
    if (bucket.nodes_[i].peer == peer) return Location{it->second, i};
  }
  if (bucket.pending_ && bucket.pending_->node.peer == peer) return Location{it->second, kPendingPosition};
  return std::nullopt;
}

Node* RoutingTable::find(const PeerId& peer) {
  return const_cast<Node*>(std::as_const(*this).find(peer));
}

const Node* RoutingTable::find(const PeerId& peer) const {
  auto loc = locate(peer);
  // A pending peer is not yet a member, so it is reported as absent here; find_pending returns it.
  if (!loc || loc->position == kPendingPosition) return nullptr;
  return &buckets_[loc->bucket].nodes_[loc->position];
}

const PendingNode* RoutingTable::find_pending(const PeerId& peer) const {
  auto loc = locate(peer);
  if (!loc || loc->position != kPendingPosition) return nullptr;
  return &*buckets_[loc->bucket].pending_;
}

bool RoutingTable::set_status(const PeerId& peer, NodeStatus status) {
  auto loc = locate(peer);
  if (!loc) return false;
  KBucket& bucket = buckets_[loc->bucket];
  if (loc->position == kPendingPosition) {
    // A pending node has no position yet, so the flag is enough: place reads it when the node
    // enters the bucket.
    bucket.pending_->node.status = status;
    return true;
  }
  // An unchanged status keeps the node's position; a real change moves it to the end of the other
  // group.
  if (bucket.nodes_[loc->position].status == status) return true;
  Node node = take(bucket, loc->position);
  node.status = status;
  place(bucket, std::move(node));
  return true;
}

bool RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, std::size_t max_addresses) {
  auto loc = locate(peer);
  if (!loc) return false;
  KBucket& bucket = buckets_[loc->bucket];
  Node& node = loc->position == kPendingPosition ? bucket.pending_->node : bucket.nodes_[loc->position];
  if (std::find(node.addresses.begin(), node.addresses.end(), address) != node.addresses.end()) return false;
  node.addresses.push_back(address);
  // Drops the oldest addresses from the front: with a limit of 3, a fourth address pushes out the
  // first. A limit of 0 means no limit.
  if (max_addresses > 0 && node.addresses.size() > max_addresses) {
    node.addresses.erase(node.addresses.begin(),
                         node.addresses.begin() + static_cast<std::ptrdiff_t>(node.addresses.size() - max_addresses));
  }
  return true;
}

std::optional<Node> RoutingTable::remove(const PeerId& peer) {
  auto loc = locate(peer);
  if (!loc) return std::nullopt;
  KBucket& bucket = buckets_[loc->bucket];
  index_.erase(peer);
  if (loc->position == kPendingPosition) {
    Node node = std::move(bucket.pending_->node);
    bucket.pending_.reset();
    return node;
  }
  --size_;
  // The freed slot is not given to a pending node here; that waits for apply_pending.
  return take(bucket, loc->position);
}

std::vector<AppliedPending> RoutingTable::apply_pending(Instant now) {
  std::vector<AppliedPending> applied;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    KBucket& bucket = buckets_[i];
    if (!bucket.pending_ || bucket.pending_->replace_at > now) continue;
    Node incoming = std::move(bucket.pending_->node);
    bucket.pending_.reset();
    std::optional<Node> evicted;
    // Checked again because a removal may have freed a slot since the node began waiting; then it
    // enters without an eviction.
    if (bucket.nodes_.size() >= k_) {
      // The head answered (it is connected again): the newcomer loses.
      if (bucket.first_connected_ == 0) {
        index_.erase(incoming.peer);
        continue;
      }
      evicted = take(bucket, 0);
      index_.erase(evicted->peer);
      --size_;
    }
    // Copied, not moved, since the node is also reported in the result. Its index_ entry dates
    // from insert.
    place(bucket, incoming);
    ++size_;
    applied.push_back(AppliedPending{std::move(incoming), std::move(evicted), i});
  }
  return applied;
}

// The returned pointers refer to nodes inside the buckets, so they hold only until the table
// changes. Pending nodes are not included.
std::vector<const Node*> RoutingTable::closest(const KeyHash& target, std::size_t count,
                                               const PeerId* exclude) const {
  // With d = distance(local, target) and i = ilog2(d): nodes of bucket i lie
  // below 2^i from the target, nodes of the lower buckets all in
  // [2^i, 2^(i+1)), and each higher bucket j in [2^j, 2^(j+1)). So the answer
  // is found group by group, sorting only inside a group.
  std::vector<const Node*> out;
  if (count == 0) return out;
  out.reserve(count);
  std::vector<std::pair<Distance, const Node*>> group;

  // Most buckets are empty (a random target is usually 255 away, and every
  // bucket below that is searched), so they are skipped before the call.
  auto add_bucket = [&](std::size_t index) {
    for (const Node& node : buckets_[index].nodes_) {
      if (exclude && node.peer == *exclude) continue;
      group.emplace_back(Distance::between(node.key, target), &node);
    }
  };
  auto flush_group = [&]() {
    // The subtraction cannot wrap: a flush that reaches count ends the search, and a count of 0
    // returned earlier.
    std::size_t wanted = std::min(count - out.size(), group.size());
    std::partial_sort(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(wanted), group.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < wanted; ++i) out.push_back(group[i].second);
    group.clear();
    return out.size() >= count;
  };

  auto d = Distance::between(local_.hash(), target).ilog2();
  std::size_t first_higher = 0;
  // Example in three bits: local 000 and target 101 give bucket 2. Its nodes (1xx) are less than 4
  // from the target, while 001 is at 4 and 010 at 7, so the lower buckets form one group. A target
  // equal to the local key skips this and walks the buckets upwards from 0.
  if (d) {
    add_bucket(*d);
    if (flush_group()) return out;
    for (std::size_t j = 0; j < *d; ++j) {
      if (!buckets_[j].nodes_.empty()) add_bucket(j);
    }
    if (flush_group()) return out;
    first_higher = *d + 1;
  }
  for (std::size_t j = first_higher; j < buckets_.size(); ++j) {
    if (buckets_[j].nodes_.empty()) continue;
    add_bucket(j);
    if (flush_group()) return out;
  }
  return out;
}

}  // namespace p2p::kad
