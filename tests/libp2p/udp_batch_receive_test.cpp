// Batch receive on a UDP socket (recvmmsg): several datagrams from different
// senders in one call, each with its own sender, size and destination.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/net_interfaces.hpp"

namespace platform {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ADD_FAILURE because gtest's fatal assertions return a void expression, which a constructor
    // cannot do; the test is marked failed but goes on.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << std::strerror(errno);
    // sin_port was left 0, so the system picked a free port at bind; reading the name back is how
    // address() and port() learn it.
    socklen_t len = sizeof(address_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  const sockaddr_storage& address() const { return address_; }
  std::uint16_t port() const { return ntohs(reinterpret_cast<const sockaddr_in&>(address_).sin_port); }
  // Sends `size` bytes all equal to `fill`, so a receiver can tell datagrams apart by content as
  // well as length. A failed ASSERT_EQ here leaves only this helper, not the calling test.
  void send_to(const Socket& to, std::size_t size, std::uint8_t fill) const {
    std::vector<std::uint8_t> data(size, fill);
    ASSERT_EQ(send_datagram(fd_, data.data(), data.size(), reinterpret_cast<const sockaddr*>(&to.address()),
                            sockaddr_length(to.address())),
              IoStatus::Ok);
  }

 private:
  int fd_;
  sockaddr_storage address_{};
};

std::uint16_t port_of(const sockaddr_storage& a) { return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port); }

// Loopback delivers at once, but wait for readability rather than assume it.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

// Receive slots laid out back to back in one buffer: slot i starts at byte i * capacity, and
// out[i] describes what landed there.
struct Batch {
  explicit Batch(std::size_t slots, std::size_t capacity)
      : capacity(capacity), buffers(slots * capacity), out(slots) {}
  // `count` must not exceed the `slots` given to the constructor, since both vectors are sized
  // from it and nothing checks it here.
  ReceivedBatch receive(int fd, std::size_t count) {
    return receive_datagrams(fd, buffers.data(), capacity, out.data(), count);
  }
  const std::uint8_t* data(std::size_t i) const { return buffers.data() + i * capacity; }
  std::size_t capacity;
  std::vector<std::uint8_t> buffers;
  std::vector<ReceivedDatagram> out;
};

TEST(UdpBatchReceive, DatagramsFromSeveralSendersArriveInOneCallEachWithItsSender) {
  Socket receiver, a, b, c;
  ASSERT_TRUE(configure_quic_socket(receiver.fd(), AF_INET).empty());
  a.send_to(receiver, 100, 0xa1);
  b.send_to(receiver, 1200, 0xb2);
  c.send_to(receiver, 7, 0xc3);
  a.send_to(receiver, 1, 0xa4);
  wait_readable(receiver.fd());

  // 2048 bytes a slot holds the largest datagram sent, 1200, so none is cut short.
  Batch batch(8, 2048);
  auto got = batch.receive(receiver.fd(), 8);
  ASSERT_EQ(got.status, IoStatus::Ok);
  ASSERT_EQ(got.count, 4u);  // fewer than asked: nothing more was waiting
  struct Expected {
    const Socket* from;
    std::size_t size;
    std::uint8_t fill;
  };
  // In sending order. Socket a appears twice, with different sizes and fills, so a sender is
  // matched per datagram.
  const Expected expected[] = {{&a, 100, 0xa1}, {&b, 1200, 0xb2}, {&c, 7, 0xc3}, {&a, 1, 0xa4}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const ReceivedDatagram& d = batch.out[i];
    EXPECT_EQ(d.status, IoStatus::Ok);
    EXPECT_FALSE(d.truncated);
    // Fatal, because d.size bounds the byte loop below.
    ASSERT_EQ(d.size, expected[i].size);
    EXPECT_EQ(d.from.ss_family, AF_INET);
    EXPECT_EQ(port_of(d.from), expected[i].from->port());
    // The destination address comes from the packet-info control message.
    ASSERT_EQ(d.local.ss_family, AF_INET);
    EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in&>(d.local).sin_addr.s_addr), INADDR_LOOPBACK);
    for (std::size_t k = 0; k < d.size; ++k) ASSERT_EQ(batch.data(i)[k], expected[i].fill);
  }

  // With the queue drained, the call reports WouldBlock rather than Ok with a count of 0.
  auto empty = batch.receive(receiver.fd(), 8);
  EXPECT_EQ(empty.status, IoStatus::WouldBlock);
  EXPECT_EQ(empty.count, 0u);
}

TEST(UdpBatchReceive, AFullBatchLeavesTheRestForTheNextCall) {
  Socket receiver, sender;
  // Datagram i has size 10 + i and fill i: sizes 10 to 14.
  for (std::uint8_t i = 0; i < 5; ++i) sender.send_to(receiver, 10 + i, i);
  wait_readable(receiver.fd());
  Batch batch(3, 64);
  auto first = batch.receive(receiver.fd(), 3);
  ASSERT_EQ(first.status, IoStatus::Ok);
  ASSERT_EQ(first.count, 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(batch.out[i].size, 10 + i);
  auto second = batch.receive(receiver.fd(), 3);
  ASSERT_EQ(second.status, IoStatus::Ok);
  ASSERT_EQ(second.count, 2u);
  // The second call fills from slot 0 again: datagram 3 (size 13) is in slot 0, and datagram 4
  // (fill 4) in slot 1, at byte 64.
  EXPECT_EQ(batch.out[0].size, 13u);
  EXPECT_EQ(batch.data(1)[0], 4);
}

TEST(UdpBatchReceive, ADatagramLargerThanItsSlotIsMarkedTruncatedWithoutSpillingIntoTheNext) {
  Socket receiver, sender;
  sender.send_to(receiver, 100, 0x11);
  sender.send_to(receiver, 20, 0x22);
  wait_readable(receiver.fd());
  // The 100-byte datagram exceeds its 32-byte slot; the 20-byte one fits in the slot starting at
  // byte 32.
  Batch batch(2, 32);
  auto got = batch.receive(receiver.fd(), 2);
  ASSERT_EQ(got.status, IoStatus::Ok);
  ASSERT_EQ(got.count, 2u);
  EXPECT_TRUE(batch.out[0].truncated);
  EXPECT_FALSE(batch.out[1].truncated);
  EXPECT_EQ(batch.out[1].size, 20u);
  EXPECT_EQ(batch.data(1)[0], 0x22);
}

}  // namespace
}  // namespace platform
