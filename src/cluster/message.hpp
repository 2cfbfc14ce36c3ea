#pragma once
// A plain text message between peers, and the codec that carries it over a
// request-response stream (requests and responses are both JsonMessages).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/clock.hpp"
#include "libp2p/core/result.hpp"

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

// One JsonMessage per stream direction: the writer sends the JSON text and
// closes its side; the reader reads to the end, up to the size limit.
struct JsonCodec {
  static constexpr std::string_view kProtocol = "/llama-cluster/json/1.0.0";
  static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

  static p2p::Result<std::string> encode(const JsonMessage& message);
  static p2p::Result<JsonMessage> decode(std::string_view bytes);
};

}  // namespace corvane
