/*
 * Formats strings and optional values for debug output, with absent values shown as None and
 * present ones wrapped in Some(...).
 */
#include <cstdio>

#include "libp2p/swarm/swarm_events.hpp"

namespace p2p {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass through unchanged instead of comparing
  // as negative and being escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug_peer(const std::optional<PeerId>& peer) {
  if (!peer) return "None";
  return "Some(" + peer->to_base58() + ")";
}

std::string debug_cause(const std::optional<std::string>& cause) {
  if (!cause) return "None";
  return "Some(" + debug_quoted(*cause) + ")";
}

std::string debug_error(const std::string& error) { return debug_quoted(error); }

}  // namespace p2p
