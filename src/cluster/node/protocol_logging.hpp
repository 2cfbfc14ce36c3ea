#pragma once
// One console format for connection events ("[CONN]" lines) and
// request/response exchanges ("[TX]" lines). Successful events go to standard
// output, failures and timeouts to standard error. The functions keep no
// state and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/common/console.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

enum class ConnectionEventType { Established, Closed, Failed, Rejected };
enum class TransactionEventType { Started, Completed, Failed, Timeout };

// The variant names, e.g. "Established"; used in the records' JSON form.
std::string_view to_string(ConnectionEventType type);
std::string_view to_string(TransactionEventType type);

struct ConnectionLog {
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  ConnectionEventType event_type = ConnectionEventType::Established;
  std::string peer_id;
  std::string label;     // first word before "connection"
  std::string sublabel;  // second word before "connection"
  std::optional<std::string> note;   // shown on establishment
  std::optional<std::string> error;  // shown on failure and rejection

  // The console line, without the line break.
  std::string line() const;
  ConsoleStream stream() const;

  nlohmann::ordered_json to_json_value() const;
  static p2p::Result<ConnectionLog> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ConnectionLog&, const ConnectionLog&) = default;
};

struct TransactionLog {
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  TransactionEventType event_type = TransactionEventType::Started;
  std::string label;  // word before "transaction"
  std::optional<std::string> transaction_id;
  std::optional<std::string> request_id;
  std::string source;
  std::optional<std::string> destination;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
  std::optional<std::uint64_t> size_bytes;

  // The console line, without the line break.
  std::string line() const;
  ConsoleStream stream() const;

  nlohmann::ordered_json to_json_value() const;
  static p2p::Result<TransactionLog> from_json_value(const nlohmann::json& value);

  friend bool operator==(const TransactionLog&, const TransactionLog&) = default;
};

// Builds the record, stamped with the current time, and prints its line.
void log_connection(ConnectionEventType event_type, std::string_view peer_id,
                    std::string_view label, std::string_view sublabel,
                    std::optional<std::string> note, std::optional<std::string> error);

void log_transaction(TransactionEventType event_type, std::string_view label,
                     std::optional<std::string> transaction_id,
                     std::optional<std::string> request_id, std::string_view source,
                     std::optional<std::string> destination,
                     std::optional<std::uint64_t> duration_ms, std::optional<std::string> error,
                     std::optional<std::uint64_t> size_bytes);

// Shorthands for the common events; fields they do not take are absent.
// A rejection has none: log it through log_connection.
void log_connection_established(std::string_view peer_id, std::string_view label,
                                std::string_view sublabel, std::optional<std::string> note);
void log_connection_closed(std::string_view peer_id, std::string_view label,
                           std::string_view sublabel);
void log_connection_failed(std::string_view peer_id, std::string_view label,
                           std::string_view sublabel, std::optional<std::string> error);

void log_transaction_started(std::string_view label, std::optional<std::string> transaction_id,
                             std::optional<std::string> request_id, std::string_view source,
                             std::optional<std::string> destination);
void log_transaction_completed(std::string_view label, std::optional<std::string> transaction_id,
                               std::optional<std::string> request_id, std::string_view source,
                               std::optional<std::string> destination, std::uint64_t duration_ms,
                               std::optional<std::uint64_t> size_bytes);
void log_transaction_failed(std::string_view label, std::optional<std::string> transaction_id,
                            std::optional<std::string> request_id, std::string_view source,
                            std::optional<std::string> destination,
                            std::optional<std::string> error);
void log_transaction_timeout(std::string_view label, std::optional<std::string> transaction_id,
                             std::optional<std::string> request_id, std::string_view source,
                             std::optional<std::string> destination);

}  // namespace corvane
