#pragma once
// Routes datagrams of one UDP socket to connections by destination
// connection ID: the IDs we issued (all of one fixed length, so short
// headers can be parsed) and, while a handshake runs, the client's original
// destination ID (its Initial retransmissions still carry it).

#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace p2p {

class QuicConnection;

// Length of every connection ID we issue.
inline constexpr std::size_t kQuicConnectionIdLength = 16;

struct ConnectionIdKey {
  std::uint8_t length = 0;
  std::uint8_t bytes[20] = {};

  ConnectionIdKey() = default;
  ConnectionIdKey(const std::uint8_t* data, std::size_t len) : length(static_cast<std::uint8_t>(len > 20 ? 20 : len)) {
    std::memcpy(bytes, data, length);
  }
  bool operator==(const ConnectionIdKey& o) const {
    return length == o.length && std::memcmp(bytes, o.bytes, length) == 0;
  }
};

struct ConnectionIdKeyHash {
  std::size_t operator()(const ConnectionIdKey& k) const noexcept {
    // IDs we issue are random. Peer-chosen ones exist only while their
    // handshake runs, and handshakes in progress are capped, so a plain mix
    // is enough.
    std::uint64_t h = 1469598103934665603ull ^ k.length;
    for (std::uint8_t i = 0; i < k.length; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

class ConnectionIdRouter {
 public:
  void add(const ConnectionIdKey& id, QuicConnection* conn) { routes_[id] = conn; }
  // Removes the route only if it still points at `conn`.
  void remove(const ConnectionIdKey& id, const QuicConnection* conn) {
    auto it = routes_.find(id);
    if (it != routes_.end() && it->second == conn) routes_.erase(it);
  }
  QuicConnection* find(const std::uint8_t* data, std::size_t len) const {
    if (len > 20) return nullptr;
    auto it = routes_.find(ConnectionIdKey(data, len));
    return it == routes_.end() ? nullptr : it->second;
  }
  std::size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<ConnectionIdKey, QuicConnection*, ConnectionIdKeyHash> routes_;
};

}  // namespace p2p
