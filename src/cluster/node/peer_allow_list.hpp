#pragma once
// The peers a node takes work from. An operator who lends a machine to a
// cluster names the peers allowed to send it commands and fetch its files in
// a file of peer ids, one per line; everything else (the DHT, identify,
// ping) stays open to all, so that the node still helps the network.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "libp2p/core/result.hpp"

namespace corvane {

class PeerAllowList {
 public:
  // A file this large is not a list of peer ids.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

  // Everyone is allowed.
  PeerAllowList() = default;

  // Reads peer ids, one per line; blanks around them, empty lines and
  // everything from a '#' on are ignored. Refuses a line that is not a peer
  // id (naming the line), an unreadable or oversized file, and a file that
  // lists nobody, which would shut the node to everyone by mistake.
  static p2p::Result<PeerAllowList> parse(std::string_view text);
  static p2p::Result<PeerAllowList> load(const std::filesystem::path& path);

  // Whether the peer (base58) may send commands and torrent requests.
  bool allows(const std::string& peer) const { return !peers_ || peers_->contains(peer); }
  // Whether a list is in force at all.
  bool restricts() const { return peers_.has_value(); }
  std::size_t size() const { return peers_ ? peers_->size() : 0; }

 private:
  std::optional<std::set<std::string>> peers_;
};

// The text a refused peer reads.
std::string not_allowed_text(const std::string& peer);

}  // namespace corvane
