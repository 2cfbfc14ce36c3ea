#pragma once
// Framing helpers over a Stream: exact reads, uvarint length-prefixed
// messages (multistream-select, identify, Kademlia, relay) with a size bound
// that the caller chooses, since the remote controls the length.

#include <chrono>
#include <cstdint>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p {

// Reads exactly buf.size() bytes; an early end of stream is an error.
Task<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf);
// Reads one uvarint, byte by byte so that nothing past it is consumed.
// `eof_ok` makes a clean end of stream before the first byte return nullopt.
Task<Result<std::optional<std::uint64_t>>> read_uvarint(Stream& s);
// Reads one length-prefixed message of at most `max_size` bytes. nullopt at a
// clean end of stream before the length.
Task<Result<std::optional<Bytes>>> read_length_prefixed(Stream& s, std::size_t max_size);
Task<Result<void>> write_length_prefixed(Stream& s, ByteView payload);
Bytes length_prefixed(ByteView payload);
// Reads until the remote ends its side, at most `max_size` bytes.
Task<Result<Bytes>> read_to_end(Stream& s, std::size_t max_size);

// Runs `task` but gives up after `timeout`, resetting nothing itself; returns
// an error "timed out" on expiry (the caller resets the stream).
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration timeout);

}  // namespace p2p

#include "libp2p/net/stream_io_impl.hpp"
