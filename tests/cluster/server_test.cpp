/*
 * Checks how the bootstrap node reads its command line. parse_args gives either the options or an
 * exit status, and the tests look at which of the two came back: options for valid input, a status
 * other than zero for usage errors and zero for the help text.
 */
#include <gtest/gtest.h>

#include "cluster/server.hpp"

namespace corvane::server {
namespace {

// Puts a program name in front, since argument parsing starts after the first entry.
std::variant<Args, int> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "server");
  return parse_args(static_cast<int>(args.size()), args.data());
}

TEST(ServerArgsTest, DefaultsAndOptions) {
  auto defaults = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(defaults));
  EXPECT_EQ(std::get<Args>(defaults).listen_addr, "0.0.0.0");
  EXPECT_EQ(std::get<Args>(defaults).port, 51820);

  auto given = parse({"--listen-addr", "127.0.0.1", "--port", "0"});
  ASSERT_TRUE(std::holds_alternative<Args>(given));
  EXPECT_EQ(std::get<Args>(given).listen_addr, "127.0.0.1");
  EXPECT_EQ(std::get<Args>(given).port, 0);

  // The highest port that fits in 16 bits; the usage test tries 65536, one more.
  auto top = parse({"--port", "65535"});
  ASSERT_TRUE(std::holds_alternative<Args>(top));
  EXPECT_EQ(std::get<Args>(top).port, 65535);
}

TEST(ServerArgsTest, UsageErrorsEndWithAFailureStatus) {
  for (auto args : std::vector<std::vector<const char*>>{
           {"--port", "65536"}, {"--port", "-1"}, {"--port", "abc"}, {"--unknown"}, {"--port"}}) {
    // Keeps the usage text out of the test log. Both captures are taken back before the assertion,
    // so a failure cannot leave one open for the next round.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto parsed = parse(args);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args[0];
    EXPECT_NE(std::get<int>(parsed), 0) << args[0];
  }
}

TEST(ServerArgsTest, HelpShowsTheOptionsAndEndsWithSuccess) {
  testing::internal::CaptureStdout();
  auto parsed = parse({"--help"});
  std::string help = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 0);
  EXPECT_NE(help.find("Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network"), std::string::npos);
  EXPECT_NE(help.find("--listen-addr LISTEN_ADDR"), std::string::npos) << help;
  EXPECT_NE(help.find("Listen address (default: 0.0.0.0)"), std::string::npos);
  EXPECT_NE(help.find("--port PORT"), std::string::npos);
  EXPECT_NE(help.find("Listen port (default: 51820)"), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
