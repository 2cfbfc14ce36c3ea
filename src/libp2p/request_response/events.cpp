/*
 * Turns failure and response-sent events into one-line debug text, and sorts error texts by their
 * wording. An event's text embeds its error's text, which is the bare kind name or, for I/O
 * errors, the quoted detail with its line breaks escaped. The two predicates at the end depend on
 * exact wording, so rewording an error elsewhere can change how it is classed.
 */
#include "libp2p/request_response/events.hpp"

#include "libp2p/request_response/behaviour.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace p2p::request_response {

namespace {

const char* kind_name(OutboundError::Kind kind) {
  switch (kind) {
    case OutboundError::Kind::DialFailure: return "DialFailure";
    case OutboundError::Kind::Timeout: return "Timeout";
    case OutboundError::Kind::ConnectionClosed: return "ConnectionClosed";
    case OutboundError::Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case OutboundError::Kind::Io: return "Io";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return "Io";
}

const char* kind_name(InboundError::Kind kind) {
  switch (kind) {
    case InboundError::Kind::Timeout: return "Timeout";
    case InboundError::Kind::ConnectionClosed: return "ConnectionClosed";
    case InboundError::Kind::ResponseOmission: return "ResponseOmission";
    case InboundError::Kind::Io: return "Io";
  }
  return "Io";
}

}  // namespace

// Only an I/O error carries its text; the other kinds say it all.
std::string to_debug_string(const OutboundError& error) {
  if (error.kind == OutboundError::Kind::Io) return "Io(" + debug_quoted(error.detail) + ")";
  return kind_name(error.kind);
}

std::string to_debug_string(const InboundError& error) {
  if (error.kind == InboundError::Kind::Io) return "Io(" + debug_quoted(error.detail) + ")";
  return kind_name(error.kind);
}

std::string to_debug_string(const OutboundFailure& event) {
  return "OutboundFailure { peer: " + event.peer.to_base58() + ", request_id: " + std::to_string(event.request_id) +
         ", error: " + to_debug_string(event.error) + " }";
}

std::string to_debug_string(const InboundFailure& event) {
  return "InboundFailure { peer: " + event.peer.to_base58() + ", request_id: " + std::to_string(event.request_id) +
         ", error: " + to_debug_string(event.error) + " }";
}

std::string to_debug_string(const ResponseSent& event) {
  return "ResponseSent { peer: " + event.peer.to_base58() + ", request_id: " + std::to_string(event.request_id) +
         " }";
}

// Searches for a substring, so words before or after the phrase do not matter.
bool is_unsupported_protocol_error(const std::string& error) {
  return error.find("not supported") != std::string::npos;
}

// Compares the whole text: "timed out" matches, "dial timed out" does not.
bool is_timeout_error(const std::string& error) { return error == "timed out"; }

}  // namespace p2p::request_response
