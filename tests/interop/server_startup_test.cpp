// The `server` executable's start-up: banner, and each start-up failure ending
// with "Error: ..." on standard error and status 1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the `server` binary with different options and judges how far each start got by which lines
// it printed. The first test reaches a listening server and has to kill it; the others expect it
// to end by itself. Those use all_lines(), which reads until read_line() gives nothing within 5 s,
// and then check the exit status. Where the error text matters, it is taken from standard error,
// apart from the printed lines.
std::vector<std::string> all_lines(ChildProcess& p) {
  while (p.read_line(5s)) {
  }
  return p.lines();
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ServerStartupTest, PrintsTheBannerAndOneLineForEachBoundAddress) {
  ChildProcess server({server_binary(), "--listen-addr", "0.0.0.0", "--port", "0"});
  // Only lines up to this one are sure to have been read, so the start-up lines checked below must
  // be printed before it. The port is left out of the text because the system picks it.
  ASSERT_TRUE(server.wait_for_line("[SERVER] Listening on /ip4/127.0.0.1/udp/", 10s));
  const auto& lines = server.lines();
  const std::vector<std::string> banner{
      "=== Simple Kademlia Bootstrap Node ===", "", "Configuration:", "  Listen Address: 0.0.0.0:0", ""};
  ASSERT_GE(lines.size(), banner.size() + 2);
  EXPECT_TRUE(std::equal(banner.begin(), banner.end(), lines.begin()));
  EXPECT_TRUE(lines[5].starts_with("Local peer id: 12D3KooW")) << lines[5];
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Starting server...");
  EXPECT_TRUE(has_line(lines, "✅ Bootstrap node started! Waiting for connections..."));
  EXPECT_TRUE(has_line(lines, "  --bootstrap /ip4/0.0.0.0/udp/0/quic-v1"));
  EXPECT_TRUE(has_line(lines, "Press Ctrl+C to stop the bootstrap node."));
  // 0.0.0.0 never appears as a bound address: every interface address does.
  for (const auto& l : lines) EXPECT_EQ(l.find("Listening on /ip4/0.0.0.0"), std::string::npos);
  server.kill();
}

TEST(ServerStartupTest, AListenAddressThatIsNotIp4EndsBeforeStarting) {
  ChildProcess server({server_binary(), "--listen-addr", "localhost", "--port", "0"});
  auto lines = all_lines(server);
  // A wait that times out gives an empty optional, which is not equal to 1, so a server that hangs
  // fails here too.
  EXPECT_EQ(server.wait(10s), 1);
  // The five banner lines take indexes 0 to 4, so the peer id is at 5; the size test comes first
  // to keep lines[5] in range.
  EXPECT_TRUE(lines.size() >= 6 && lines[5].starts_with("Local peer id: "));
  EXPECT_FALSE(has_line(lines, "Starting server..."));
  std::string err = server.drain_stderr();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
}

TEST(ServerStartupTest, APortInUseEndsAfterStarting) {
  // QUIC runs over UDP, so a bound datagram socket is enough to occupy the port. It stays open
  // until the server has ended.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // bind() was given port 0, so the port the system chose has to be read back. It is in network
  // byte order: without ntohs(), port 50000 would read as 20675 on a little-endian machine.
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  ChildProcess server({server_binary(), "--listen-addr", "127.0.0.1", "--port", port});
  auto lines = all_lines(server);
  EXPECT_EQ(server.wait(10s), 1);
  EXPECT_TRUE(has_line(lines, "Starting server..."));
  EXPECT_FALSE(has_line(lines, "✅ Bootstrap node started! Waiting for connections..."));
  std::string err = server.drain_stderr();
  EXPECT_TRUE(err.starts_with("Error: \"")) << err;
  close(sock);
}

TEST(ServerStartupTest, BadOptionsEndWithAUsageErrorBeforeTheBanner) {
  // 70000 is above 65535, the highest UDP port.
  ChildProcess server({server_binary(), "--port", "70000"});
  auto lines = all_lines(server);
  auto status = server.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(has_line(lines, "=== Simple Kademlia Bootstrap Node ==="));
}

}  // namespace
}  // namespace corvane::testing
