/*
 * Keeps a byte FIFO as a vector of heap chunks: appends fill the last chunk, reads and drops
 * advance through the chunk at `head_`, and `pop_chunk` retires it once spent. Growing or
 * compacting the vector moves only the owning pointers, so addresses handed out by `gather` hold
 * until their bytes are read, dropped or cleared. While `size_` is above zero, the head chunk has
 * unread bytes, which is what lets the consuming loops advance.
 */
#include "libp2p/quic/byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace p2p {

namespace {
constexpr std::size_t kMinChunk = 1024;
constexpr std::size_t kMaxChunk = 64 * 1024;
}  // namespace

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // On an empty queue, 100 bytes get a 1024-byte chunk and 3000 bytes one of 3000; 200000 bytes
    // fill three chunks of 65536 and put the last 3392 in a fourth.
    if (head_ == chunks_.size() || chunks_.back().end == chunks_.back().capacity) {
      // Size new chunks after what is already queued: a burst of bulk data
      // gets large chunks, a lone small message a small one.
      std::size_t cap = std::clamp<std::size_t>(std::max(size_, data.size()), kMinChunk, kMaxChunk);
      Chunk c;
      c.data.reset(new std::uint8_t[cap]);
      c.capacity = static_cast<std::uint32_t>(cap);
      chunks_.push_back(std::move(c));
    }
    Chunk& tail = chunks_.back();
    std::size_t n = std::min<std::size_t>(tail.capacity - tail.end, data.size());
    std::memcpy(tail.data.get() + tail.end, data.data(), n);
    tail.end += static_cast<std::uint32_t>(n);
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && size_ > 0) {
    Chunk& c = chunks_[head_];
    std::size_t n = std::min<std::size_t>(c.end - c.begin, out.size() - copied);
    std::memcpy(out.data() + copied, c.data.get() + c.begin, n);
    copied += n;
    c.begin += static_cast<std::uint32_t>(n);
    size_ -= n;
    if (c.begin == c.end) pop_chunk();
  }
  return copied;
}

void ByteQueue::drop_front(std::size_t n) {
  // Asking for more than is queued empties the queue; without the limit the loop would run past
  // the last chunk.
  n = std::min(n, size_);
  while (n > 0) {
    Chunk& c = chunks_[head_];
    std::size_t k = std::min<std::size_t>(c.end - c.begin, n);
    c.begin += static_cast<std::uint32_t>(k);
    size_ -= k;
    n -= k;
    if (c.begin == c.end) pop_chunk();
  }
}

void ByteQueue::pop_chunk() {
  // A small spent tail chunk stays for the next append (request/response
  // traffic reuses it); large ones go so that an idle stream holds little.
  if (head_ + 1 == chunks_.size() && chunks_[head_].capacity <= kMinChunk) {
    // Rewinding lets the next append overwrite these bytes, so pointers to them end here.
    chunks_[head_].begin = chunks_[head_].end = 0;
    return;
  }
  chunks_[head_].data.reset();
  ++head_;
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
  } else if (head_ >= 16 && head_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::size_t ByteQueue::gather(std::size_t offset, Piece* out, std::size_t max) const {
  std::size_t count = 0;
  for (std::size_t i = head_; i < chunks_.size() && count < max; ++i) {
    const Chunk& c = chunks_[i];
    std::size_t len = c.end - c.begin;
    // With chunks of 1000 and 500 unread bytes, offset 1200 skips the first and yields one piece
    // of 300 bytes. A chunk without unread bytes is skipped too, so no piece is empty.
    if (offset >= len) {
      offset -= len;
      continue;
    }
    out[count++] = Piece{c.data.get() + c.begin + offset, len - offset};
    offset = 0;
  }
  return count;
}

void ByteQueue::clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  head_ = 0;
  size_ = 0;
}

}  // namespace p2p
