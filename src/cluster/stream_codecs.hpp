/*
 * Carries records over a p2p stream as text. To send, a codec encodes the record and passes the
 * outcome to write_text, which turns down a failed encode or an oversized text before writing to
 * the stream. To receive, read_text gathers the remote side's bytes up to the limit and the codec
 * decodes them in one go. The codecs hold no state, and read, encode and size failures travel back
 * as error results.
 */
#pragma once
// The cluster's message codecs in the form the request-response behaviour
// takes: one JSON record per stream direction, read to the end of the
// remote's side within the behaviour's size limit.

#include <string>
#include <vector>

#include "cluster/message.hpp"
#include "cluster/metrics.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/request_response/codec.hpp"

namespace corvane {

namespace stream_codec_detail {

inline p2p::Task<p2p::Result<std::string>> read_text(p2p::Stream& stream, std::size_t max_bytes) {
  auto bytes = co_await p2p::read_to_end(stream, max_bytes);
  if (!bytes) co_return bytes.error();
  co_return p2p::to_string(*bytes);
}

// `text` is taken by value because the task starts only when it is awaited. The encode result
// passed in is a temporary that would be gone by then, while the copy in the coroutine's frame
// lasts until the write has finished.
inline p2p::Task<p2p::Result<void>> write_text(p2p::Stream& stream, p2p::Result<std::string> text,
                                               std::size_t max_bytes) {
  if (!text) co_return text.error();
  // The limit is inclusive: with max_bytes 100, a text of 100 bytes is written and one of 101 is
  // refused.
  if (text->size() > max_bytes) {
    co_return p2p::Error{"message of " + std::to_string(text->size()) + " bytes exceeds the limit of " +
                         std::to_string(max_bytes)};
  }
  co_return co_await stream.write(p2p::as_bytes(*text));
}

}  // namespace stream_codec_detail

// JsonMessage both ways.
struct JsonStreamCodec {
  using Request = JsonMessage;
  using Response = JsonMessage;
  static constexpr std::size_t kMaxRequestBytes = JsonCodec::kMaxMessageBytes;
  static constexpr std::size_t kMaxResponseBytes = JsonCodec::kMaxMessageBytes;

  // Just one protocol is offered, so the read and write methods can ignore the protocol name they
  // are given.
  std::vector<std::string> protocols() const { return {std::string(JsonCodec::kProtocol)}; }

  p2p::Task<p2p::Result<JsonMessage>> read_request(const std::string&, p2p::Stream& s, std::size_t max) {
    return read(s, max);
  }
  p2p::Task<p2p::Result<JsonMessage>> read_response(const std::string&, p2p::Stream& s, std::size_t max) {
    return read(s, max);
  }
  p2p::Task<p2p::Result<void>> write_request(const std::string&, p2p::Stream& s, const JsonMessage& m,
                                             std::size_t max) {
    // This is no coroutine, so encoding happens during the call itself. The returned task owns the
    // text and no longer needs `m`, but the stream must outlive it.
    return stream_codec_detail::write_text(s, JsonCodec::encode(m), max);
  }
  p2p::Task<p2p::Result<void>> write_response(const std::string&, p2p::Stream& s, const JsonMessage& m,
                                              std::size_t max) {
    return stream_codec_detail::write_text(s, JsonCodec::encode(m), max);
  }

 private:
  static p2p::Task<p2p::Result<JsonMessage>> read(p2p::Stream& s, std::size_t max) {
    auto text = co_await stream_codec_detail::read_text(s, max);
    if (!text) co_return text.error();
    co_return JsonCodec::decode(*text);
  }
};

// MetricsRequest out, MetricsResponse back.
struct MetricsStreamCodec {
  using Request = MetricsRequest;
  using Response = MetricsResponse;
  static constexpr std::size_t kMaxRequestBytes = MetricsCodec::kMaxRequestBytes;
  static constexpr std::size_t kMaxResponseBytes = MetricsCodec::kMaxResponseBytes;

  std::vector<std::string> protocols() const { return {std::string(MetricsCodec::kProtocol)}; }

  p2p::Task<p2p::Result<MetricsRequest>> read_request(const std::string&, p2p::Stream& s, std::size_t max) {
    // Requests and responses differ in type here, so each direction names its own decoder instead
    // of sharing one read helper.
    auto text = co_await stream_codec_detail::read_text(s, max);
    if (!text) co_return text.error();
    co_return MetricsCodec::decode_request(*text);
  }
  p2p::Task<p2p::Result<MetricsResponse>> read_response(const std::string&, p2p::Stream& s, std::size_t max) {
    auto text = co_await stream_codec_detail::read_text(s, max);
    if (!text) co_return text.error();
    co_return MetricsCodec::decode_response(*text);
  }
  p2p::Task<p2p::Result<void>> write_request(const std::string&, p2p::Stream& s, const MetricsRequest& r,
                                             std::size_t max) {
    return stream_codec_detail::write_text(s, MetricsCodec::encode_request(r), max);
  }
  p2p::Task<p2p::Result<void>> write_response(const std::string&, p2p::Stream& s, const MetricsResponse& r,
                                              std::size_t max) {
    return stream_codec_detail::write_text(s, MetricsCodec::encode_response(r), max);
  }
};

// A codec that stops meeting the behaviour's concept fails to compile here.
static_assert(p2p::request_response::Codec<JsonStreamCodec>);
static_assert(p2p::request_response::Codec<MetricsStreamCodec>);

}  // namespace corvane
