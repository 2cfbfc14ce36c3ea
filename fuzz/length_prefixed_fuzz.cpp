// Feeds arbitrary bytes to the unsigned-varint decoder and to the stream
// readers of varint-length-prefixed frames that multistream-select,
// identify, Kademlia and the relay use. Beyond crashes and sanitizer reports
// it checks that a decoded varint re-encodes to the same bytes, and that the
// stream reader, fed the bytes in pieces of any size, splits them into the
// same frames as the in-memory decoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/net/stream_io.hpp"

namespace {

using fuzzing::require;

// What the stream reader must produce: the frames in order, then either a
// clean end (true) or an error (false).
struct Expected {
  std::vector<p2p::Bytes> frames;
  bool clean_end = false;
};

Expected split_frames(p2p::ByteView bytes, std::size_t max_size) {
  Expected out;
  while (true) {
    if (bytes.empty()) {
      out.clean_end = true;
      return out;
    }
    p2p::varint::Decoded d{};
    if (p2p::varint::decode(bytes, d) != p2p::varint::DecodeStatus::Ok) return out;
    if (d.value > max_size || d.value > bytes.size() - d.length) return out;
    bytes = bytes.subspan(d.length);
    out.frames.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(d.value));
    bytes = bytes.subspan(static_cast<std::size_t>(d.value));
  }
}

void check_varint(p2p::ByteView bytes) {
  p2p::varint::Decoded d{};
  auto status = p2p::varint::decode(bytes, d);
  if (status != p2p::varint::DecodeStatus::Ok) {
    if (status == p2p::varint::DecodeStatus::Incomplete) {
      require(bytes.size() < p2p::varint::kMaxBytes, "incomplete varint longer than the longest");
    }
    return;
  }
  require(d.length >= 1 && d.length <= p2p::varint::kMaxBytes && d.length <= bytes.size(), "bad varint length");
  require(d.value <= p2p::varint::kMaxValue, "varint value above the bound");
  auto encoded = p2p::varint::encode(d.value);
  require(encoded.has_value(), "decoded varint has no encoding");
  require(encoded->size() == d.length && std::equal(encoded->begin(), encoded->end(), bytes.begin()),
          "varint does not re-encode to the bytes it came from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_varint(p2p::ByteView(data, size));

  fuzzing::Input in(data, size);
  const std::size_t piece = in.byte() % 8;
  const std::size_t max_size = std::size_t{1} << (in.byte() % 12);
  const p2p::ByteView stream_bytes = in.rest();
  check_varint(stream_bytes);
  const Expected expected = split_frames(stream_bytes, max_size);

  asio::io_context io;
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    auto read_all = [&, local = local]() -> p2p::Task<void> {
      std::size_t index = 0;
      while (true) {
        auto frame = co_await p2p::read_length_prefixed(*local, max_size);
        if (!frame) {
          require(!expected.clean_end && index == expected.frames.size(), "frame reader failed where it should not");
          co_return;
        }
        if (!frame->has_value()) {
          require(expected.clean_end && index == expected.frames.size(), "frame reader ended early");
          co_return;
        }
        require(index < expected.frames.size() && **frame == expected.frames[index], "frame reader read another frame");
        ++index;
      }
    };
    fuzzing::run_both(io, read_all(), fuzzing::feed(remote, stream_bytes, piece));
  }
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    auto read_whole = [&, local = local]() -> p2p::Task<void> {
      auto whole = co_await p2p::read_to_end(*local, max_size);
      if (stream_bytes.size() > max_size) {
        require(!whole, "read past the limit");
      } else {
        require(whole && *whole == p2p::Bytes(stream_bytes.begin(), stream_bytes.end()), "read_to_end lost bytes");
      }
    };
    fuzzing::run_both(io, read_whole(), fuzzing::feed(remote, stream_bytes, piece));
  }
  return 0;
}
