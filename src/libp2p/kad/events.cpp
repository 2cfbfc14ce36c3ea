/*
 * Renders Kademlia events, query results, errors and inbound requests as text with named fields in
 * braces. The overload for Event calls those for requests and results, and the one for results
 * calls the one for errors, while small helpers format keys, peers, lists and optional values.
 * Each variant is taken apart by std::visit with one lambda per alternative, so a new alternative
 * needs its own lambda before the code compiles again. The functions keep no state and depend only
 * on their arguments.
 */
#include "libp2p/kad/events.hpp"

#include <cstdio>
#include <sstream>

#include "libp2p/kad/key.hpp"

namespace p2p::kad {

namespace {

// Joins several lambdas into one callable by inheriting from each. The using-declaration puts
// their call operators into one overload set; without it, a call would be ambiguous between the
// bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its bases from the initializers, since the types of lambdas cannot
// be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Quotes and backslashes get a backslash, so the closing quote can be told from one in the text:
// a"b comes out as "a\"b". Other characters pass unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The quotes keep the two forms apart: a key of the two bytes 01 02 shows as Key(0x0102), whereas
// a key that is the text 0x0102 shows as Key("0x0102").
std::string key_text(ByteView key) {
  if (is_printable(key)) return "Key(" + quoted(to_string(key)) + ")";
  return "Key(0x" + to_hex(key) + ")";
}

std::string peer_text(const PeerId& peer) { return peer.to_base58(); }

std::string optional_peer(const std::optional<PeerId>& peer) {
  return peer ? "Some(" + peer_text(*peer) + ")" : "None";
}

// An absent text gives None, while the text None itself gives Some("None"), so the two stay
// distinct.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

// `show` turns one item into text and is called in the order of the items. The separator goes
// before each item but the first, so an empty vector gives [] and two items give [a, b].
template <class T, class F>
std::string list(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string addresses_text(const std::vector<Multiaddr>& addrs) {
  return list(addrs, [](const Multiaddr& a) { return a.to_string(); });
}

std::string peers_text(const std::vector<PeerId>& peers) { return list(peers, peer_text); }

std::string peer_entries_text(const std::vector<PeerEntry>& peers) {
  return list(peers, [](const PeerEntry& p) {
    return "PeerInfo { peer_id: " + peer_text(p.id) + ", addrs: " + addresses_text(p.addrs) + " }";
  });
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Rounds to milliseconds: 1234.6 ms becomes 1.235s, and anything under half a millisecond becomes
// 0.000s. snprintf never writes past the buffer; longer text would be cut.
std::string duration_text(Duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", seconds);
  return buf;
}

// Only the size of the value is shown, so the length of the text does not grow with the value.
std::string record_text(const Record& r) {
  return "Record { key: " + key_text(r.key) + ", value: " + std::to_string(r.value.size()) +
         " bytes, publisher: " + optional_peer(r.publisher) + " }";
}

// Without a default label the compiler can warn when a new kind is not handled here. The return
// after the switch covers a number that matches no enumerator.
std::string kind_name(QueryError::Kind kind) {
  switch (kind) {
    case QueryError::Kind::Timeout:
      return "Timeout";
    case QueryError::Kind::NotFound:
      return "NotFound";
    case QueryError::Kind::QuorumFailed:
      return "QuorumFailed";
    case QueryError::Kind::NoKnownPeers:
      return "NoKnownPeers";
  }
  return "Unknown";
}

// Each result struct derives from an Outcome, and template deduction accepts the derived type, so
// `Ok` is found without naming it. `show_ok` runs only on success, because get() on an error would
// throw std::bad_variant_access.
template <class Ok, class F>
std::string outcome_text(const Outcome<Ok>& outcome, F&& show_ok) {
  if (outcome.ok()) return "Ok(" + show_ok(outcome.get()) + ")";
  return "Err(" + to_debug_string(outcome.error()) + ")";
}

}  // namespace

// The label before the peers follows the kind, because the same vector means different things:
// those that succeeded, the closest ones, or the ones reached. The quorum appears only for
// QuorumFailed. NoKnownPeers adds nothing, so with the key "a" it reads NoKnownPeers { key:
// Key("a") }.
std::string to_debug_string(const QueryError& e) {
  std::string out = kind_name(e.kind) + " { key: " + key_text(e.key);
  switch (e.kind) {
    case QueryError::Kind::QuorumFailed:
      out += ", success: " + peers_text(e.peers) + ", quorum: " + std::to_string(e.quorum);
      break;
    case QueryError::Kind::NotFound:
      out += ", closest_peers: " + peers_text(e.peers);
      break;
    case QueryError::Kind::Timeout:
      out += ", peers: " + peers_text(e.peers);
      break;
    case QueryError::Kind::NoKnownPeers:
      break;
  }
  return out + " }";
}

// The outer name tells which query ran, and Ok or Err inside it tells how it went. A put that
// timed out without reaching a peer reads PutRecord(Err(Timeout { key: ..., peers: [] })).
std::string to_debug_string(const QueryResult& result) {
  return std::visit(
      Overloaded{
          [](const BootstrapResult& r) {
            return "Bootstrap(" + outcome_text(r, [](const BootstrapOk& ok) {
                     return "BootstrapOk { peer: " + peer_text(ok.peer) +
                            ", num_remaining: " + std::to_string(ok.num_remaining) + " }";
                   }) + ")";
          },
          [](const GetClosestPeersResult& r) {
            return "GetClosestPeers(" + outcome_text(r, [](const GetClosestPeersOk& ok) {
                     return "GetClosestPeersOk { key: " + key_text(ok.key) + ", peers: " + peer_entries_text(ok.peers) +
                            " }";
                   }) + ")";
          },
          [](const GetRecordResult& r) {
            return "GetRecord(" + outcome_text(r, [](const GetRecordOk& ok) {
                     // The success value is itself a variant, either one found record or the end
                     // of the search, so it needs a visit of its own.
                     return std::visit(Overloaded{[](const FoundRecord& f) {
                                                    return "FoundRecord(PeerRecord { peer: " +
                                                           optional_peer(f.record.peer) +
                                                           ", record: " + record_text(f.record.record) + " })";
                                                  },
                                                  [](const FinishedWithNoAdditionalRecord& f) {
                                                    return "FinishedWithNoAdditionalRecord { cache_candidates: " +
                                                           peers_text(f.cache_candidates) + " }";
                                                  }},
                                       ok);
                   }) + ")";
          },
          [](const PutRecordResult& r) {
            return "PutRecord(" + outcome_text(r, [](const PutRecordOk& ok) {
                     return "PutRecordOk { key: " + key_text(ok.key) + " }";
                   }) + ")";
          },
          [](const StartProvidingResult& r) {
            return "StartProviding(" + outcome_text(r, [](const AddProviderOk& ok) {
                     return "AddProviderOk { key: " + key_text(ok.key) + " }";
                   }) + ")";
          },
          [](const GetProvidersResult& r) {
            return "GetProviders(" + outcome_text(r, [](const GetProvidersOk& ok) {
                     return std::visit(Overloaded{[](const FoundProviders& f) {
                                                    return "FoundProviders { key: " + key_text(f.key) +
                                                           ", providers: " + peer_entries_text(f.providers) + " }";
                                                  },
                                                  [](const FinishedWithNoAdditionalProviders& f) {
                                                    return "FinishedWithNoAdditionalRecord { closest_peers: " +
                                                           peers_text(f.closest_peers) + " }";
                                                  }},
                                       ok);
                   }) + ")";
          },
      },
      result);
}

// For stores, refused: None means the request was accepted, and Some("...") carries the reason it
// was not.
std::string to_debug_string(const InboundRequestKind& request) {
  return std::visit(
      Overloaded{
          [](const InboundFindNode& r) {
            return "FindNode { num_closer_peers: " + std::to_string(r.num_closer_peers) + " }";
          },
          [](const InboundGetRecord& r) {
            return "GetRecord { num_closer_peers: " + std::to_string(r.num_closer_peers) +
                   ", present_locally: " + bool_text(r.present_locally) + " }";
          },
          [](const InboundPutRecord& r) {
            return "PutRecord { source: " + peer_text(r.source) + ", key: " + key_text(r.key) +
                   ", value_bytes: " + std::to_string(r.value_bytes) + ", refused: " + optional_text(r.refused) + " }";
          },
          [](const InboundGetProviders& r) {
            return "GetProvider { num_closer_peers: " + std::to_string(r.num_closer_peers) +
                   ", num_provider_peers: " + std::to_string(r.num_provider_peers) + " }";
          },
          [](const InboundAddProvider& r) {
            return "AddProvider { source: " + peer_text(r.source) + ", key: " + key_text(r.key) +
                   ", refused: " + optional_text(r.refused) + " }";
          },
      },
      request);
}

std::string to_debug_string(const Event& event) {
  return std::visit(
      Overloaded{
          [](const RoutingUpdated& e) {
            // The bounds are written as powers because they do not fit an integer type: bucket 3
            // gives Distance(2^3) and Distance(2^4 - 1). From bucket kKeyBits - 1 upwards the
            // upper bound is the fixed text 2^256 - 1, so no bound above the key space is printed.
            std::string upper = e.bucket + 1 >= kKeyBits ? "2^256 - 1" : "2^" + std::to_string(e.bucket + 1) + " - 1";
            return "RoutingUpdated { peer: " + peer_text(e.peer) + ", is_new_peer: " + bool_text(e.is_new_peer) +
                   ", addresses: " + addresses_text(e.addresses) + ", bucket_range: (Distance(2^" +
                   std::to_string(e.bucket) + "), Distance(" + upper + ")), old_peer: " + optional_peer(e.old_peer) +
                   " }";
          },
          [](const UnroutablePeer& e) { return "UnroutablePeer { peer: " + peer_text(e.peer) + " }"; },
          [](const RoutablePeer& e) {
            return "RoutablePeer { peer: " + peer_text(e.peer) + ", address: " + e.address.to_string() + " }";
          },
          [](const PendingRoutablePeer& e) {
            return "PendingRoutablePeer { peer: " + peer_text(e.peer) + ", address: " + e.address.to_string() + " }";
          },
          [](const InboundRequest& e) { return "InboundRequest { request: " + to_debug_string(e.request) + " }"; },
          [](const OutboundQueryProgressed& e) {
            // The id ties together the lines of one query that reports in several steps; `last`
            // marks the final one.
            return "OutboundQueryProgressed { id: QueryId(" + std::to_string(e.id) +
                   "), result: " + to_debug_string(e.result) + ", stats: QueryStats { requests: " +
                   std::to_string(e.stats.requests) + ", success: " + std::to_string(e.stats.success) +
                   ", failure: " + std::to_string(e.stats.failure) + ", duration: " + duration_text(e.stats.duration) +
                   " }, step: ProgressStep { count: " + std::to_string(e.step.count) +
                   ", last: " + bool_text(e.step.last) + " } }";
          },
          [](const ModeChanged& e) { return "ModeChanged { new_mode: " + mode_name(e.new_mode) + " }"; },
      },
      event);
}

}  // namespace p2p::kad
