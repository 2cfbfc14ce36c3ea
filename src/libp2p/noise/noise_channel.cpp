/*
 * Carries a byte stream as encrypted, length-prefixed frames over a raw stream. FrameReader
 * buffers raw bytes and yields views of whole frames; read_some decrypts each one into the
 * caller's buffer or, if that is too small, into plain_, which serves later reads. write cuts its
 * data into frames, encrypts them in batches and holds write_lock_ throughout, so concurrent
 * writers cannot interleave. An error in read_some or write is kept and returned by later calls in
 * that direction.
 */
#include "libp2p/noise/noise_channel.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::noise {
namespace {

// Room for two whole frames, so that a frame never has to wait for a
// compaction to fit.
constexpr std::size_t kReadBuffer = 2 * (kMaxMessageSize + 2);
// Plaintext encrypted before one write to the socket: enough to keep the
// socket busy, small enough to bound what one write holds.
constexpr std::size_t kWriteBatch = 256 * 1024;

}  // namespace

FrameReader::FrameReader(StreamPtr raw) : raw_(std::move(raw)), buffer_(kReadBuffer) {}

// Ensures that at least `wanted` unread bytes lie in [begin_, end_); false means the raw stream
// ended first. `wanted` must fit in the buffer: the largest request is a whole frame with its
// header, half of it.
Task<Result<bool>> FrameReader::fill(std::size_t wanted) {
  while (end_ - begin_ < wanted) {
    // Moves the unread bytes to the front only when the space after begin_ is too short. This
    // overwrites earlier frames, which is why a returned view lasts only until the next call.
    // Afterwards end_ is below the buffer's size, so the read below never gets an empty span.
    if (buffer_.size() - begin_ < wanted) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto n = co_await raw_->read_some(std::span<std::uint8_t>(buffer_.data() + end_, buffer_.size() - end_));
    if (!n) co_return n.error();
    if (*n == 0) co_return false;
    end_ += *n;
  }
  co_return true;
}

Task<Result<std::optional<ByteView>>> FrameReader::next_frame() {
  auto header = co_await fill(2);
  if (!header) co_return header.error();
  if (!*header) {
    // A single leftover byte means that the stream broke off between the two length bytes.
    if (end_ == begin_) co_return std::optional<ByteView>{};
    co_return Error{"noise: connection ended inside a frame"};
  }
  // Big-endian: 0x01 0x2C gives 300.
  const std::size_t length = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
  auto body = co_await fill(2 + length);
  if (!body) co_return body.error();
  if (!*body) co_return Error{"noise: connection ended inside a frame"};
  ByteView out(buffer_.data() + begin_ + 2, length);
  begin_ += 2 + length;
  co_return std::optional<ByteView>(out);
}

Bytes frame(ByteView message) {
  Bytes out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size() & 0xff));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

NoiseStream::NoiseStream(const Executor& executor, StreamPtr raw, FrameReader reader, TransportCiphers ciphers)
    : raw_(std::move(raw)),
      reader_(std::move(reader)),
      send_(std::move(ciphers.send)),
      receive_(std::move(ciphers.receive)),
      write_lock_(executor) {}

Task<Result<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    // No new frame is read while plaintext is left over, so plain_ can be overwritten further
    // down.
    if (plain_pos_ < plain_.size()) {
      std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
      std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf.begin());
      plain_pos_ += n;
      co_return n;
    }
    if (read_error_) co_return *read_error_;
    if (read_eof_) co_return std::size_t{0};
    auto next = co_await reader_.next_frame();
    if (!next) {
      read_error_ = next.error();
      co_return next.error();
    }
    if (!*next) {
      read_eof_ = true;
      co_return std::size_t{0};
    }
    ByteView ciphertext = **next;
    if (ciphertext.size() < kTagSize) {
      read_error_ = Error{"noise: frame shorter than its tag"};
      raw_->reset();
      co_return *read_error_;
    }
    const std::size_t body = ciphertext.size() - kTagSize;
    // Straight into the caller's buffer when it holds the whole frame.
    std::uint8_t* target = nullptr;
    // With a 100-byte `buf` and a 250-byte body, plain_ takes all 250 and this and later reads
    // hand out 100, 100 and 50.
    if (buf.size() >= body) {
      target = buf.data();
    } else {
      plain_.resize(body);
      plain_pos_ = 0;
      target = plain_.data();
    }
    if (auto r = receive_.decrypt({}, ciphertext, target); !r) {
      // Drops whatever was written to plain_, so bytes that failed authentication are never
      // served.
      plain_.clear();
      plain_pos_ = 0;
      read_error_ = Error{"noise: frame failed to decrypt"};
      raw_->reset();
      co_return *read_error_;
    }
    // If plain_ was the target, the next pass of the loop serves it. Returning 0 for an empty body
    // would look like the end of the stream.
    if (target == buf.data()) {
      if (body > 0) co_return body;
    }
    // An empty frame carries nothing: read on.
  }
}

Task<Result<void>> NoiseStream::write(ByteView data) {
  auto guard = co_await write_lock_.lock();
  // Checked after taking the lock, as another writer may have failed while this one waited.
  if (write_error_) co_return *write_error_;
  while (!data.empty()) {
    out_.clear();
    std::size_t batched = 0;
    // The limit is tested before a frame is added, so a batch can exceed it: four full frames hold
    // 262076 bytes, just under 262144, and a fifth still goes in.
    while (!data.empty() && batched < kWriteBatch) {
      const std::size_t n = std::min(data.size(), kMaxPlaintext);
      const std::size_t at = out_.size();
      // Two placeholder bytes for the length, filled in once encrypt has appended the ciphertext.
      // `at` is an index because out_ may reallocate as it grows.
      out_.push_back(0);
      out_.push_back(0);
      if (auto r = send_.encrypt({}, data.subspan(0, n), out_); !r) {
        write_error_ = r.error();
        raw_->reset();
        co_return r.error();
      }
      const std::size_t length = out_.size() - at - 2;
      out_[at] = static_cast<std::uint8_t>(length >> 8);
      out_[at + 1] = static_cast<std::uint8_t>(length & 0xff);
      data = data.subspan(n);
      batched += n;
    }
    if (auto w = co_await raw_->write(out_); !w) {
      // The failed batch has already used up nonces, so later frames could not be decrypted by a
      // remote that missed it; the error therefore sticks.
      write_error_ = w.error();
      co_return w.error();
    }
  }
  co_return ok_result();
}

Task<Result<void>> NoiseStream::close_write() {
  // Waits for a running write, so the end of the stream cannot overtake its remaining batches.
  auto guard = co_await write_lock_.lock();
  co_return co_await raw_->close_write();
}

// Takes no lock, so it can act while a write is suspended holding it.
void NoiseStream::reset() { raw_->reset(); }

}  // namespace p2p::noise
