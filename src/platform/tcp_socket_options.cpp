/*
 * Sets the options of a listening socket, stopping at the first failure and returning that
 * option's name with the errno text.
 */
#include "platform/tcp_socket_options.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string configure_tcp_listener(int fd, int family) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    return std::string("SO_REUSEADDR: ") + std::strerror(errno);
  // Has to be set before bind.
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
    return std::string("IPV6_V6ONLY: ") + std::strerror(errno);
  return "";
}

}  // namespace platform
