#pragma once
// Socket options of TCP listeners. Plain POSIX, no asio.

#include <string>

namespace platform {

// A listening socket may rebind its port while old connections linger in
// TIME_WAIT (SO_REUSEADDR), but never shares the port with another socket
// (no SO_REUSEPORT). IPv6 sockets take IPv6 only, so that an ip4 and an ip6
// listener can hold the same port. Returns an error text or "".
std::string configure_tcp_listener(int fd, int family);

}  // namespace platform
