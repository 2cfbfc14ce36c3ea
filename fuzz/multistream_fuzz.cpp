// Feeds arbitrary bytes to multistream-select negotiation, as the remote end
// of a raw connection or a new stream would send them, on the listener side
// and on the dialer side. Beyond crashes and sanitizer reports it checks that
// a negotiation that succeeds agreed on one of our own protocols and marked
// the stream with it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "libp2p/net/multistream.hpp"

namespace {

using fuzzing::require;

const std::vector<std::string>& listener_protocols() {
  static const std::vector<std::string> protocols{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0",
                                                  "/ipfs/kad/1.0.0", "/libp2p/circuit/relay/0.2.0/hop",
                                                  "/noise", "/yamux/1.0.0"};
  return protocols;
}

const std::vector<std::string>& dialer_protocols() {
  static const std::vector<std::string> protocols{"/noise", "/yamux/1.0.0", "/ipfs/kad/1.0.0"};
  return protocols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::size_t piece = in.byte() % 8;  // 0: everything at once
  const bool inbound = (mode & 1) == 0;
  const p2p::ByteView remote_bytes = in.rest();

  asio::io_context io;
  auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
  const auto& ours = inbound ? listener_protocols() : dialer_protocols();
  bool done = false;
  auto negotiate = [&, local = local]() -> p2p::Task<void> {
    auto selected = inbound ? co_await p2p::multistream::select_inbound(*local, ours)
                            : co_await p2p::multistream::select_outbound(*local, ours);
    done = true;
    if (!selected) {
      require(!selected.error_message().empty(), "negotiation error without text");
      co_return;
    }
    require(std::find(ours.begin(), ours.end(), *selected) != ours.end(), "agreed on a protocol we do not speak");
    require(local->protocol() == *selected, "stream not marked with the agreed protocol");
  };
  fuzzing::run_both(io, negotiate(), fuzzing::feed(remote, remote_bytes, piece));
  require(done, "negotiation did not finish after the remote ended its side");
  return 0;
}
