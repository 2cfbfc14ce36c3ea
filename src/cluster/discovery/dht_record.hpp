#pragma once
// A record as the DHT stores it: a key and a value, both bytes, with an
// optional publisher and expiry.

#include <chrono>
#include <optional>
#include <string>

#include "libp2p/core/bytes.hpp"

namespace corvane {

struct DhtRecord {
  p2p::Bytes key;
  p2p::Bytes value;
  // The publishing peer's id in text form; absent when not recorded.
  std::optional<std::string> publisher;
  // When the record stops being valid; absent for records that do not expire.
  std::optional<std::chrono::steady_clock::time_point> expires;

  friend bool operator==(const DhtRecord&, const DhtRecord&) = default;
};

}  // namespace corvane
