// DueSchedule: entries come out in due order, only once due; stale entries
// are the owner's to skip, and compact() drops them.
#include <gtest/gtest.h>

#include <map>

#include "libp2p/protocols/due_schedule.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Clock = DueSchedule::Clock;

TEST(DueSchedule, GivesDueEntriesEarliestFirstAndNothingBeforeItIsDue) {
  DueSchedule s;
  const auto t0 = Clock::now();
  s.add(3, t0 + 30s);
  s.add(1, t0 + 10s);
  s.add(2, t0 + 20s);
  EXPECT_FALSE(s.pop_due(t0 + 9s));
  auto first = s.pop_due(t0 + 25s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, 1u);
  EXPECT_EQ(first->at, t0 + 10s);
  auto second = s.pop_due(t0 + 25s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, 2u);
  EXPECT_FALSE(s.pop_due(t0 + 25s));
  EXPECT_EQ(s.size(), 1u);
}

TEST(DueSchedule, CompactKeepsOnlyCurrentEntriesOnceStaleOnesPileUp) {
  DueSchedule s;
  const auto t0 = Clock::now();
  std::map<DueSchedule::Key, Clock::time_point> current;
  // Ten connections, each rescheduled twenty times: most entries are stale.
  for (int round = 0; round < 20; ++round) {
    for (DueSchedule::Key k = 0; k < 10; ++k) {
      current[k] = t0 + std::chrono::seconds(round * 10 + static_cast<int>(k));
      s.add(k, current[k]);
    }
  }
  auto is_current = [&](const DueSchedule::Entry& e) { return current.count(e.key) && current[e.key] == e.at; };
  s.compact(current.size(), is_current);
  EXPECT_EQ(s.size(), 10u);
  // Below the threshold nothing is dropped.
  current.erase(3);
  s.compact(current.size(), is_current);
  EXPECT_EQ(s.size(), 10u);

  std::vector<DueSchedule::Key> order;
  while (auto e = s.pop_due(t0 + 1000s)) order.push_back(e->key);
  EXPECT_EQ(order, (std::vector<DueSchedule::Key>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace p2p
