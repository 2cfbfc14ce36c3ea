/*
 * Checks that a peer list text, given directly or loaded from a file, becomes a set of allowed
 * peer ids, and that texts naming no peer or holding a bad line are refused. Peers are generated
 * afresh, so a new one can serve as the stranger who must not be allowed.
 */
#include <gtest/gtest.h>

#include "cluster/node/peer_allow_list.hpp"
#include "cluster/test_support.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane {
namespace {

std::string fresh_peer() {
  return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()).to_base58();
}

TEST(PeerAllowList, ListsPeersAroundCommentsAndBlanks) {
  const std::string alice = fresh_peer();
  const std::string bob = fresh_peer();
  // Mixes a CRLF ending, indentation, a tab before a trailing comment, an empty line and a last
  // line without newline; two peers must come out.
  auto list = PeerAllowList::parse("# who may use this node\r\n  " + alice + "\t# alice\n\n" + bob);
  ASSERT_TRUE(list.ok()) << list.error_message();
  EXPECT_TRUE(list->restricts());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->allows(alice));
  EXPECT_TRUE(list->allows(bob));
  EXPECT_FALSE(list->allows(fresh_peer()));
  EXPECT_FALSE(list->allows(""));

  // A list that was never parsed restricts nobody. A parsed text without peers is an error
  // instead, so an empty file cannot open the node to everyone.
  PeerAllowList open;
  EXPECT_FALSE(open.restricts());
  EXPECT_TRUE(open.allows(alice));
}

TEST(PeerAllowList, RefusesFilesThatWouldMisleadTheOperator) {
  const std::string alice = fresh_peer();
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {alice + "\nnot-a-peer\n", "line 2 is not a peer id: not-a-peer"},
      {"# nobody yet\n\n", "the list names no peer"},
      {"", "the list names no peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = PeerAllowList::parse(c.text);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error_message(), c.error);
  }

  testing::TempDir dir;
  auto good = PeerAllowList::load(dir.write_file("peers.txt", alice + "\n"));
  ASSERT_TRUE(good.ok()) << good.error_message();
  EXPECT_TRUE(good->allows(alice));
  auto missing = PeerAllowList::load(dir.path() / "absent.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_message().find("absent.txt: not a readable file"), std::string::npos);
  // One byte over the limit. The text is a single comment, so without the size check it would fail
  // as a list that names no peer; the message tells the two apart.
  auto huge = PeerAllowList::load(dir.write_file("huge.txt", std::string(PeerAllowList::kMaxFileBytes + 1, '#')));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error_message().find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace corvane
