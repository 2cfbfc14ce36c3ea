/*
 * Pins down how the four role programs (shard listener, listener, dialer, monitor) turn
 * command-line text into an Args struct, together with the number parsers and the default
 * bootstrap list they build on. The parse_* helpers run a role's parse_args against string streams
 * and return a Parsed, holding either the Args or an integer exit status, plus the captured text.
 * A test has to check ok() before it reads args() or status(), because reading the wrong
 * alternative throws. The shard listener also consults environment variables; the tests feed it a
 * map instead, except the last one, which goes through the argc/argv form and the real
 * environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/roles/dialer.hpp"
#include "cluster/roles/listener.hpp"
#include "cluster/roles/monitor.hpp"
#include "cluster/node/role_command_line.hpp"
#include "cluster/shard/shard_listener.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Outcome of one parse. The int alternative covers both help (status 0) and usage errors
// (non-zero), so ok() being false does not by itself mean that the input was bad.
template <class Args>
struct Parsed {
  std::variant<Args, int> result;
  std::string out;
  std::string err;

  // Throws std::bad_variant_access when the parse ended in a status, hence the ASSERT on ok()
  // before each use. The reference points into this object, so the Parsed has to be kept in a
  // variable for as long as the reference is used.
  const Args& args() const { return std::get<Args>(result); }
  bool ok() const { return std::holds_alternative<Args>(result); }
  int status() const { return std::get<int>(result); }
};

// The returned closure owns the map, so the lookup stays valid after the caller's Env is gone. A
// name that is absent gives nullopt, while a name mapped to "" gives an empty string; the tests
// for empty variables depend on that difference.
EnvironmentLookup fake_env(Env values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // A std::map with the default comparison cannot be searched by string_view, so the name is
    // copied into a std::string first.
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// With no Env given, the parser sees an empty environment, so LLAMA_* variables set on the machine
// that runs the tests cannot change a result.
Parsed<shard_listener::Args> parse_shard(const Strings& args, Env env = {}) {
  std::ostringstream out, err;
  auto result = shard_listener::parse_args(args, fake_env(std::move(env)), out, err);
  // The text is copied out here because both streams end with this function. The order of the
  // braces must follow the member order of Parsed: result, out, err.
  return {std::move(result), out.str(), err.str()};
}

// Args appears only in the return type and cannot be deduced, so callers name it explicitly and
// let Parse be deduced from the lambda they pass.
template <class Args, class Parse>
Parsed<Args> parse_with(Parse parse, const Strings& args) {
  std::ostringstream out, err;
  auto result = parse(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

Parsed<listener::Args> parse_listener(const Strings& args) {
  return parse_with<listener::Args>(
      [](const Strings& a, std::ostream& o, std::ostream& e) { return listener::parse_args(a, o, e); }, args);
}
Parsed<dialer::Args> parse_dialer(const Strings& args) {
  return parse_with<dialer::Args>(
      [](const Strings& a, std::ostream& o, std::ostream& e) { return dialer::parse_args(a, o, e); }, args);
}
// monitor::parse_args is overloaded (the last test calls it with argc and argv), so its bare name
// could not be deduced as Parse. The lambda selects the form that takes streams.
Parsed<monitor::Args> parse_monitor(const Strings& args) {
  return parse_with<monitor::Args>(
      [](const Strings& a, std::ostream& o, std::ostream& e) { return monitor::parse_args(a, o, e); }, args);
}

// Used for failure messages. Every argument is followed by a space, so an empty one still shows:
// {"--port", ""} becomes "--port" and two spaces.
std::string joined(const Strings& args) {
  std::string text;
  for (const std::string& a : args) text += a + " ";
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- the shared pieces ----

TEST(BootstrapDefaultsTest, DefaultListIsLocalThenPublicQuicAddress) {
  const std::string list = default_bootstrap_list();
  const std::size_t comma = list.find(',');
  // Has to stop the test: with no comma found, comma + 1 would wrap round to 0 and the checks
  // below would run on the whole list.
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(list.find(',', comma + 1), std::string::npos) << "exactly two addresses";
  EXPECT_EQ(list.substr(0, comma), "/ip4/127.0.0.1/udp/51820/quic-v1");
  const std::string second = list.substr(comma + 1);
  // The expected text is built from public_bootstrap_ip(), so a change of that host needs no edit
  // here, while the port and the QUIC suffix stay fixed.
  EXPECT_EQ(second, "/ip4/" + std::string(public_bootstrap_ip()) + "/udp/51820/quic-v1");
  EXPECT_TRUE(p2p::Multiaddr::parse(list.substr(0, comma)));
  // The comparison above would also pass with a malformed public IP, since both sides would
  // contain it. Parsing the address catches that.
  EXPECT_TRUE(p2p::Multiaddr::parse(second)) << second;
}

// The parsers accept a whole text or nothing: trailing characters, blanks and out-of-range values
// give nullopt, not a clamped or partly read number.
TEST(DecimalNumbersTest, OnlyPlainDecimalTextWithinRange) {
  EXPECT_EQ(parse_decimal_u16("0"), 0);
  EXPECT_EQ(parse_decimal_u16("+65535"), 65535);
  EXPECT_EQ(parse_decimal_u16("010"), 10) << "leading zeros are decimal, not octal";
  // 65536 is one past the 16-bit maximum. "-0" is refused although its value would fit, and "+" is
  // refused because no digit follows the sign.
  for (const char* bad : {"65536", "-1", "0x10", " 1", "1 ", "", "+", "1e3", "-0"}) {
    EXPECT_EQ(parse_decimal_u16(bad), std::nullopt) << bad;
  }
  // The lowest value is worth its own check: its magnitude, 9223372036854775808, does not fit in a
  // positive int64, so reading the digits first and negating afterwards would fail on it.
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "--1", "+-1", "1.0"}) {
    EXPECT_EQ(parse_decimal_i64(bad), std::nullopt) << bad;
  }
  // Exact comparison is intended: the text and the literal should both round to the same nearest
  // double.
  EXPECT_EQ(parse_decimal_f64("0.7"), 0.7);
  EXPECT_EQ(parse_decimal_f64("-1"), -1.0);
  EXPECT_EQ(parse_decimal_f64("+.5"), 0.5);
  EXPECT_EQ(parse_decimal_f64("1e-3"), 1e-3);
  // "1e999" exceeds the range of a double and must give nullopt instead of infinity. "1,5" must
  // not be read as 1 with the rest dropped.
  for (const char* bad : {"inf", "nan", "-inf", "1e999", "0x1p3", "abc", "", "1,5", "+-1", " 1"}) {
    EXPECT_EQ(parse_decimal_f64(bad), std::nullopt) << bad;
  }
}

// ---- shard listener ----

TEST(ShardListenerArgsTest, NoOptionsGiveTheDefaults) {
  auto parsed = parse_shard({});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const auto& a = parsed.args();
  EXPECT_EQ(a.bootstrap, default_bootstrap_list());
  EXPECT_EQ(a.cluster, "llama-cluster");
  // Stays empty instead of becoming 0, because 0 is a valid shard ID and must remain
  // distinguishable from "not given".
  EXPECT_EQ(a.shard_id, std::nullopt);
  EXPECT_EQ(a.total_shards, 4u);
  EXPECT_EQ(a.total_layers, 32u);
  EXPECT_EQ(a.model_name, "llama-8b");
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.refresh_interval, 60);
  EXPECT_EQ(a.shards_dir, "models_cache/shards");
  EXPECT_TRUE(a.enable_torrent);
  EXPECT_EQ(a.identity, std::nullopt);
  // A successful parse prints nothing to either stream.
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
}

TEST(ShardListenerArgsTest, EveryOptionIsTaken) {
  // Apart from --enable-torrent, which is already on by default, each value here differs from its
  // default, so an option that was ignored would show up in the comparison. 4294967295 is the
  // 32-bit maximum, and --port=65535 covers the form with an equals sign beside the two-argument
  // form.
  auto parsed = parse_shard({"--bootstrap", "/ip4/10.0.0.1/udp/1/quic-v1,/ip4/10.0.0.2/udp/2/quic-v1",
                             "--cluster", "c2", "--shard-id", "3", "--total-shards", "4294967295",
                             "--total-layers", "0", "--model-name", "mistral", "--port=65535",
                             "--refresh-interval", "9223372036854775807", "--shards-dir", "/tmp/s",
                             "--enable-torrent", "--identity", "/tmp/k"});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  shard_listener::Args expected;
  expected.bootstrap = "/ip4/10.0.0.1/udp/1/quic-v1,/ip4/10.0.0.2/udp/2/quic-v1";
  expected.cluster = "c2";
  expected.shard_id = 3;
  expected.total_shards = 4294967295u;
  expected.total_layers = 0;
  expected.model_name = "mistral";
  expected.port = 65535;
  expected.refresh_interval = INT64_MAX;
  expected.shards_dir = "/tmp/s";
  expected.enable_torrent = true;
  expected.identity = "/tmp/k";
  EXPECT_EQ(parsed.args(), expected);
}

TEST(ShardListenerArgsTest, EnvironmentFillsOptionsTheCommandLineLeavesOut) {
  // "+80" shows that a variable's text may carry a plus sign, just as the number parsers allow.
  const Env env{{"LLAMA_SHARD_ID", "2"},         {"LLAMA_TOTAL_SHARDS", "8"},
                {"LLAMA_TOTAL_LAYERS", "+80"},   {"LLAMA_MODEL_NAME", "llama-70b"},
                {"LLAMA_SHARDS_DIR", "/data/s"}};
  auto from_env = parse_shard({}, env);
  ASSERT_TRUE(from_env.ok()) << from_env.err;
  EXPECT_EQ(from_env.args().shard_id, 2u);
  EXPECT_EQ(from_env.args().total_shards, 8u);
  EXPECT_EQ(from_env.args().total_layers, 80u);
  EXPECT_EQ(from_env.args().model_name, "llama-70b");
  EXPECT_EQ(from_env.args().shards_dir, "/data/s");

  // Precedence is settled for each option separately: the shard ID and model name come from the
  // command line, while total_shards still takes the 8 from the environment.
  auto both = parse_shard({"--shard-id", "1", "--model-name", "small"}, env);
  ASSERT_TRUE(both.ok()) << both.err;
  EXPECT_EQ(both.args().shard_id, 1u) << "the command line wins";
  EXPECT_EQ(both.args().model_name, "small");
  EXPECT_EQ(both.args().total_shards, 8u);

  // Options without a variable ignore look-alike variables.
  auto unrelated = parse_shard({}, {{"LLAMA_PORT", "5"}, {"LLAMA_CLUSTER", "x"}});
  ASSERT_TRUE(unrelated.ok()) << unrelated.err;
  // This also ties the struct to the parser: a default-constructed Args must equal the result of
  // parsing no options, so a default changed in one place has to be changed in the other.
  EXPECT_EQ(unrelated.args(), shard_listener::Args{});

  // A variable set to an empty text is a value, not an unset variable.
  auto empty_name = parse_shard({}, {{"LLAMA_MODEL_NAME", ""}});
  ASSERT_TRUE(empty_name.ok()) << empty_name.err;
  EXPECT_EQ(empty_name.args().model_name, "");
}

// A bad variable ends the parse just as a bad option does, and the message has to name the
// variable so that the user knows where the value came from. Empty text is an error for the
// numeric variables, since it is not a number, though it is accepted as a model name.
TEST(ShardListenerArgsTest, EnvironmentValuesPassTheSameChecks) {
  struct Case {
    Env env;
    std::string variable;
  };
  // 4294967296 is one past the 32-bit maximum. The last two rows are not valid UTF-8: the byte
  // 0xff never occurs in it, and 0xc3 opens a two-byte sequence whose second byte is absent.
  const std::vector<Case> cases{
      {{{"LLAMA_SHARD_ID", "-1"}}, "LLAMA_SHARD_ID"},
      {{{"LLAMA_SHARD_ID", ""}}, "LLAMA_SHARD_ID"},
      {{{"LLAMA_TOTAL_SHARDS", ""}}, "LLAMA_TOTAL_SHARDS"},
      {{{"LLAMA_SHARD_ID", "4294967296"}}, "LLAMA_SHARD_ID"},
      {{{"LLAMA_TOTAL_SHARDS", "four"}}, "LLAMA_TOTAL_SHARDS"},
      {{{"LLAMA_TOTAL_LAYERS", "0x20"}}, "LLAMA_TOTAL_LAYERS"},
      {{{"LLAMA_MODEL_NAME", "bad\xff"}}, "LLAMA_MODEL_NAME"},
      {{{"LLAMA_SHARDS_DIR", "\xc3"}}, "LLAMA_SHARDS_DIR"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_shard({}, c.env);
    ASSERT_FALSE(parsed.ok()) << c.variable;
    EXPECT_NE(parsed.status(), 0);
    EXPECT_TRUE(contains(parsed.err, c.variable)) << parsed.err;
  }
  // A bad variable is not looked at when the command line gives the option.
  auto overridden = parse_shard({"--total-shards", "2"}, {{"LLAMA_TOTAL_SHARDS", "four"}});
  ASSERT_TRUE(overridden.ok()) << overridden.err;
  EXPECT_EQ(overridden.args().total_shards, 2u);
}

TEST(ShardListenerArgsTest, UsageErrors) {
  // Several rows have a less obvious cause. The flag takes no value, so in "--enable-torrent
  // false" the second word is left over as a positional argument. The lowest 64-bit refresh
  // interval is a readable number but falls below the minimum of 1, whereas 9223372036854775808
  // cannot be read at all. Giving --port twice is an error; the last one does not win.
  const std::vector<Strings> cases{
      {"--port", "70000"},          {"--port", "-1"},
      {"--total-shards", "-1"},     {"--total-shards", "4294967296"},
      {"--shard-id", "1.5"},        {"--total-layers", "0x20"},
      {"--refresh-interval", "9223372036854775808"},
      {"--refresh-interval", "1s"}, {"--refresh-interval", "0"},
      {"--refresh-interval", "-1"}, {"--refresh-interval", "-9223372036854775808"},
      {"--identity"},               {"--enable-torrent", "false"},
      {"--enable-torrent=false"},   {"--enable-torrent=true"},
      {"--enable-torrent="},        {"--shard-id"},
      {"--unknown", "1"},           {"positional"},
      {"--port", "1", "--port", "2"},
  };
  for (const Strings& args : cases) {
    auto parsed = parse_shard(args);
    ASSERT_FALSE(parsed.ok()) << joined(args);
    EXPECT_NE(parsed.status(), 0) << joined(args);
    EXPECT_FALSE(parsed.err.empty()) << joined(args);
    // Errors go to the error stream and leave the output stream empty; help does its printing on
    // the output stream.
    EXPECT_EQ(parsed.out, "") << joined(args);
  }
  // The loop above only asks for some error text. These cases check that the message helps: it
  // names the option and, for a bad value, repeats what was typed.
  auto flag_value = parse_shard({"--enable-torrent=true"});
  EXPECT_TRUE(contains(flag_value.err, "--enable-torrent: the flag takes no value")) << flag_value.err;
  auto zero_refresh = parse_shard({"--refresh-interval", "0"});
  EXPECT_TRUE(contains(zero_refresh.err, "--refresh-interval")) << zero_refresh.err;
  EXPECT_TRUE(contains(zero_refresh.err, "at least 1 second, got 0")) << zero_refresh.err;
  auto bad_port = parse_shard({"--port", "70000"});
  EXPECT_TRUE(contains(bad_port.err, "70000")) << bad_port.err;
  EXPECT_TRUE(contains(bad_port.err, "--port")) << bad_port.err;
}

TEST(ShardListenerArgsTest, ShortAndLongHelp) {
  auto short_help = parse_shard({"-h"});
  ASSERT_FALSE(short_help.ok());
  // Help ends the parse without any Args, but as a success, so the status is 0.
  EXPECT_EQ(short_help.status(), 0);
  const std::string& s = short_help.out;
  EXPECT_TRUE(contains(s, "Kademlia Shard Listener - Announces model shards for distributed Llama inference"));
  EXPECT_TRUE(contains(s, "--bootstrap BOOTSTRAP")) << s;
  EXPECT_TRUE(contains(s, "Bootstrap node address (Multiaddr format)"));
  // The short form leaves out the longer bootstrap explanation, which --help must print, as
  // checked at the end of this test.
  EXPECT_FALSE(contains(s, "comma-separated list"));
  EXPECT_TRUE(contains(s, "--shard-id SHARD_ID")) << s;
  EXPECT_TRUE(contains(s, "Shard ID for this node (0, 1, 2, ...) [env: LLAMA_SHARD_ID]")) << s;
  EXPECT_TRUE(contains(s, "Total number of shards in cluster [env: LLAMA_TOTAL_SHARDS] [default: 4]")) << s;
  EXPECT_TRUE(contains(s, "Enable torrent server to seed all GGUF files")) << s;
  EXPECT_FALSE(contains(s, "--enable-torrent=")) << "the flag takes no value";
  // Options appear in declaration order.
  const std::vector<std::string> order{"--bootstrap", "--cluster", "--shard-id", "--total-shards",
                                       "--total-layers", "--model-name", "--port", "--refresh-interval",
                                       "--shards-dir", "--enable-torrent", "--identity"};
  // Each option has to start strictly after the one before it. Starting from 0 also requires some
  // text ahead of the first option.
  std::size_t last = 0;
  for (const std::string& option : order) {
    // find returns the first match, so a description that mentions a later option followed by a
    // space would upset the order check.
    const std::size_t at = s.find(option + " ");
    ASSERT_NE(at, std::string::npos) << option << "\n" << s;
    EXPECT_GT(at, last) << option;
    last = at;
  }

  auto long_help = parse_shard({"--help"});
  ASSERT_FALSE(long_help.ok());
  EXPECT_EQ(long_help.status(), 0);
  // The line break directly after the summary shows that the long form sets the extra explanation
  // apart from it.
  EXPECT_TRUE(contains(long_help.out, "Bootstrap node address (Multiaddr format)\n"));
  EXPECT_TRUE(contains(long_help.out, "You can pass multiple bootstrap addrs as a comma-separated list."))
      << long_help.out;
}

// ---- listener and dialer ----

TEST(ListenerArgsTest, DefaultsOptionsAndErrors) {
  auto defaults = parse_listener({});
  ASSERT_TRUE(defaults.ok()) << defaults.err;
  EXPECT_EQ(defaults.args().bootstrap, default_bootstrap_list());
  EXPECT_EQ(defaults.args().namespace_, "simple-chat");

  auto one = parse_listener({"--bootstrap", "/ip4/127.0.0.1/udp/4001/quic-v1", "--namespace", "ns"});
  ASSERT_TRUE(one.ok()) << one.err;
  EXPECT_EQ(one.args().bootstrap, "/ip4/127.0.0.1/udp/4001/quic-v1") << "replaces the whole default list";
  EXPECT_EQ(one.args().namespace_, "ns");

  // The list is kept as one string, comma included; parsing the arguments does not split it into
  // addresses.
  auto two = parse_listener({"--bootstrap=/ip4/127.0.0.1/udp/1/quic-v1,/ip4/127.0.0.1/udp/2/quic-v1"});
  ASSERT_TRUE(two.ok()) << two.err;
  EXPECT_EQ(two.args().bootstrap, "/ip4/127.0.0.1/udp/1/quic-v1,/ip4/127.0.0.1/udp/2/quic-v1");

  // Covers an option without its value, an option that belongs to the dialer only, and a
  // positional argument.
  for (const Strings& args : std::vector<Strings>{{"--namespace"}, {"--prompt", "x"}, {"extra"}}) {
    auto parsed = parse_listener(args);
    ASSERT_FALSE(parsed.ok()) << joined(args);
    EXPECT_NE(parsed.status(), 0);
  }

  auto help = parse_listener({"--help"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.status(), 0);
  EXPECT_TRUE(contains(help.out, "Simple Kademlia Listener - Joins DHT and waits for connections"));
  EXPECT_TRUE(contains(help.out, "You can pass multiple bootstrap addrs as a comma-separated list."));
  EXPECT_TRUE(contains(help.out, "Namespace for peer discovery [default: simple-chat]")) << help.out;
}

TEST(ListenerArgsTest, IdentityFileIsOptionalAndListedLast) {
  auto defaults = parse_listener({});
  ASSERT_TRUE(defaults.ok()) << defaults.err;
  EXPECT_EQ(defaults.args().identity, std::nullopt);

  auto given = parse_listener({"--identity", "keys/listener.key", "--namespace", "ns"});
  ASSERT_TRUE(given.ok()) << given.err;
  EXPECT_EQ(given.args().identity, "keys/listener.key");
  EXPECT_EQ(given.args().namespace_, "ns");

  auto missing = parse_listener({"--identity"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status(), 0);

  auto help = parse_listener({"--help"});
  // Only identity needs a check against npos. npos is the largest size_t, so a missing --bootstrap
  // fails the first comparison, and a missing --namespace passes the first but fails the second.
  std::size_t bootstrap = help.out.find("--bootstrap"), ns = help.out.find("--namespace"),
              identity = help.out.find("--identity");
  ASSERT_NE(identity, std::string::npos) << help.out;
  EXPECT_LT(bootstrap, ns) << help.out;
  EXPECT_LT(ns, identity) << help.out;
}

TEST(DialerArgsTest, NoOptionsGiveTheDefaults) {
  auto parsed = parse_dialer({});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const auto& a = parsed.args();
  EXPECT_EQ(a.bootstrap, default_bootstrap_list());
  EXPECT_EQ(a.namespace_, "simple-chat");
  // Options without a default stay nullopt, so code that reads the Args can tell "not given" from
  // a given zero or empty text.
  EXPECT_EQ(a.prompt, std::nullopt);
  EXPECT_EQ(a.to_peer, std::nullopt);
  EXPECT_EQ(a.model_name, "llama-8b");
  EXPECT_EQ(a.model_path, "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf");
  EXPECT_EQ(a.max_tokens, std::nullopt);
  EXPECT_EQ(a.temperature, std::nullopt);
  EXPECT_EQ(a.prompt_timeout_seconds, 60u);
  EXPECT_EQ(a.target_addr, std::nullopt);
  EXPECT_EQ(a.cluster, "llama-cluster");
  EXPECT_EQ(a.fragments, 1u);
}

TEST(DialerArgsTest, EveryOptionIsTaken) {
  // Takes --max-tokens to the unsigned 64-bit maximum. A prompt timeout of 0 is accepted, unlike
  // the shard listener's refresh interval, which must be at least 1.
  auto parsed = parse_dialer({"--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--namespace", "n",
                              "--prompt", "Hello, world", "--to-peer", "12D3KooWabc", "--model-name", "m",
                              "--model-path", "models_cache/x.gguf", "--max-tokens", "18446744073709551615",
                              "--temperature", "0.7", "--prompt-timeout-seconds", "0", "--target-addr",
                              "/ip4/127.0.0.1/udp/40001/quic-v1", "--cluster", "c2", "--fragments", "3"});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  dialer::Args expected;
  expected.cluster = "c2";
  expected.fragments = 3;
  expected.bootstrap = "/ip4/127.0.0.1/udp/9/quic-v1";
  expected.namespace_ = "n";
  expected.prompt = "Hello, world";
  expected.to_peer = "12D3KooWabc";
  expected.model_name = "m";
  expected.model_path = "models_cache/x.gguf";
  expected.max_tokens = UINT64_MAX;
  expected.temperature = 0.7;
  expected.prompt_timeout_seconds = 0;
  expected.target_addr = "/ip4/127.0.0.1/udp/40001/quic-v1";
  EXPECT_EQ(parsed.args(), expected);
}

TEST(DialerArgsTest, UsageErrors) {
  // 18446744073709551616 and 4294967296 are one past the 64-bit and 32-bit maxima. "nan" and "inf"
  // are refused because a temperature must be a finite decimal number, and --port is not a dialer
  // option.
  const std::vector<Strings> cases{
      {"--max-tokens", "-1"},
      {"--max-tokens", "18446744073709551616"},
      {"--prompt-timeout-seconds", "soon"},
      {"--prompt-timeout-seconds", "1.5"},
      {"--temperature", "warm"},
      {"--temperature", "nan"},
      {"--temperature", "inf"},
      {"--prompt"},
      {"--port", "1"},
      {"--fragments", "-1"},
      {"--fragments", "4294967296"},
      {"--cluster"},
  };
  for (const Strings& args : cases) {
    auto parsed = parse_dialer(args);
    ASSERT_FALSE(parsed.ok()) << joined(args);
    EXPECT_NE(parsed.status(), 0) << joined(args);
    EXPECT_FALSE(parsed.err.empty()) << joined(args);
  }
}

TEST(DialerArgsTest, HelpListsOptionsInOrder) {
  auto help = parse_dialer({"-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.status(), 0);
  EXPECT_TRUE(contains(help.out, "Simple Kademlia Dialer - Discovers peers via DHT and connects"));
  EXPECT_TRUE(contains(help.out, "Timeout in seconds for prompt response [default: 60]")) << help.out;
  // The literals join into one string, so the example must follow the description on the same
  // line, separated by a single space.
  EXPECT_TRUE(contains(help.out,
                       "Directly dial this peer address (Multiaddr) before sending the prompt Example: "
                       "/ip4/127.0.0.1/udp/40001/quic-v1"));
  std::size_t last = 0;
  // The trailing space keeps "--prompt " from matching inside "--prompt-timeout-seconds".
  for (const char* option : {"--bootstrap ", "--namespace ", "--prompt ", "--to-peer ", "--model-name ",
                             "--model-path ", "--max-tokens ", "--temperature ", "--prompt-timeout-seconds ",
                             "--target-addr ", "--cluster ", "--fragments "}) {
    const std::size_t at = help.out.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    EXPECT_GT(at, last) << option;
    last = at;
  }
}

// ---- monitor ----

TEST(MonitorArgsTest, DefaultsOptionsAndErrors) {
  auto defaults = parse_monitor({});
  ASSERT_TRUE(defaults.ok()) << defaults.err;
  // The defaults are spelled out field by field instead of taken from monitor::Args{}, so a
  // changed default in the struct fails here.
  monitor::Args expected_defaults;
  expected_defaults.listen_addr = "0.0.0.0";
  expected_defaults.port = 51820;
  expected_defaults.web_port = 8080;
  expected_defaults.bootstrap = default_bootstrap_list();
  expected_defaults.cluster = "llama-cluster";
  expected_defaults.web_addr = "127.0.0.1";
  expected_defaults.identity = std::nullopt;
  EXPECT_EQ(defaults.args(), expected_defaults);

  auto given = parse_monitor({"--listen-addr", "127.0.0.1", "--port", "0", "--web-port", "65535", "--bootstrap",
                              "/ip4/127.0.0.1/udp/9/quic-v1", "--cluster", "c2", "--web-addr", "0.0.0.0",
                              "--identity", "monitor.key"});
  ASSERT_TRUE(given.ok()) << given.err;
  // Starts as a copy of the defaults, then all seven fields set above are overwritten, with values
  // that differ from the defaults.
  monitor::Args expected = expected_defaults;
  expected.listen_addr = "127.0.0.1";
  expected.port = 0;
  expected.web_port = 65535;
  expected.bootstrap = "/ip4/127.0.0.1/udp/9/quic-v1";
  expected.cluster = "c2";
  expected.web_addr = "0.0.0.0";
  expected.identity = "monitor.key";
  EXPECT_EQ(given.args(), expected);

  // An empty port is an error and does not fall back to the default 51820. --namespace belongs to
  // the listener and the dialer, so the monitor refuses it.
  for (const Strings& args : std::vector<Strings>{{"--port", "65536"}, {"--web-port", "-1"},
                                                  {"--web-port", "http"}, {"--port", ""}, {"--bootstrap"},
                                                  {"--namespace", "x"}}) {
    auto parsed = parse_monitor(args);
    ASSERT_FALSE(parsed.ok()) << joined(args);
    EXPECT_NE(parsed.status(), 0) << joined(args);
  }

  auto help = parse_monitor({"-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.status(), 0);
  EXPECT_TRUE(contains(help.out, "Network Monitor - Web-based monitoring for Kademlia P2P network"));
  EXPECT_TRUE(contains(help.out, "Web server port (default: 8080)"));
}

TEST(RoleArgsTest, ProcessArgumentsSkipTheProgramName) {
  const char* argv[] = {"monitor", "--web-port", "9000"};
  // The count of 3 includes the program name. Only the two entries after it are options.
  auto parsed = monitor::parse_args(3, argv);
  ASSERT_TRUE(std::holds_alternative<monitor::Args>(parsed));
  EXPECT_EQ(std::get<monitor::Args>(parsed).web_port, 9000);

  // The process form reads the real environment.
  testing::ScopedEnv env{{"LLAMA_TOTAL_LAYERS", "48"}, {"LLAMA_SHARD_ID", std::nullopt}};
  const char* shard_argv[] = {"shard_listener"};
  // A count of 1 leaves no options, so the 48 can come only from the variable; the default would
  // be 32.
  auto shard = shard_listener::parse_args(1, shard_argv);
  ASSERT_TRUE(std::holds_alternative<shard_listener::Args>(shard));
  EXPECT_EQ(std::get<shard_listener::Args>(shard).total_layers, 48u);
}

}  // namespace
}  // namespace corvane
