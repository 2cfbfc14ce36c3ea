#pragma once
// Private to the Kademlia behaviour's sources: the state of running queries.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "libp2p/kad/closest_peers_iter.hpp"
#include "libp2p/kad/kademlia.hpp"

namespace p2p::kad {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Kademlia::Query {
  QueryId id = 0;
  QueryKind kind = QueryKind::GetClosestPeers;
  Bytes key;
  std::size_t quorum = 1;
  std::optional<Record> record;
  SteadyTime started{};
  SteadyTime deadline{};
  QueryStats stats;
  std::size_t steps = 0;
  bool finished = false;
  Observer observer;
};

struct Kademlia::Lookup {
  Lookup(ClosestPeersIter iter_, const Executor& ex) : iter(std::move(iter_)), wake(ex) {}
  ClosestPeersIter iter;
  AsyncSignal wake;
  AnswerHandler on_answer;
  bool dirty = false;  // something happened since the driver last looked
  bool stop = false;   // the answer handler has seen enough
  bool done = false;   // the driver left; late answers are dropped
};

struct Kademlia::FanOut {
  explicit FanOut(const Executor& ex) : wake(ex) {}
  AsyncSignal wake;
  std::size_t pending = 0;
  std::vector<PeerId> accepted;
  bool dirty = false;
};

}  // namespace p2p::kad
