/*
 * Reads the allowed peers from text or from a file and words the refusals. load checks the file's
 * type and size before reading it whole, then hands the text to parse and puts the path in front
 * of any error. parse fails at the first bad line, so a list is never accepted in part.
 */
#include "cluster/node/peer_allow_list.hpp"

#include <fstream>
#include <iterator>

#include "cluster/common/utf8.hpp"
#include "libp2p/core/peer_id.hpp"

namespace corvane {

p2p::Result<PeerAllowList> PeerAllowList::parse(std::string_view text) {
  std::set<std::string> peers;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line break; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    line = trim_white_space(line);
    if (line.empty()) continue;
    auto peer = p2p::PeerId::parse(line);
    if (!peer) {
      return p2p::make_error("line " + std::to_string(line_number) + " is not a peer id: " + std::string(line));
    }
    // Ids are stored re-encoded as base58, the form that allows() looks up, and the set merges
    // repeats.
    peers.insert(peer->to_base58());
  }
  if (peers.empty()) return p2p::make_error("the list names no peer");
  PeerAllowList list;
  // Setting the optional is what turns the restriction on; a default list allows everyone.
  list.peers_ = std::move(peers);
  return list;
}

p2p::Result<PeerAllowList> PeerAllowList::load(const std::filesystem::path& path) {
  auto refuse = [&](const std::string& why) { return p2p::make_error("allowed peers file " + path.string() + ": " + why); };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return refuse("not a readable file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return refuse(ec.message());
  if (size > kMaxFileBytes) return refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto list = parse(text);
  if (!list) return refuse(list.error_message());
  return list;
}

std::string not_allowed_text(const std::string& peer) {
  return "Peer " + peer + " is not allowed to use this node (it is not in the node's allowed peers list)";
}

}  // namespace corvane
