/*
 * Wraps Linux UDP socket and interface queries in plain functions that keep no state between
 * calls. A socket goes through configure_quic_socket first, because the destination address that
 * both receive functions report comes from control messages which that call switches on. The
 * receive and send functions never block: they retry when a signal interrupts them and turn an
 * empty or full queue into WouldBlock, other failures into Error with the errno. The remaining
 * functions open what they need, a list or a short-lived socket, and release it before returning.
 */
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match,
// while fec0 gives 0xc0 and does not.
bool is_ipv6_link_local(const sockaddr_in6& a) {
  return a.sin6_addr.s6_addr[0] == 0xfe && (a.sin6_addr.s6_addr[1] & 0xc0) == 0x80;
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

socklen_t sockaddr_length(const sockaddr_storage& addr) {
  switch (addr.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

std::vector<sockaddr_storage> interface_addresses(int family) {
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so the null test must come
    // before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_storage s{};
    if (family == AF_INET) {
      std::memcpy(&s, it->ifa_addr, sizeof(sockaddr_in));
    } else {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (is_ipv6_link_local(*a6)) continue;
      std::memcpy(&s, it->ifa_addr, sizeof(sockaddr_in6));
    }
    // The same address can sit on several interfaces (or appear twice); report it once.
    bool seen = false;
    for (const auto& o : out) {
      // Every entry in `out` has the same family, so the length taken from `s` fits both sides.
      // The comparison covers the raw bytes, including an IPv6 scope id.
      if (std::memcmp(&o, &s, sockaddr_length(s)) == 0) seen = true;
    }
    if (!seen) out.push_back(s);
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::size_t> loopback_mtu() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::size_t> mtu;
  // The socket carries no traffic; the MTU ioctl just needs some descriptor to act on.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (ifaddrs* it = list; it != nullptr && fd >= 0 && !mtu; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_LOOPBACK) == 0 || (it->ifa_flags & IFF_UP) == 0 || it->ifa_name == nullptr) continue;
    ifreq req{};
    // `req` starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, it->ifa_name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0) mtu = static_cast<std::size_t>(req.ifr_mtu);
  }
  if (fd >= 0) close(fd);
  freeifaddrs(list);
  return mtu;
}

// Any family other than AF_INET is treated as IPv6. The first required option that fails ends the
// call, leaving earlier options set and `fd` open for the caller.
std::string configure_quic_socket(int fd, int family) {
  int on = 1;
  if (family == AF_INET) {
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) return errno_text("IP_PKTINFO", errno);
    // With this mode the kernel also refuses a datagram larger than the path MTU it knows;
    // send_datagram then returns Error with EMSGSIZE.
    int pmtu = IP_PMTUDISC_DO;
    if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0)
      return errno_text("IP_MTU_DISCOVER", errno);
  } else {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0)
      return errno_text("IPV6_RECVPKTINFO", errno);
    int pmtu = IPV6_PMTUDISC_DO;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0)
      return errno_text("IPV6_MTU_DISCOVER", errno);
  }
  // Larger buffers absorb bursts of many connections; the kernel caps them at
  // its configured maximum, so a refusal here is not an error.
  int size = 4 * 1024 * 1024;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return {};
}

namespace {

// The destination address of a received datagram, from its control messages.
void read_local_address(msghdr& msg, sockaddr_storage& local) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out rather than read through a cast, since CMSG_DATA does not promise suitable
      // alignment.
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      a->sin_family = AF_INET;
      // ipi_addr is the destination in the packet's header. The message carries no port, so
      // sin_port is left as it was.
      a->sin_addr = info.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      a->sin6_family = AF_INET6;
      a->sin6_addr = info.ipi6_addr;
    }
  }
}

// Room for one message of each kind, headers and padding included: 40 + 32 = 72 bytes on 64-bit
// Linux.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace


ReceivedDatagram receive_datagram(int fd, std::uint8_t* buffer, std::size_t capacity) {
  ReceivedDatagram r;
  iovec iov{buffer, capacity};
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof(r.from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.error = errno;
    r.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::WouldBlock : IoStatus::Error;
    return r;
  }
  r.status = IoStatus::Ok;
  // Zero is a valid empty datagram here, not an end of stream.
  r.size = static_cast<std::size_t>(n);
  // Excess bytes are lost: 1500 bytes sent into a 1200-byte buffer give size 1200 and truncated
  // true.
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  read_local_address(msg, r.local);
  return r;
}

ReceivedBatch receive_datagrams(int fd, std::uint8_t* buffers, std::size_t capacity, ReceivedDatagram* out,
                                std::size_t count) {
  ReceivedBatch batch;
  // The clamp keeps the loops inside the fixed arrays below. `buffers` must hold count * capacity
  // bytes after it, and `out` that many entries.
  count = std::min(count, kMaxReceiveBatch);
  if (count == 0) return batch;
  mmsghdr msgs[kMaxReceiveBatch];
  iovec iovs[kMaxReceiveBatch];
  alignas(cmsghdr) unsigned char control[kMaxReceiveBatch][kControlSize];
  for (std::size_t i = 0; i < count; ++i) {
    // Only what the kernel does not fill in (a full reset costs more than
    // the receive itself when one datagram of a batch arrives).
    out[i].local.ss_family = 0;
    out[i].error = 0;
    iovs[i] = iovec{buffers + i * capacity, capacity};
    msghdr& m = msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &out[i].from;
    // The kernel overwrites the name and control lengths with what it used, so both are set again
    // for every call.
    m.msg_namelen = sizeof(out[i].from);
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = kControlSize;
    msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    batch.error = errno;
    batch.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::WouldBlock : IoStatus::Error;
    return batch;
  }
  batch.status = IoStatus::Ok;
  batch.count = static_cast<std::size_t>(n);
  // Entries from batch.count onward keep their old sender, size and status, so callers must not
  // read them.
  for (std::size_t i = 0; i < batch.count; ++i) {
    ReceivedDatagram& r = out[i];
    r.status = IoStatus::Ok;
    r.size = msgs[i].msg_len;
    r.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    read_local_address(msgs[i].msg_hdr, r.local);
  }
  return batch;
}

IoStatus send_datagram(int fd, const std::uint8_t* data, std::size_t size, const sockaddr* to, socklen_t to_len,
                       int* error) {
  ssize_t n;
  do {
    n = sendto(fd, data, size, MSG_DONTWAIT, to, to_len);
  } while (n < 0 && errno == EINTR);
  // A datagram is sent whole or not at all, so there is no partial count to handle.
  if (n >= 0) return IoStatus::Ok;
  if (error) *error = errno;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::WouldBlock : IoStatus::Error;
}

std::optional<sockaddr_storage> source_address_for(const sockaddr* remote, socklen_t remote_len) {
  int fd = socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<sockaddr_storage> out;
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route and bind a source
  // address, which getsockname then reads.
  if (connect(fd, remote, remote_len) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      // The port the kernel picked belongs to this temporary socket and means nothing once it is
      // closed.
      if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
      if (local.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
      out = local;
    }
  }
  close(fd);
  return out;
}

}  // namespace platform
