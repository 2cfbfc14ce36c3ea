#pragma once
// The metrics query peers send one another, its answer, and the codec that
// carries them over a request-response stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace corvane {

// Traffic counters a node keeps about one peer. In JSON the members carry the
// field names, except namespace_name, which is "namespace".
struct PeerMetrics {
  std::string peer_id;
  std::string namespace_name;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::vector<double> latency_samples;  // round-trip times in milliseconds
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t message_errors = 0;
  std::uint64_t timeout_errors = 0;

  nlohmann::ordered_json to_json_value() const;
  static p2p::Result<PeerMetrics> from_json_value(const nlohmann::json& value);

  friend bool operator==(const PeerMetrics&, const PeerMetrics&) = default;
};

// Asks a peer for its metrics; carries nothing (an empty JSON object).
struct MetricsRequest {
  p2p::Result<std::string> to_json() const;
  static p2p::Result<MetricsRequest> from_json(std::string_view text);

  friend bool operator==(const MetricsRequest&, const MetricsRequest&) = default;
};

struct MetricsResponse {
  bool success = false;
  std::optional<PeerMetrics> metrics;  // absent when there is nothing to report
  std::string message;                 // why there is nothing, or a note

  // metrics is left out of the JSON object when absent.
  p2p::Result<std::string> to_json() const;
  static p2p::Result<MetricsResponse> from_json(std::string_view text);
  static p2p::Result<MetricsResponse> from_json_value(const nlohmann::json& value);

  friend bool operator==(const MetricsResponse&, const MetricsResponse&) = default;
};

// The request-response codec of the metrics query: one record per stream
// direction, its compact JSON text in one length-prefixed frame (unsigned
// varint byte count, then the text). Records above the limits here are
// neither sent nor read; the behaviour's limits may lower them.
struct MetricsCodec {
  using Request = MetricsRequest;
  using Response = MetricsResponse;

  static constexpr std::string_view kProtocol = "/llama-cluster/metrics/1.0.0";
  static constexpr std::size_t kMaxRequestBytes = 4 * 1024;
  static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

  static p2p::Result<std::string> encode_request(const MetricsRequest& request);
  static p2p::Result<MetricsRequest> decode_request(std::string_view bytes);
  static p2p::Result<std::string> encode_response(const MetricsResponse& response);
  static p2p::Result<MetricsResponse> decode_response(std::string_view bytes);

  std::vector<std::string> protocols() const { return {std::string(kProtocol)}; }
  p2p::Task<p2p::Result<MetricsRequest>> read_request(const std::string& protocol, p2p::Stream& stream,
                                                      std::size_t max_bytes);
  p2p::Task<p2p::Result<MetricsResponse>> read_response(const std::string& protocol, p2p::Stream& stream,
                                                        std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_request(const std::string& protocol, p2p::Stream& stream,
                                             const MetricsRequest& request, std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_response(const std::string& protocol, p2p::Stream& stream,
                                              const MetricsResponse& response, std::size_t max_bytes);
};

std::string to_debug_string(const MetricsRequest& request);
std::string to_debug_string(const MetricsResponse& response);

}  // namespace corvane
