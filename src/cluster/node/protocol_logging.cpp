/*
 * Turns connection and transaction events into console lines and into JSON records that can be
 * read back. The shorthand functions fill in absent fields and call log_connection or
 * log_transaction, which build a record with the current time, let it choose its stream and text,
 * and write the line. The JSON path is separate: to_json_value writes a record, and
 * from_json_value reads one through a JsonRecordReader that gathers the outcome until finish. Both
 * paths take event names from to_string, so its texts are part of the stored format.
 */
#include "cluster/node/protocol_logging.hpp"

#include <array>

#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// These are written as escapes, so the source stays plain ASCII; the bytes in the output follow
// the compiler's execution character set.
constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kCross = "\u2717";
constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kStopwatch = "\u23F1";

// The events that can be read from JSON. A new enumerator must be added here as well as to
// to_string, or its own written form would be refused on reading.
constexpr std::array<ConnectionEventType, 4> kConnectionEvents{
    ConnectionEventType::Established, ConnectionEventType::Closed, ConnectionEventType::Failed,
    ConnectionEventType::Rejected};
constexpr std::array<TransactionEventType, 4> kTransactionEvents{
    TransactionEventType::Started, TransactionEventType::Completed, TransactionEventType::Failed,
    TransactionEventType::Timeout};

// The result points into the optional's string or the fallback, so both must outlive its use. An
// empty string that is present is kept, not replaced.
std::string_view or_else(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? std::string_view(*text) : fallback;
}

// The unit is added to a real number alone: 12 with "ms" gives "12ms", while an absent value gives
// "unknown" without a unit.
std::string number_or_unknown(const std::optional<std::uint64_t>& n, std::string_view unit) {
  return n ? std::to_string(*n) + std::string(unit) : std::string("unknown");
}

// Compares with what to_string writes, so both directions share one spelling. The match is exact,
// including upper and lower case: "closed" does not find Closed.
template <class Event, std::size_t N>
std::optional<Event> event_from_text(const std::array<Event, N>& events, std::string_view text) {
  for (Event e : events) {
    if (to_string(e) == text) return e;
  }
  return std::nullopt;
}

// An absent value becomes an explicit null, so the key appears in the record either way.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reads the event name and checks it against the table. On failure the first table entry is
// returned as a mere filler, because the caller needs some value to carry on with; the failure
// itself is held by the reader.
template <class Event, std::size_t N>
Event read_event(JsonRecordReader& r, const std::array<Event, N>& events) {
  std::string text = r.string("event_type");
  // A failure already noted by the reader is left as it is; the empty or partial text is not
  // judged as an event name.
  if (!r.ok()) return events[0];
  if (auto e = event_from_text(events, text)) return *e;
  r.fail(r.member_error("event_type", "names no known event: \"" + text + "\""));
  return events[0];
}

}  // namespace

// The switch has no default, so compilers can warn when an enumerator is added without a case. The
// return after it covers a value outside the enumeration.
std::string_view to_string(ConnectionEventType type) {
  switch (type) {
    case ConnectionEventType::Established: return "Established";
    case ConnectionEventType::Closed: return "Closed";
    case ConnectionEventType::Failed: return "Failed";
    case ConnectionEventType::Rejected: return "Rejected";
  }
  return "Failed";
}

std::string_view to_string(TransactionEventType type) {
  switch (type) {
    case TransactionEventType::Started: return "Started";
    case TransactionEventType::Completed: return "Completed";
    case TransactionEventType::Failed: return "Failed";
    case TransactionEventType::Timeout: return "Timeout";
  }
  return "Failed";
}

// ---- ConnectionLog ----

std::string ConnectionLog::line() const {
  // An established event with label "A", sublabel "B", peer "P1" and note "inbound" gives "[CONN]
  // ✓ A B connection established: P1 (inbound)"; without the note the brackets hold "unknown".
  std::string out = "[CONN] ";
  // A closed connection gets the cross too, although stream() sends it to standard output.
  out += event_type == ConnectionEventType::Established ? kCheck : kCross;
  out += ' ';
  out += label;
  out += ' ';
  out += sublabel;
  out += " connection ";
  switch (event_type) {
    case ConnectionEventType::Established:
      out += "established: " + peer_id + " (";
      out += or_else(note, "unknown");
      out += ')';
      break;
    // A note or error set on a closed record is not printed, but to_json_value still writes it.
    case ConnectionEventType::Closed:
      out += "closed: " + peer_id;
      break;
    case ConnectionEventType::Failed:
      out += "failed: " + peer_id + " - ";
      out += or_else(error, "unknown error");
      break;
    case ConnectionEventType::Rejected:
      out += "rejected: " + peer_id + " - ";
      out += or_else(error, "unknown reason");
      break;
  }
  return out;
}

