/*
 * Checks command-line parsing by passing hand-built argument lists to parse_args and looking at
 * which alternative of the returned variant comes back. An Args value carries the settings to run
 * with, while an int is an exit status: zero after help, non-zero after a usage error. Standard
 * output and standard error are captured around calls that are expected to print, so their text
 * can be searched.
 */
#include <gtest/gtest.h>

#include "cluster/node/server.hpp"

namespace corvane::server {
namespace {

// The inserted program name fills slot 0, as in a real argv, so the options start at index 1 and
// argc counts the name too.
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

  auto top = parse({"--port", "65535"});
  ASSERT_TRUE(std::holds_alternative<Args>(top));
  EXPECT_EQ(std::get<Args>(top).port, 65535);

  // Leading zeros are decimal, never octal.
  auto zeros = parse({"--port", "010"});
  ASSERT_TRUE(std::holds_alternative<Args>(zeros));
  EXPECT_EQ(std::get<Args>(zeros).port, 10);

  EXPECT_FALSE(std::get<Args>(defaults).identity.has_value()) << "no identity file unless asked for";
  auto identity = parse({"--identity", "/var/lib/node/identity.key"});
  ASSERT_TRUE(std::holds_alternative<Args>(identity));
  // An empty optional never equals a string, so this comparison also fails when no identity was
  // stored.
  EXPECT_EQ(std::get<Args>(identity).identity, "/var/lib/node/identity.key");
}

TEST(ServerArgsTest, UsageErrorsEndWithAFailureStatus) {
  for (auto args : std::vector<std::vector<const char*>>{{"--port", "65536"},
                                                         {"--port", "-1"},
                                                         {"--port", "abc"},
                                                         {"--port", ""},
                                                         {"--port", "0x10"},
                                                         {"--port", " 5"},
                                                         {"--port", "5 "},
                                                         {"--port", "1e3"},
                                                         {"--unknown"},
                                                         {"--port"},
                                                         {"--identity"}}) {
    // Label for failure messages, such as --port '65536'. The size check keeps one-element rows
    // from reading args[1].
    const std::string shown = args[0] + std::string(" '") + (args.size() > 1 ? args[1] : "") + "'";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto parsed = parse(args);
    // Both captures end before the first ASSERT, because a failing ASSERT returns from the test at
    // once and would leave the streams redirected.
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << shown;
    EXPECT_NE(std::get<int>(parsed), 0) << shown;
    // Only rows that give --port a value must name the valid range; a missing value or an unknown
    // option just has to fail.
    if (args.size() > 1 && std::string(args[0]) == "--port") {
      EXPECT_NE(err.find("is not a port number from 0 to 65535"), std::string::npos) << shown << ": " << err;
    }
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
  EXPECT_NE(help.find("--identity FILE"), std::string::npos) << help;
}

}  // namespace
}  // namespace corvane::server
