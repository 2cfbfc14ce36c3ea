#pragma once
// A plain text message between peers, and the codec that carries it over a
// request-response stream (requests and responses are both JsonMessages).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace corvane {

struct JsonMessage {
  std::string from;  // the sender as it names itself
  std::string message;
  std::uint64_t timestamp = 0;                // seconds since the Unix epoch
  std::optional<std::uint64_t> send_time_ms;  // milliseconds since the Unix epoch

  // Stamps the message with the clock: seconds, then milliseconds from a
  // second reading. send_time_ms is always present and never below
  // timestamp * 1000, even if the clock steps back between the readings.
  static JsonMessage create(std::string from, std::string message,
                            const Clock& clock = system_clock());

  // Compact JSON object with the members in field order; an absent
  // send_time_ms is written as null.
  p2p::Result<std::string> to_json() const;
  static p2p::Result<JsonMessage> from_json(std::string_view text);
  static p2p::Result<JsonMessage> from_json_value(const nlohmann::json& value);

  friend bool operator==(const JsonMessage&, const JsonMessage&) = default;
};

// The request-response codec of plain messages: one JsonMessage per stream
// direction, its compact JSON text in one length-prefixed frame (unsigned
// varint byte count, then the text). Messages above kMaxMessageBytes are
// neither sent nor read; the behaviour's limits may lower that.
struct JsonCodec {
  using Request = JsonMessage;
  using Response = JsonMessage;

  static constexpr std::string_view kProtocol = "/llama-cluster/json/1.0.0";
  static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
  static constexpr std::size_t kMaxRequestBytes = kMaxMessageBytes;
  static constexpr std::size_t kMaxResponseBytes = kMaxMessageBytes;

  static p2p::Result<std::string> encode(const JsonMessage& message);
  static p2p::Result<JsonMessage> decode(std::string_view bytes);

  std::vector<std::string> protocols() const { return {std::string(kProtocol)}; }
  p2p::Task<p2p::Result<JsonMessage>> read_request(const std::string& protocol, p2p::Stream& stream,
                                                   std::size_t max_bytes);
  p2p::Task<p2p::Result<JsonMessage>> read_response(const std::string& protocol, p2p::Stream& stream,
                                                    std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_request(const std::string& protocol, p2p::Stream& stream,
                                             const JsonMessage& request, std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_response(const std::string& protocol, p2p::Stream& stream,
                                              const JsonMessage& response, std::size_t max_bytes);
};

std::string to_debug_string(const JsonMessage& message);

}  // namespace corvane
