// Feeds arbitrary bytes to the torrent codec's reader. Beyond crashes and
// sanitizer reports it checks that whatever the reader accepts is written back
// as bytes it reads to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cluster/shard/torrent_codec.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = corvane::TorrentCodec::decode(p2p::ByteView(data, size));
  if (!message.ok()) {
    require(!message.error_message().empty(), "torrent message error without text");
    return 0;
  }
  (void)corvane::to_debug_string(*message);
  auto written = corvane::TorrentCodec::encode(*message);
  require(written.ok(), "accepted torrent message cannot be written");
  auto reread = corvane::TorrentCodec::decode(*written);
  require(reread.ok(), "written torrent message cannot be read back");
  require(*reread == *message, "torrent message changed on a write/read round trip");
  return 0;
}
