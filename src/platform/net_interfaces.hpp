#pragma once
// Operating-system specific networking: the addresses of the machine's
// interfaces, UDP socket options, and datagram I/O that also reports which
// local address a datagram arrived on. Plain POSIX types, no asio.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Every address of `family` (AF_INET or AF_INET6) configured on an interface
// that is up, loopback included. IPv6 link-local addresses are left out: they
// cannot be dialled without a zone index, which an address text cannot carry.
std::vector<sockaddr_storage> interface_addresses(int family);

// The MTU of the loopback interface (65536 on Linux by default), or nullopt
// when the machine has none that is up. Traffic to a loopback address never
// leaves that interface, so this is the whole path's MTU.
std::optional<std::size_t> loopback_mtu();

// Socket options for a QUIC UDP socket: report each datagram's destination
// address, set the don't-fragment bit (path MTU discovery probes must not be
// fragmented), and ask for larger kernel buffers. Returns an error text or "".
std::string configure_quic_socket(int fd, int family);

enum class IoStatus { Ok, WouldBlock, Error };

struct ReceivedDatagram {
  IoStatus status = IoStatus::Error;
  std::size_t size = 0;
  bool truncated = false;
  sockaddr_storage from{};
  // The address the datagram was sent to; family 0 when the kernel did not say.
  sockaddr_storage local{};
  int error = 0;  // errno when status is Error
};

// One non-blocking receive.
ReceivedDatagram receive_datagram(int fd, std::uint8_t* buffer, std::size_t capacity);

// Up to `count` (at most kMaxReceiveBatch) non-blocking receives in one
// system call: the i-th datagram goes to buffers + i * capacity, its details
// to out[i]. `status` is Ok when `count` datagrams (one at least) arrived,
// WouldBlock when none was waiting, Error (with errno in `error`) when the
// socket reported an error before any datagram. Fewer than asked means
// nothing more was waiting, or an error that the next call reports.
inline constexpr std::size_t kMaxReceiveBatch = 64;
struct ReceivedBatch {
  IoStatus status = IoStatus::Error;
  std::size_t count = 0;
  int error = 0;
};
ReceivedBatch receive_datagrams(int fd, std::uint8_t* buffers, std::size_t capacity, ReceivedDatagram* out,
                                std::size_t count);

// One non-blocking send. `error` gets errno on failure.
IoStatus send_datagram(int fd, const std::uint8_t* data, std::size_t size, const sockaddr* to,
                       socklen_t to_len, int* error = nullptr);

// The local address the kernel would send from to reach `remote` (port 0), or
// nullopt when there is no route.
std::optional<sockaddr_storage> source_address_for(const sockaddr* remote, socklen_t remote_len);

socklen_t sockaddr_length(const sockaddr_storage& addr);

}  // namespace platform
