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

#include "libp2p/core/result.hpp"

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

// One record per stream direction: the writer sends the JSON text and closes
// its side; the reader reads to the end, up to the size limit.
struct MetricsCodec {
  static constexpr std::string_view kProtocol = "/llama-cluster/metrics/1.0.0";
  static constexpr std::size_t kMaxRequestBytes = 4 * 1024;
  static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

  static p2p::Result<std::string> encode_request(const MetricsRequest& request);
  static p2p::Result<MetricsRequest> decode_request(std::string_view bytes);
  static p2p::Result<std::string> encode_response(const MetricsResponse& response);
  static p2p::Result<MetricsResponse> decode_response(std::string_view bytes);
};

}  // namespace corvane