// A close counts as a normal event; failures and rejections alone go to standard error.
ConsoleStream ConnectionLog::stream() const {
  bool failure =
      event_type == ConnectionEventType::Failed || event_type == ConnectionEventType::Rejected;
  return failure ? ConsoleStream::Err : ConsoleStream::Out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json ConnectionLog::to_json_value() const {
  nlohmann::ordered_json out;
  out["timestamp"] = timestamp;
  out["event_type"] = to_string(event_type);
  out["peer_id"] = peer_id;
  out["label"] = label;
  out["sublabel"] = sublabel;
  out["note"] = optional_json(note);
  out["error"] = optional_json(error);
  return out;
}

p2p::Result<ConnectionLog> ConnectionLog::from_json_value(const json& value) {
  // The keys must match those that to_json_value writes; a field added to the record needs a
  // change in both places and in the reads below.
  static constexpr std::array<std::string_view, 7> kFields{
      "timestamp", "event_type", "peer_id", "label", "sublabel", "note", "error"};
  JsonRecordReader r(value, "connection log", kFields);
  ConnectionLog log;
  log.timestamp = r.u64("timestamp");
  log.event_type = read_event(r, kConnectionEvents);
  log.peer_id = r.string("peer_id");
  log.label = r.string("label");
  log.sublabel = r.string("sublabel");
  log.note = r.optional_string("note");
  log.error = r.optional_string("error");
  // The record is filled field by field without checks in between, so finish is the one place
  // where a failure turns into the returned error.
  return r.finish(std::move(log));
}

// ---- TransactionLog ----

std::string TransactionLog::line() const {
  // Symbol and verb are chosen together, ahead of the shared first part of the line; a second
  // switch below adds the part that differs by event.
  std::string_view symbol;
  std::string_view verb;
  switch (event_type) {
    case TransactionEventType::Started: symbol = kArrow; verb = "started"; break;
    case TransactionEventType::Completed: symbol = kCheck; verb = "completed"; break;
    case TransactionEventType::Failed: symbol = kCross; verb = "failed"; break;
    case TransactionEventType::Timeout: symbol = kStopwatch; verb = "timeout"; break;
  }
  // A completed event with label "sync", transaction "t1", no request id, 12 ms and 340 bytes
  // gives "[TX] ✓ sync transaction completed: t1 (req: none) in 12ms (size: 340 bytes)".
  std::string out = "[TX] ";
  out += symbol;
  out += ' ';
  out += label;
  out += " transaction ";
  out += verb;
  out += ": ";
  out += or_else(transaction_id, "unknown");
  out += " (req: ";
  out += or_else(request_id, "none");
  out += ')';
  switch (event_type) {
    // Source and destination are printed for the start alone; later lines are matched to it by
    // transaction and request id.
    case TransactionEventType::Started:
      out += " from " + source + " to ";
      out += or_else(destination, "unknown");
      break;
    case TransactionEventType::Completed:
      out += " in " + number_or_unknown(duration_ms, "ms");
      out += " (size: " + number_or_unknown(size_bytes, " bytes") + ")";
      break;
    case TransactionEventType::Failed:
      out += " - ";
      out += or_else(error, "unknown error");
      break;
    // A timeout adds nothing, so its line ends after the request id.
    case TransactionEventType::Timeout:
      break;
  }
  return out;
}

// A timeout counts as a failure here, even though it has its own symbol and verb.
ConsoleStream TransactionLog::stream() const {
  bool failure =
      event_type == TransactionEventType::Failed || event_type == TransactionEventType::Timeout;
  return failure ? ConsoleStream::Err : ConsoleStream::Out;
}

// Absent optional fields are written as null, so a record has the same ten keys whatever its
// event.
nlohmann::ordered_json TransactionLog::to_json_value() const {
  nlohmann::ordered_json out;
  out["timestamp"] = timestamp;
  out["event_type"] = to_string(event_type);
  out["label"] = label;
  out["transaction_id"] = optional_json(transaction_id);
  out["request_id"] = optional_json(request_id);
  out["source"] = source;
  out["destination"] = optional_json(destination);
  out["duration_ms"] = optional_json(duration_ms);
  out["error"] = optional_json(error);
  out["size_bytes"] = optional_json(size_bytes);
  return out;
}

p2p::Result<TransactionLog> TransactionLog::from_json_value(const json& value) {
  // The same ten keys that to_json_value writes; keep the two in step.
  static constexpr std::array<std::string_view, 10> kFields{
      "timestamp",   "event_type",  "label", "transaction_id", "request_id",
      "source",      "destination", "duration_ms", "error",    "size_bytes"};
  JsonRecordReader r(value, "transaction log", kFields);
  TransactionLog log;
  log.timestamp = r.u64("timestamp");
  log.event_type = read_event(r, kTransactionEvents);
  log.label = r.string("label");
  log.transaction_id = r.optional_string("transaction_id");
  log.request_id = r.optional_string("request_id");
  log.source = r.string("source");
  log.destination = r.optional_string("destination");
  // Durations and sizes stay optional when read, so an absent duration remains distinct from a
  // duration of 0.
  log.duration_ms = r.optional_u64("duration_ms");
  log.error = r.optional_string("error");
  log.size_bytes = r.optional_u64("size_bytes");
  return r.finish(std::move(log));
}

// ---- printing ----

void log_connection(ConnectionEventType event_type, std::string_view peer_id,
                    std::string_view label, std::string_view sublabel,
                    std::optional<std::string> note, std::optional<std::string> error) {
  // The values fill the members in declaration order. Note and error have the same type, so
  // swapping them, or reordering the struct, would still compile and mix them up.
  ConnectionLog log{system_clock().unix_seconds(), event_type,      std::string(peer_id),
                    std::string(label),   std::string(sublabel), std::move(note),
                    std::move(error)};
  // The record picks its own stream, so callers cannot send a failure to the wrong one.
  write_console_line(log.stream(), log.line());
}

void log_transaction(TransactionEventType event_type, std::string_view label,
                     std::optional<std::string> transaction_id,
                     std::optional<std::string> request_id, std::string_view source,
                     std::optional<std::string> destination,
                     std::optional<std::uint64_t> duration_ms, std::optional<std::string> error,
                     std::optional<std::uint64_t> size_bytes) {
  // This also relies on declaration order: both ids, the destination and the error share one type,
  // as do duration and size, so the compiler would not notice a swap.
  TransactionLog log{system_clock().unix_seconds(), event_type,          std::string(label),
                     std::move(transaction_id), std::move(request_id), std::string(source),
                     std::move(destination),    duration_ms,           std::move(error),
                     size_bytes};
  write_console_line(log.stream(), log.line());
}

// Passing no note is allowed; the line then shows "(unknown)".
void log_connection_established(std::string_view peer_id, std::string_view label,
                                std::string_view sublabel, std::optional<std::string> note) {
  log_connection(ConnectionEventType::Established, peer_id, label, sublabel, std::move(note),
                 std::nullopt);
}

void log_connection_closed(std::string_view peer_id, std::string_view label,
                           std::string_view sublabel) {
  log_connection(ConnectionEventType::Closed, peer_id, label, sublabel, std::nullopt,
                 std::nullopt);
}

// Without an error text the line ends in "unknown error".
void log_connection_failed(std::string_view peer_id, std::string_view label,
                           std::string_view sublabel, std::optional<std::string> error) {
  log_connection(ConnectionEventType::Failed, peer_id, label, sublabel, std::nullopt,
                 std::move(error));
}

void log_transaction_started(std::string_view label, std::optional<std::string> transaction_id,
                             std::optional<std::string> request_id, std::string_view source,
                             std::optional<std::string> destination) {
  log_transaction(TransactionEventType::Started, label, std::move(transaction_id),
                  std::move(request_id), source, std::move(destination), std::nullopt,
                  std::nullopt, std::nullopt);
}

// The duration is required here, unlike in log_transaction, so the line always shows a number of
// milliseconds; the size may be absent and then reads "unknown".
void log_transaction_completed(std::string_view label, std::optional<std::string> transaction_id,
                               std::optional<std::string> request_id, std::string_view source,
                               std::optional<std::string> destination, std::uint64_t duration_ms,
                               std::optional<std::uint64_t> size_bytes) {
  log_transaction(TransactionEventType::Completed, label, std::move(transaction_id),
                  std::move(request_id), source, std::move(destination), duration_ms,
                  std::nullopt, size_bytes);
}

// There is no duration parameter, and the line for a failure shows the error text instead, or
// "unknown error" when that is absent.
void log_transaction_failed(std::string_view label, std::optional<std::string> transaction_id,
                            std::optional<std::string> request_id, std::string_view source,
                            std::optional<std::string> destination,
                            std::optional<std::string> error) {
  log_transaction(TransactionEventType::Failed, label, std::move(transaction_id),
                  std::move(request_id), source, std::move(destination), std::nullopt,
                  std::move(error), std::nullopt);
}

// Source and destination go into the record, but the printed line identifies the exchange by label
// and ids.
void log_transaction_timeout(std::string_view label, std::optional<std::string> transaction_id,
                             std::optional<std::string> request_id, std::string_view source,
                             std::optional<std::string> destination) {
  log_transaction(TransactionEventType::Timeout, label, std::move(transaction_id),
                  std::move(request_id), source, std::move(destination), std::nullopt,
                  std::nullopt, std::nullopt);
}

}  // namespace corvane
