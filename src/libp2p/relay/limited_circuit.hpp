#pragma once
// A relay carries a circuit only within the limits it announced: so many
// bytes each way and so many seconds. The two ends keep to them too, so that
// a circuit ends with a clear error at our side instead of a reset from the
// relay in the middle of a message.

#include <chrono>
#include <cstdint>

#include "libp2p/core/async.hpp"
#include "libp2p/net/connection.hpp"
#include "libp2p/relay/relay_messages.hpp"

namespace p2p::relay {

// The circuit's raw stream, refusing writes past `data_bytes` (0: no limit).
StreamPtr limit_circuit_stream(StreamPtr raw, std::uint64_t data_bytes);

// The connection run over a circuit, closed when `duration_secs` have passed
// (0: no limit). It reports itself as limited.
ConnectionPtr limit_circuit_connection(const Executor& ex, ConnectionPtr connection, Limit limit);

}  // namespace p2p::relay
