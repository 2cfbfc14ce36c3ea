// Cost of the torrent codec's CBOR on the messages that dominate a transfer:
// one piece of 4 MiB and a metadata record of 10,000 piece hashes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cluster/shard/torrent_codec.hpp"

namespace {

using namespace corvane;

// Builds two fixed messages and times TorrentCodec on each in both directions. Each BM_ function
// makes its message and hands it to encode or decode, so construction stays outside the timed
// loop; decode also encodes its input once beforehand. Both directions report throughput in
// encoded bytes, so their rates compare directly.
TorrentMessage piece_message() {
  PieceBytes data(4 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  return torrent::PieceData{std::string(64, 'a'), 7, std::move(data)};
}

TorrentMessage metadata_message() {
  // 10'000ull << 20 is 10,485,760,000, that is 10,000 times the 1 << 20 after it, which agrees
  // with the 10,000 hashes. The ull matters: the product does not fit in 32 bits.
  TorrentMetadata m{std::string(64, 'a'), "shard-0.gguf", 10'000ull << 20, 1 << 20, {}, {}};
  m.pieces.assign(10'000, std::string(64, 'b'));
  return torrent::Metadata{std::move(m)};
}

void encode(benchmark::State& state, const TorrentMessage& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = TorrentCodec::encode(message);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  // The message is the same in each iteration, so the last size times the iteration count gives
  // the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

void decode(benchmark::State& state, const TorrentMessage& message) {
  auto encoded = *TorrentCodec::encode(message);
  for (auto _ : state) {
    auto decoded = TorrentCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

void BM_EncodePiece(benchmark::State& state) { encode(state, piece_message()); }
void BM_DecodePiece(benchmark::State& state) { decode(state, piece_message()); }
void BM_EncodeMetadata(benchmark::State& state) { encode(state, metadata_message()); }
void BM_DecodeMetadata(benchmark::State& state) { decode(state, metadata_message()); }

BENCHMARK(BM_EncodePiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMetadata)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
