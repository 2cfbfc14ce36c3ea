#pragma once
// A FIFO of bytes in chunks that never move once written, so that the QUIC
// stack may keep pointers into queued send data until the remote
// acknowledges it. Allocates nothing while empty; chunks grow with the
// amount buffered, so small messages stay small and bulk data comes in
// large pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p {

class ByteQueue {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes from the front and drops them.
  std::size_t read(std::span<std::uint8_t> out);
  void drop_front(std::size_t n);
  // Up to `max` contiguous pieces of the bytes from `offset` (counted from
  // the front) to the end; returns how many pieces were written to `out`.
  std::size_t gather(std::size_t offset, Piece* out, std::size_t max) const;
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t begin = 0;  // first unread byte
    std::uint32_t end = 0;    // one past the last written byte
    std::uint32_t capacity = 0;
  };
  void pop_chunk();

  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;  // chunks before head_ are spent
  std::size_t size_ = 0;
};

}  // namespace p2p
