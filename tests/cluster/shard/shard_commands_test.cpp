/*
 * Sends commands to a shard node's router and checks what comes back: an immediate response, a
 * refusal with its exact text, or a deferred job for work that takes time. Tests share a fixture
 * with a node state over a temporary directory, a test clock, a reputation store and an allow
 * list. The peer that delivered a command is passed apart from the sender named inside it, which
 * is how forged senders are staged. Together the tests pin the order of the checks: allow list
 * first, then parsing and validation, then the sender, then the operation itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/protocol/command_validation.hpp"
#include "cluster/shard/shard_commands.hpp"
#include "cluster/test_support.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::shard_listener {
namespace {

using corvane::testing::TempDir;
using json = nlohmann::json;

// In seconds, the unit of the timestamps in commands and announcements. The test clock counts
// nanoseconds, so the fixture multiplies this by 1'000'000'000.
constexpr std::uint64_t kNow = 1'700'000'000;

// A new key pair is generated on each call, so two calls give two different peers. Tests that need
// the same peer twice must keep the returned value.
p2p::PeerId fresh_peer() { return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()); }

class ShardCommandsTest : public ::testing::Test {
 protected:
  // The files must be in place before the state is created, because creation is what catalogues
  // the directory: no test asks for a scan afterwards, yet LIST_FILES reports both.
  void SetUp() override {
    dir_.write_file("shard-1.gguf", "GGUF-one");
    dir_.write_file("extra.gguf", "GGUF-extra-file");
    ::testing::internal::CaptureStdout();
    auto created = ShardNodeState::create(local_, 1, 3, 30, "tiny", "c", dir_.path(), clock_);
    ::testing::internal::GetCapturedStdout();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference
    // an empty state_.
    ASSERT_TRUE(created.ok());
    state_.emplace(std::move(*created));
  }

  // A command from the peer that sent it, stamped now.
  Command command(std::string name) const {
    Command c = Command::create(std::move(name), sender_, local_.to_base58(), clock_);
    return c;
  }

  // Built anew for each call, so an allow list assigned halfway through a test applies from the
  // next command on. Changes made to the node state and the reputations stay visible between
  // calls.
  CommandContext context() { return CommandContext{*state_, reputations_, allowed_}; }

  // sender_ stands for the peer at the other end of the connection. A test can change c.from
  // without changing this argument.
  CommandOutcome route(const Command& c) { return route_command(c, sender_, context(), clock_); }

  // The immediate answer to a command the node does not defer.
  CommandResponse answer(const Command& c) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. After a deferred outcome the caller gets a default response and
    // its own checks still run.
    CommandOutcome outcome = route(c);
    EXPECT_TRUE(std::holds_alternative<CommandResponse>(outcome)) << c.command << " was deferred";
    if (auto* response = std::get_if<CommandResponse>(&outcome)) return *response;
    return {};
  }

  JsonMessage answer_message(const JsonMessage& m) {
    MessageOutcome outcome = route_message(m, sender_, context(), clock_);
    EXPECT_TRUE(std::holds_alternative<JsonMessage>(outcome));
    if (auto* message = std::get_if<JsonMessage>(&outcome)) return *message;
    return {};
  }

  // Describes a replica held by a new random peer, in the same three-shard model as the fixture's
  // node. The timestamp is replaced after creation, since create stamps the clock's time and the
  // tests need replicas of different ages.
  ShardAnnouncement holder(std::uint32_t shard, std::uint64_t timestamp) const {
    auto a = ShardAnnouncement::create(fresh_peer().to_base58(), shard, 3, 30, "/ip4/127.0.0.1/udp/1/quic-v1", "tiny",
                                       clock_);
    EXPECT_TRUE(a.ok());
    a->timestamp = timestamp;
    return *a;
  }

  // Members are built in the order of declaration, so clock_ has to stay above reputations_, which
  // is constructed from it. state_ is optional because it can be made only once SetUp has written
  // the files.
  TempDir dir_;
  TestClock clock_{static_cast<UnixNanos>(kNow) * 1'000'000'000};
  p2p::PeerId local_ = fresh_peer();
  std::string sender_ = fresh_peer().to_base58();
  std::optional<ShardNodeState> state_;
  PeerReputations reputations_{clock_};
  PeerAllowList allowed_;
};

// Every case must be answered at once with an error that has the exact text, and the reply must
// still identify the command it belongs to.
TEST_F(ShardCommandsTest, RefusalsCarryTheirReason) {
  Command no_id = command("GET_CAPABILITIES");
  no_id.request_id.clear();
  Command late = command("LIST_FILES");
  // 301 seconds before the clock's time, which validation refuses as too old.
  late.timestamp = kNow - 301;
  Command bad_load = command("LOAD_SHARD").with_param("shard_id", "one");
  Command forged = command("GET_CAPABILITIES");
  forged.from = fresh_peer().to_base58();
  // Copied after the sender was changed, so this command has two faults. The expected text names
  // the missing request id, which shows that validation runs before the sender check.
  Command forged_and_invalid = forged;
  forged_and_invalid.request_id.clear();
  // A well-formed number, so validation lets it through and the refusal comes from the node's own
  // range check. With 3 shards the ids run from 0 to 2, which makes 3 the first one outside.
  Command outside_model = command("LOAD_SHARD").with_param("shard_id", 3);
  Command piece = command("REQUEST_PIECE");
  Command coordinator_query = command("GET_CAPABILITIES");
  // The name "coordinator" may stand in for a peer id on a llama_fragment task, as a later test
  // shows. Here it is tried on a query and on a whole inference, and both are treated as a sender
  // mismatch.
  coordinator_query.from = "coordinator";
  Command coordinator_inference = command("EXECUTE_TASK").with_param("task_type", "ai_inference");
  coordinator_inference.from = "coordinator";
  Command unknown = command("DANCE");
  Command no_file = command("GET_FILE_METADATA").with_param("info_hash", "00");
  Command no_param = command("GET_FILE_METADATA");

  struct Case {
    std::string what;
    Command command;
    std::string error;
  };
  // For the stale timestamp and the bad parameter the expected text is taken from validate_command
  // itself. These cases check that the router passes the validator's text on unchanged, not how it
  // is worded.
  const std::vector<Case> cases{
      {"missing request id", no_id, "Missing required field: request_id"},
      {"stale timestamp", late, validate_command(late, clock_).error().to_string()},
      {"bad parameter", bad_load, validate_command(bad_load, clock_).error().to_string()},
      {"forged sender", forged,
       "Sender mismatch: the command names \"" + forged.from + "\" as its sender, but it came from peer " + sender_},
      {"validation comes first", forged_and_invalid, "Missing required field: request_id"},
      {"shard outside the model", outside_model,
       "Shard 3 is not part of this cluster's model (shards 0 to 2)"},
      {"pieces travel on the torrent protocol", piece,
       "REQUEST_PIECE is not answered on the JSON protocol: ask for pieces with a RequestPiece message on "
       "/llama-cluster/torrent/1.0.0"},
      {"coordinator name outside a fragment job", coordinator_query,
       "Sender mismatch: the command names \"coordinator\" as its sender, but it came from peer " + sender_},
      {"coordinator name on a whole inference", coordinator_inference,
       "Sender mismatch: the command names \"coordinator\" as its sender, but it came from peer " + sender_},
      {"unknown operation", unknown, "Unknown command: \"DANCE\""},
      {"unknown file", no_file, "File not found: info_hash \"00\""},
      {"metadata without a key", no_param, "GET_FILE_METADATA needs an info_hash or a filename parameter"},
  };
  // The two borrowed texts mean something only if the validator really refuses these commands.
  ASSERT_FALSE(validate_command(late, clock_).ok());
  ASSERT_FALSE(validate_command(bad_load, clock_).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResponse r = answer(c.command);
    EXPECT_EQ(r.status, ResponseStatus::Error);
    EXPECT_EQ(r.error, c.error);
    // An error response has no result at all, rather than an empty one.
    EXPECT_EQ(r.result, std::nullopt);
    EXPECT_EQ(r.command, c.command.command);
    EXPECT_EQ(r.request_id, c.command.request_id);
    EXPECT_EQ(r.from, local_.to_base58());
    // The reply goes to the peer that delivered the command, even when the command names somebody
    // else, as in the forged cases.
    EXPECT_EQ(r.to, sender_);
  }
}

TEST_F(ShardCommandsTest, CapabilitiesCarryTheNodesAnnouncement) {
  // Changed after the node was created, so the 2 expected below can come only from the current
  // announcement and not from a copy made at start.
  state_->announcement.capabilities.active_requests = 2;
  CommandResponse r = answer(command("GET_CAPABILITIES"));
  ASSERT_EQ(r.status, ResponseStatus::Success) << r.error.value_or("");
  ASSERT_TRUE(r.result);
  const json& announcement = r.result->at("announcement");
  const std::string text = announcement.dump();
  // Reading the JSON back with from_bytes shows that the answer holds a complete announcement
  // another node could parse. The equality below then compares it with the node's own.
  auto back = ShardAnnouncement::from_bytes(p2p::Bytes(text.begin(), text.end()));
  ASSERT_TRUE(back.ok()) << back.error_message();
  EXPECT_EQ(*back, state_->announcement);
  EXPECT_EQ(r.result->at("capabilities"), announcement.at("capabilities"));
  EXPECT_EQ(r.result->at("capabilities").at("active_requests"), 2);
}

// The replicas are 10, 0 and 400 seconds old. The first two are listed, in shard order, and the
// third is left out as stale, so shard 2 counts as missing although an announcement for it was
// added.
TEST_F(ShardCommandsTest, FindNodesListsFreshReplicasAndThePipeline) {
  ShardAnnouncement first = holder(0, kNow - 10);
  ShardAnnouncement second = holder(1, kNow);
  ShardAnnouncement stale = holder(2, kNow - 400);
  state_->discovery.add_shard(first);
  state_->discovery.add_shard(second);
  state_->discovery.add_shard(stale);
  CommandResponse r = answer(command("FIND_NODES"));
  ASSERT_EQ(r.status, ResponseStatus::Success) << r.error.value_or("");
  std::vector<std::string> listed;
  for (const json& node : r.result->at("nodes")) listed.push_back(node.at("peer_id").get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{first.peer_id, second.peer_id}));
  EXPECT_EQ(r.result->at("truncated"), false);
  EXPECT_EQ(r.result->at("pipeline").at("missing_shards"), json::array({2}));
  EXPECT_EQ(r.result->at("pipeline").at("is_complete"), false);
}

TEST_F(ShardCommandsTest, FindNodesStopsAtItsBound) {
  // Each replica has its own peer id and i % 3 spreads them over the three shards. Five more than
  // the bound are added, so the list must be cut and marked as truncated.
  for (std::size_t i = 0; i < kMaxListedNodes + 5; ++i) state_->discovery.add_shard(holder(i % 3, kNow));
  CommandResponse r = answer(command("FIND_NODES"));
  ASSERT_EQ(r.status, ResponseStatus::Success);
  EXPECT_EQ(r.result->at("nodes").size(), kMaxListedNodes);
  EXPECT_EQ(r.result->at("truncated"), true);
  // The whole answer still fits the JSON protocol's frame.
  JsonMessage message = answer_message(
      JsonMessage::create(sender_, *command("FIND_NODES").to_json(), clock_));
  // The limit applies to the encoded envelope, so the size is taken after encoding and not from
  // the response inside.
  auto encoded = JsonCodec::encode(message);
  ASSERT_TRUE(encoded.ok());
  EXPECT_LE(encoded->size(), JsonCodec::kMaxMessageBytes);
}

TEST_F(ShardCommandsTest, FilesComeFromTheCatalogue) {
  CommandResponse list = answer(command("LIST_FILES"));
  ASSERT_EQ(list.status, ResponseStatus::Success) << list.error.value_or("");
  std::map<std::string, json> files;
  // Keyed by name, so the test does not depend on the order in which the files are listed.
  for (const json& file : list.result->at("files")) files[file.at("filename").get<std::string>()] = file;
  ASSERT_EQ(files.size(), 2u);
  // The sizes are the byte counts of the texts written in SetUp: "GGUF-one" has 8 and
  // "GGUF-extra-file" has 15.
  EXPECT_EQ(files["shard-1.gguf"].at("size"), 8);
  EXPECT_EQ(files["extra.gguf"].at("size"), 15);
  const std::string hash = files["extra.gguf"].at("info_hash").get<std::string>();
  EXPECT_TRUE(state_->torrent_files.contains(hash));

  // Either key must lead to the same entry that LIST_FILES gave for the file.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"info_hash", hash}, {"filename", "extra.gguf"}}) {
    SCOPED_TRACE(key);
    CommandResponse r = answer(command("GET_FILE_METADATA").with_param(key, value));
    ASSERT_EQ(r.status, ResponseStatus::Success) << r.error.value_or("");
    EXPECT_EQ(r.result->at("file"), files["extra.gguf"]);
  }
}

TEST_F(ShardCommandsTest, MessagesCarryTheResponseFromThisNode) {
  JsonMessage received = JsonMessage::create(sender_, *command("GET_CAPABILITIES").to_json(), clock_);
  JsonMessage answered = answer_message(received);
  EXPECT_EQ(answered.from, local_.to_base58());
  auto response = CommandResponse::from_json(answered.message);
  ASSERT_TRUE(response.ok()) << answered.message;
  EXPECT_EQ(response->status, ResponseStatus::Success);

  // Covers text that is not JSON, JSON whose command field has the wrong type, and an empty
  // message. None yields a usable command, so the refusal is addressed by the delivering peer
  // instead of by a field of the request.
  for (const std::string& text : {std::string("not json"), std::string("{\"command\":1}"), std::string()}) {
    SCOPED_TRACE(text);
    JsonMessage malformed = JsonMessage::create(sender_, text, clock_);
    auto refusal = CommandResponse::from_json(answer_message(malformed).message);
    ASSERT_TRUE(refusal.ok());
    EXPECT_EQ(refusal->status, ResponseStatus::Error);
    EXPECT_EQ(refusal->error.value_or("").rfind("Malformed command: ", 0), 0u) << *refusal->error;
    EXPECT_EQ(refusal->to, sender_);
  }
}

TEST_F(ShardCommandsTest, WorkThatTakesTimeIsHandedBackChecked) {
  // Shard 2 is the last valid id of the three-shard model. The router checks the request and reads
  // the id into the deferred command, but the loading itself is left to the caller.
  Command load = command("LOAD_SHARD").with_param("shard_id", 2);
  CommandOutcome loading = route(load);
  ASSERT_TRUE(std::holds_alternative<DeferredCommand>(loading));
  EXPECT_EQ(std::get<DeferredCommand>(loading).kind, DeferredCommand::Kind::LoadShard);
  EXPECT_EQ(std::get<DeferredCommand>(loading).shard_id, 2u);
  EXPECT_EQ(std::get<DeferredCommand>(loading).sender, sender_);

  // A coordinator's fragment job names the coordinator as its sender; the
  // node keeps the peer that really sent it.
  Command fragment = command("EXECUTE_TASK").with_param("task_type", "llama_fragment");
  fragment.from = "coordinator";
  CommandOutcome running = route(fragment);
  ASSERT_TRUE(std::holds_alternative<DeferredCommand>(running));
  EXPECT_EQ(std::get<DeferredCommand>(running).kind, DeferredCommand::Kind::ExecuteTask);
  EXPECT_EQ(std::get<DeferredCommand>(running).sender, sender_);
  // The command is handed on unchanged, so its from field still says "coordinator". Whoever runs
  // the job has to answer to the separate sender field.
  EXPECT_EQ(std::get<DeferredCommand>(running).command, fragment);
}

TEST_F(ShardCommandsTest, AllowedPeersListShutsOthersOutOfEveryCommand) {
  const std::string member = fresh_peer().to_base58();
  // The text has a whole-line comment, a comment after an id and an empty line, and the parser
  // must accept them all. sender_ is not on the list.
  auto list = PeerAllowList::parse("# operators\n" + member + "  # the coordinator\n\n");
  ASSERT_TRUE(list.ok()) << list.error_message();
  allowed_ = *list;
  const std::string refused = not_allowed_text(sender_);
  EXPECT_EQ(answer(command("GET_CAPABILITIES")).error, refused);
  // Even a command that would not validate learns nothing more.
  Command invalid = command("LOAD_SHARD");
  EXPECT_EQ(answer(invalid).error, refused);
  // "{" is not valid JSON, yet the answer is the allow-list refusal and not "Malformed command",
  // so the list is consulted before the text is parsed.
  auto malformed = CommandResponse::from_json(answer_message(JsonMessage::create(sender_, "{", clock_)).message);
  ASSERT_TRUE(malformed.ok());
  EXPECT_EQ(malformed->error, refused);

  Command from_member = Command::create("GET_CAPABILITIES", member, local_.to_base58(), clock_);
  // Called directly because the route helper passes sender_ as the delivering peer, and this
  // command has to arrive from the listed member.
  CommandOutcome outcome = route_command(from_member, member, context(), clock_);
  ASSERT_TRUE(std::holds_alternative<CommandResponse>(outcome));
  EXPECT_EQ(std::get<CommandResponse>(outcome).status, ResponseStatus::Success);
}

TEST_F(ShardCommandsTest, ReputationReportsAreKeptPerPeer) {
  const std::string rated = fresh_peer().to_base58();
  // Asking about a peer without a record is not an error: the answer succeeds and says known is
  // false.
  CommandResponse unknown = answer(command("GET_REPUTATION").with_param("peer_id", rated));
  ASSERT_EQ(unknown.status, ResponseStatus::Success) << unknown.error.value_or("");
  EXPECT_EQ(unknown.result->at("known"), false);

  CommandResponse failed = answer(command("UPDATE_REPUTATION").with_param("peer_id", rated).with_param("success", false));
  ASSERT_EQ(failed.status, ResponseStatus::Success) << failed.error.value_or("");
  auto lowered = ReputationData::from_json_value(failed.result->at("reputation"));
  ASSERT_TRUE(lowered.ok()) << lowered.error_message();
  // One reported failure leaves the score at 0.95 and is counted in failed_requests.
  EXPECT_DOUBLE_EQ(lowered->score, 0.95);
  EXPECT_EQ(lowered->failed_requests, 1u);

  CommandResponse known = answer(command("GET_REPUTATION").with_param("peer_id", rated));
  EXPECT_EQ(known.result->at("known"), true);
  EXPECT_EQ(known.result->at("reputation"), failed.result->at("reputation"));
  // Without a peer_id the query returns every record, keyed by peer id.
  CommandResponse everyone = answer(command("GET_REPUTATION"));
  EXPECT_EQ(everyone.result->at("peers").size(), 1u);
  EXPECT_EQ(everyone.result->at("peers").at(rated), failed.result->at("reputation"));

  struct Case {
    std::string what;
    Command command;
    std::string error;
  };
  // Each report has one thing wrong: a missing parameter, a text that is no peer id, the sender as
  // its own subject, or a quality outside 0 to 1.
  const std::vector<Case> refusals{
      {"no peer", command("UPDATE_REPUTATION").with_param("success", true),
       "UPDATE_REPUTATION needs a peer_id parameter (a text)"},
      {"not a peer id", command("UPDATE_REPUTATION").with_param("peer_id", "bob").with_param("success", true),
       "UPDATE_REPUTATION: peer_id is not a peer id: \"bob\""},
      {"rating itself", command("UPDATE_REPUTATION").with_param("peer_id", sender_).with_param("success", true),
       "UPDATE_REPUTATION: a peer cannot rate itself"},
      {"no outcome", command("UPDATE_REPUTATION").with_param("peer_id", rated),
       "UPDATE_REPUTATION needs a success parameter (true or false)"},
      {"quality past 1",
       command("UPDATE_REPUTATION").with_param("peer_id", rated).with_param("success", true).with_param("quality", 2),
       "UPDATE_REPUTATION: quality must be a number from 0 to 1"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(c.command).error, c.error);
  }
  // Still just the record of the rated peer: the refused reports created none for the sender or
  // for "bob".
  EXPECT_EQ(reputations_.all().size(), 1u);
}

}  // namespace
}  // namespace corvane::shard_listener
