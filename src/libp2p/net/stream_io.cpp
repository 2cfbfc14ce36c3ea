/*
 * Builds whole units out of a Stream's partial reads: exact byte counts, varints, length-prefixed
 * messages and everything up to the end of the stream. read_length_prefixed combines read_uvarint
 * and read_exact, and passes on the empty optional that marks a clean end before a message.
 */
#include "libp2p/net/stream_io.hpp"

#include "libp2p/core/varint.hpp"

namespace p2p {

// An empty `buf` succeeds without touching the stream, which is what a zero-length message needs,
// as read_some must not be given an empty buffer.
Task<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"unexpected end of stream"};
    got += *n;
  }
  co_return ok_result();
}

Task<Result<std::optional<std::uint64_t>>> read_uvarint(Stream& s) {
  Bytes bytes;
  std::uint8_t b = 0;
  while (true) {
    auto n = co_await s.read_some(std::span<std::uint8_t>(&b, 1));
    if (!n) co_return n.error();
    if (*n == 0) {
      if (bytes.empty()) co_return std::optional<std::uint64_t>{};
      co_return Error{"unexpected end of stream inside a length prefix"};
    }
    bytes.push_back(b);
    varint::Decoded d{};
    // The bytes so far are decoded again after each new one: 300 arrives as 0xAC 0x02, which is
    // Incomplete after the first byte and Ok after the second.
    switch (varint::decode(bytes, d)) {
      case varint::DecodeStatus::Ok:
        co_return std::optional<std::uint64_t>{d.value};
      case varint::DecodeStatus::Invalid:
        co_return Error{"invalid varint length prefix"};
      case varint::DecodeStatus::Incomplete:
        break;
    }
  }
}

Task<Result<std::optional<Bytes>>> read_length_prefixed(Stream& s, std::size_t max_size) {
  auto len = co_await read_uvarint(s);
  if (!len) co_return len.error();
  if (!len->has_value()) co_return std::optional<Bytes>{};
  // Compared as 64 bits, before the cast and the allocation, so the remote's number alone cannot
  // cause a large allocation. A length equal to `max_size` passes.
  if (**len > max_size) {
    co_return Error{"message of " + std::to_string(**len) + " bytes exceeds the limit of " +
                    std::to_string(max_size)};
  }
  Bytes payload(static_cast<std::size_t>(**len));
  auto r = co_await read_exact(s, payload);
  if (!r) co_return r.error();
  co_return std::optional<Bytes>{std::move(payload)};
}

Bytes length_prefixed(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + varint::kMaxBytes);
  varint::append_length(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Task<Result<void>> write_length_prefixed(Stream& s, ByteView payload) {
  // The local buffer must outlive the write, since the view passed on does not own its bytes.
  Bytes framed = length_prefixed(payload);
  co_return co_await s.write(framed);
}

Task<Result<Bytes>> read_to_end(Stream& s, std::size_t max_size) {
  Bytes out;
  std::uint8_t buf[4096];
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so `out` never outgrows the limit: with 5000, chunks of 4096 and
    // 904 pass and one more byte fails.
    if (out.size() + *n > max_size) co_return Error{"message exceeds the limit of " + std::to_string(max_size)};
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace p2p
