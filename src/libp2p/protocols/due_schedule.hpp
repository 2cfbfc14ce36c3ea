#pragma once
// Connections ordered by when a periodic job (ping, identify) is next due
// on each, so that the job's timer looks only at the ones that are due
// instead of at every connection held.
//
// Entries are not removed when a connection closes or is rescheduled: the
// owner keeps each connection's current due time and skips entries that no
// longer match it. compact() drops those once they outnumber the live ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

namespace p2p {

class DueSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::uint64_t;
  struct Entry {
    Clock::time_point at;
    Key key;
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  void add(Key key, Clock::time_point at) { heap_.push(Entry{at, key}); }

  // The earliest entry due at `now`, taken off the schedule.
  std::optional<Entry> pop_due(Clock::time_point now) {
    if (heap_.empty() || heap_.top().at > now) return std::nullopt;
    Entry e = heap_.top();
    heap_.pop();
    return e;
  }

  std::size_t size() const { return heap_.size(); }

  // Keeps only the entries `current` accepts, once the schedule holds more
  // than twice `live` (plus some slack): the cost is spread over at least
  // `live` additions.
  void compact(std::size_t live, const std::function<bool(const Entry&)>& current) {
    if (heap_.size() <= 2 * live + 64) return;
    std::vector<Entry> kept;
    kept.reserve(live);
    while (!heap_.empty()) {
      if (current(heap_.top())) kept.push_back(heap_.top());
      heap_.pop();
    }
    heap_ = Heap(std::greater<>{}, std::move(kept));
  }

 private:
  using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<>>;
  Heap heap_;
};

}  // namespace p2p
