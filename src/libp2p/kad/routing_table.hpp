#pragma once
// The k-bucket routing table. Bucket i holds peers whose key lies at a
// distance in [2^i, 2^(i+1)) from ours, at most k of them. Within a bucket,
// disconnected peers come first (least recently seen first), then connected
// ones in the order they connected. A full bucket keeps one pending entry,
// which replaces the least recently seen entry after the pending timeout if
// that entry is still disconnected by then.

#include <array>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/kad/config.hpp"
#include "libp2p/kad/key.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::kad {

enum class NodeStatus { Connected, Disconnected };

struct Node {
  PeerId peer;
  KeyHash key;
  std::vector<Multiaddr> addresses;
  NodeStatus status = NodeStatus::Disconnected;
};

struct PendingNode {
  Node node;
  Instant replace_at;
};

struct InsertResult {
  enum class Kind {
    Inserted,
    // The bucket is full; the node waits as the pending entry, and
    // `disconnected` (the least recently seen entry) should be probed.
    Pending,
    // The bucket is full of connected peers or already has a pending entry.
    Full,
    // The node is the local peer.
    Local,
  };
  Kind kind;
  std::optional<PeerId> disconnected;
  std::size_t bucket = 0;
};

// A pending entry that took its place in the table.
struct AppliedPending {
  Node inserted;
  std::optional<Node> evicted;
  std::size_t bucket;
};

class KBucket {
 public:
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::optional<PendingNode>& pending() const { return pending_; }
  std::size_t first_connected() const { return first_connected_; }

 private:
  friend class RoutingTable;
  std::vector<Node> nodes_;
  std::size_t first_connected_ = 0;
  std::optional<PendingNode> pending_;
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, std::size_t k, Duration pending_timeout);
  RoutingTable(Key local, std::size_t k, Duration pending_timeout);

  const Key& local_key() const { return local_; }
  std::size_t bucket_size() const { return k_; }

  // The bucket a key belongs in; nullopt for the local key itself.
  std::optional<std::size_t> bucket_index(const KeyHash& key) const;

  // Adds a node that is neither in the table nor pending (one that is gets
  // Full). `node.key` places it; it is normally the SHA-256 of the peer id.
  InsertResult insert(Node node, Instant now);

  Node* find(const PeerId& peer);
  const Node* find(const PeerId& peer) const;
  // The pending entry for `peer`, if it waits in a full bucket.
  const PendingNode* find_pending(const PeerId& peer) const;
  bool contains(const PeerId& peer) const { return find(peer) != nullptr; }

  // Changes a node's (or pending node's) status, moving it within its bucket.
  // False when the peer is neither in the table nor pending.
  bool set_status(const PeerId& peer, NodeStatus status);

  // Appends an address to a node or pending node, dropping the oldest beyond
  // `max_addresses`. True when the address was not known before.
  bool add_address(const PeerId& peer, const Multiaddr& address, std::size_t max_addresses);

  std::optional<Node> remove(const PeerId& peer);

  // Lets every pending entry whose timeout passed replace the least recently
  // seen entry of its bucket, when that one is disconnected; otherwise the
  // pending entry is dropped.
  std::vector<AppliedPending> apply_pending(Instant now);

  // Up to `count` nodes closest to `target`, nearest first, leaving out
  // `exclude`.
  std::vector<const Node*> closest(const KeyHash& target, std::size_t count,
                                   const PeerId* exclude = nullptr) const;

  std::size_t size() const { return size_; }
  const KBucket& bucket(std::size_t index) const { return buckets_[index]; }

 private:
  struct Location {
    std::size_t bucket;
    std::size_t position;  // index in nodes_, or npos for the pending entry
  };
  static constexpr std::size_t kPendingPosition = static_cast<std::size_t>(-1);

  std::optional<Location> locate(const PeerId& peer) const;
  static void place(KBucket& bucket, Node node);
  static Node take(KBucket& bucket, std::size_t position);

  Key local_;
  std::size_t k_;
  Duration pending_timeout_;
  std::array<KBucket, kNumBuckets> buckets_;
  // Bucket of every node and pending node, so lookups need no hashing.
  std::unordered_map<PeerId, std::size_t> index_;
  std::size_t size_ = 0;
};

}  // namespace p2p::kad
