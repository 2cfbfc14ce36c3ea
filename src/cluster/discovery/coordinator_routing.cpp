// Where a request goes: the ranked nodes of a complete pipeline, or what the
// strategy makes of an incomplete one (waiting, one node alone, shards
// loaded on request, local nodes started).

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <string>

#include "cluster/discovery/coordinator_commands.hpp"
#include "cluster/discovery/coordinator_loop.hpp"
#include "cluster/discovery/node_ranking.hpp"
#include "cluster/discovery/task_group.hpp"

namespace corvane {
namespace {

// Gives the ids as text for error and state messages: {2, 5} becomes "[2, 5]" and an empty list
// "[]".
std::string shard_list(const std::vector<std::uint32_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

PipelineError cancelled() { return PipelineError{PipelineError::Cancelled{}}; }

}  // namespace

// Ranking, missing shards and completeness are taken in one read of the table, so they describe
// the same instant. The result is the request's own copy, which callers may keep across a
// suspension while the table moves on.
CoordinatorLoop::PipelineView CoordinatorLoop::look(const InferenceRequest& request) const {
  const std::uint64_t now_secs = settings_.clock->unix_seconds();
  bool count_known = false;
  PipelineView view = coordinator_.discovery()->read([&](const KademliaShardDiscovery& table) {
    PipelineView v;
    v.ranked = rank_nodes(table, health_, settings_.priority, now_secs);
    v.missing = table.get_missing_shards();
    v.complete = table.is_pipeline_complete();
    count_known = table.expected_shards().has_value();
    return v;
  });
  // A shard a node loaded at our request counts while that node is up.
  const std::size_t before = view.missing.size();
  std::erase_if(view.missing, [&](std::uint32_t shard_id) {
    const auto it = loaded_shards_.find(shard_id);
    return it != loaded_shards_.end() && !health_.is_down(it->second);
  });
  // Only a known shard count lets loaded shards complete the pipeline; without one, an empty list
  // proves nothing. If the table lacks only shard 2 and a node that is up loaded it, missing goes
  // from [2] to [] with before = 1, and the view becomes complete. With before = 0 the table is
  // incomplete for some other reason, which no loaded shard cures.
  if (!view.complete && count_known && view.missing.empty() && before > 0) view.complete = true;
  if (request.preferred_nodes) put_preferred_first(view.ranked, *request.preferred_nodes, health_);
  return view;
}

// Each round takes a fresh view and reads the strategy again, because both may have changed during
// a co_await. The loop ends with a route, an error, or Cancelled once the task is answered.
p2p::Task<CoordinatorLoop::RouteResult> CoordinatorLoop::find_route(RequestTask& task) {
  using S = PipelineStrategy;
  bool loaded = false;  // shards were loaded for this request once already
  for (;;) {
    if (task.answered) co_return cancelled();
    const PipelineView view = look(task.request);
    const std::chrono::nanoseconds t = now();
    if (view.complete) {
      incomplete_since_.reset();
      set_state(CoordinatorState{CoordinatorState::Ready{}});
      co_return Route{view.ranked, false};
    }
    // Shared by all requests and cleared by the next complete view. With an Adaptive wait of 30 s,
    // a request that arrives 25 s after the gap was first seen waits only the remaining 5 s.
    if (!incomplete_since_) incomplete_since_ = t;

    // A local copy, because the pointers s below point into it and are used on both sides of a
    // suspension.
    const S::Variant strategy = coordinator_.strategy().value;
    if (const auto* s = std::get_if<S::WaitAndRetry>(&strategy)) {
      // Set once and kept on the task, so the time-out covers all rounds together, including those
      // after serve_whole comes back for another node.
      if (!task.wait_started) task.wait_started = t;
      if (!co_await wait_for_shards(task, view, *task.wait_started,
                                    std::chrono::seconds(s->timeout_secs),
                                    std::chrono::milliseconds(s->retry_interval_ms), true)) {
        co_return shard_timeout(*task.wait_started, view);
      }
    } else if (const auto* s = std::get_if<S::SingleNodeFallback>(&strategy)) {
      co_return fallback_route(task, view, s->min_memory_mb);
    } else if (const auto* s = std::get_if<S::DynamicLoading>(&strategy)) {
      // One round of loading per call. If the view is still incomplete after it, another round
      // could repeat forever, so the request fails with the shards that remain missing.
      if (loaded) {
        co_return PipelineError{
            PipelineError::NoFallback{"the loaded shards did not complete the pipeline; missing " +
                                      shard_list(view.missing)}};
      }
      if (auto error =
              co_await load_missing(task, view, s->memory_budget_mb, s->max_concurrent_loads)) {
        co_return *error;
      }
      loaded = true;
    } else if (const auto* s = std::get_if<S::Adaptive>(&strategy)) {
      const auto wait = std::chrono::seconds(s->wait_timeout_secs);
      if (t - *incomplete_since_ < wait) {
        // The result is not needed: the next round finds out by itself whether the task was
        // answered, the shards arrived or the wait is over.
        co_await wait_for_shards(task, view, *incomplete_since_, wait, settings_.poll_interval,
                                 true);
        continue;
      }
      RouteResult fallback = fallback_route(task, view, s->fallback_min_memory_mb);
      // A single node with enough memory is preferred to loading. Only when there is none are
      // shards loaded, once; after that the fallback's own error is final.
      if (std::holds_alternative<Route>(fallback) || loaded) co_return fallback;
      if (auto error = co_await load_missing(task, view, s->load_memory_budget_mb,
                                             kAdaptiveConcurrentLoads)) {
        co_return *error;
      }
      loaded = true;
    } else if (const auto* s = std::get_if<S::SpawnNodes>(&strategy)) {
      // Runs on every round, not just the first, so a shard that goes missing during the wait also
      // gets its start. The start-up time-out still counts from the first round that got past this
      // call.
      if (auto error = spawn_missing(view, *s)) co_return *error;
      if (!task.spawn_started) task.spawn_started = t;
      if (!co_await wait_for_shards(task, view, *task.spawn_started,
                                    std::chrono::seconds(s->startup_timeout_secs),
                                    settings_.poll_interval, false)) {
        co_return shard_timeout(*task.spawn_started, view);
      }
    }
  }
}

// Nodes in task.tried are left out, so a replay after a failure goes elsewhere or ends in
// NoFallback, which serve_whole replaces with the earlier failure.
CoordinatorLoop::RouteResult CoordinatorLoop::fallback_route(const RequestTask& task,
                                                             const PipelineView& view,
                                                             std::uint64_t min_memory_mb) {
  // Nodes that are up first; a node that is down only when no other will do.
  std::vector<const ShardAnnouncement*> up;
  // Both lists point into view.ranked and keep its order, so the view must outlive them. The route
  // returned at the end holds a copy of the chosen node and does not depend on the view.
  std::vector<const ShardAnnouncement*> down;
  for (const ShardAnnouncement& node : view.ranked) {
    if (task.tried.count(node.peer_id) != 0) continue;
    (health_.is_down(node.peer_id) ? down : up).push_back(&node);
  }
  const ShardAnnouncement* chosen =
      coordinator_.fallback()->write([&](SingleNodeFallback& fallback) {
        // A node that is down is considered only if no node that is up fits. The choice and the
        // model path are written under one lock, so another user of the fallback does not see one
        // without the other.
        const ShardAnnouncement* pick = fallback.find_capable_node(up, min_memory_mb);
        if (pick == nullptr) pick = fallback.find_capable_node(down, min_memory_mb);
        if (pick != nullptr && task.request.model_path) {
          fallback.model_path = task.request.model_path;
        }
        return pick;
      });
  if (chosen == nullptr) {
    return PipelineError{PipelineError::NoFallback{
        std::string(task.tried.empty() ? "no" : "no other") + " node has " +
        std::to_string(min_memory_mb) + " MiB free, and shards " + shard_list(view.missing) +
        " are missing"}};
  }
  set_state(CoordinatorState{CoordinatorState::FallbackMode{
      "node " + chosen->peer_id + " serves requests alone while shards " +
      shard_list(view.missing) + " are missing"}});
  return Route{{*chosen}, true};
}

// False means that the time is used up or the task was answered meanwhile. True only means that
// another look is due, not that shards arrived: the wake-up may come from the timer or from any
// change. A look therefore still follows the last pause before the next call reports the time-out.
p2p::Task<bool> CoordinatorLoop::wait_for_shards(RequestTask& task, const PipelineView& view,
                                                 std::chrono::nanoseconds since,
                                                 std::chrono::nanoseconds timeout,
                                                 std::chrono::milliseconds interval,
                                                 bool waiting_state) {
  const std::chrono::nanoseconds waited = now() - since;
  if (waited >= timeout) co_return false;
  // SpawnNodes passes false here, since spawn_missing has already set LoadingShards and this would
  // overwrite it.
  if (waiting_state) {
    set_state(CoordinatorState{CoordinatorState::WaitingForShards{view.missing}});
  }
  // The deadline is judged on the loop's clock at every look; the timer
  // only paces the looks.
  const auto pause = std::clamp<std::chrono::nanoseconds>(
      timeout - waited, std::chrono::milliseconds(1),
      std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1)));
  co_await pipeline_changed_->wait_until(std::chrono::steady_clock::now() + pause);
  co_return !task.answered;
}

PipelineError CoordinatorLoop::shard_timeout(std::chrono::nanoseconds since,
                                             const PipelineView& view) const {
  // Whole seconds, cut off: 30.9 s is reported as 30. A negative span becomes 0 before the cast,
  // which would otherwise turn it into a huge unsigned number.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - since);
  return PipelineError{PipelineError::Timeout{
      static_cast<std::uint64_t>(std::max<std::int64_t>(waited.count(), 0)), view.missing}};
}

p2p::Task<std::optional<PipelineError>> CoordinatorLoop::load_missing(RequestTask& task,
                                                                      const PipelineView& view,
                                                                      std::uint64_t budget_mb,
                                                                      std::uint32_t max_loads) {
  if (view.missing.empty()) {
    co_return PipelineError{PipelineError::NoFallback{
        "the pipeline lacks its entry or exit stage, and no shard is missing that could be "
        "loaded"}};
  }
  // The best-ranked node's estimate stands for every missing shard. With no ranked node it is 0,
  // so the budget check passes and only a node from the node queue can take the load.
  const std::uint64_t need_mb =
      view.ranked.empty() ? 0 : estimate_shard_memory_mb(view.ranked.front());
  // The whole bill is checked before the first load starts. At 400 MiB each and a budget of 1000
  // MiB, the sums are 400, 800 and 1200, so the third missing shard is named and none is loaded.
  for (std::size_t i = 0; i < view.missing.size(); ++i) {
    if (need_mb * (i + 1) > budget_mb) {
      co_return PipelineError{PipelineError::ShardLoadFailed{
          view.missing[i], "loading shards " + shard_list(view.missing) + " takes about " +
                               std::to_string(need_mb) + " MiB each, over the budget of " +
                               std::to_string(budget_mb) + " MiB"}};
    }
  }
  set_state(CoordinatorState{CoordinatorState::LoadingShards{view.missing}});
  // Sized once and not resized afterwards, because each load writes through a reference to its own
  // element. These references, like those to the task and the view, need this frame to stay alive
  // until run_all has seen every load end.
  std::vector<std::optional<PipelineError>> errors(view.missing.size());
  std::vector<p2p::Task<void>> loads;
  for (std::size_t i = 0; i < view.missing.size(); ++i) {
    loads.push_back(load_shard(task, view.missing[i], need_mb, max_loads, view.ranked, errors[i]));
  }
  co_await run_all(executor_, std::move(loads));
  // The first error in the order of the missing shards is reported, not the first in time. Shards
  // that did load stay in loaded_shards_ and count for later requests.
  for (std::optional<PipelineError>& error : errors) {
    if (error) co_return std::move(error);
  }
  co_return std::nullopt;
}

p2p::Task<void> CoordinatorLoop::load_shard(RequestTask& task, std::uint32_t shard_id,
                                            std::uint64_t need_mb, std::uint32_t max_loads,
                                            const std::vector<ShardAnnouncement>& ranked,
                                            std::optional<PipelineError>& error) {
  // Another request loads this shard already: its outcome is ours.
  if (const auto it = loads_.find(shard_id); it != loads_.end()) {
    // Holds its own reference, because the request that runs the load erases the map entry before
    // this one resumes.
    const std::shared_ptr<ShardLoad> load = it->second;
    while (!load->done && !task.answered) co_await pipeline_changed_->wait();
    error = task.answered ? std::optional<PipelineError>(cancelled()) : load->error;
    co_return;
  }
  const auto load = std::make_shared<ShardLoad>();
  // Entered before waiting for a free slot, so a second request for the same shard joins this load
  // instead of starting another.
  loads_.emplace(shard_id, load);
  // The running loads of all requests count against this request's limit. A limit of 0 is treated
  // as 1, as the wait could otherwise never end. The condition is tested again after each wake-up,
  // since another waiter may have taken the slot.
  while (loads_running_ >= std::max<std::uint32_t>(max_loads, 1) && !task.answered) {
    co_await pipeline_changed_->wait();
  }
  // Also counted when the task was answered during the wait: the loop below then breaks at once,
  // and no return lies between here and the matching decrement.
  ++loads_running_;

  std::set<std::string> asked;
  std::string last_error =
      "no node with about " + std::to_string(need_mb) + " MiB free can take it";
  bool done = false;
  for (std::uint32_t attempt = 0; attempt < settings_.max_attempts && !done; ++attempt) {
    if (task.answered) break;
    const std::optional<std::string> peer = pick_loader(shard_id, need_mb, ranked, asked);
    if (!peer) break;
    asked.insert(*peer);
    const Command command =
        load_shard_command(shard_id, settings_.local_peer_id, *peer, *settings_.clock);
    const std::chrono::nanoseconds sent = now();
    health_.begin_request(*peer);
    const p2p::Result<CommandResponse> reply =
        co_await client_.send(*peer, command, settings_.load_timeout);
    health_.end_request(*peer);
    if (!reply) {
      health_.mark_down(*peer);
      last_error = *peer + " did not answer: " + reply.error_message();
    } else if (p2p::Result<void> read = read_load_shard_answer(*reply, command); !read) {
      health_.record_error_answer(*peer);
      last_error = *peer + ": " + read.error_message();
    } else {
      health_.record_success(*peer, elapsed_ms(sent, now()));
      // Replaces an earlier loader of the same shard, which may be down by now. This is recorded
      // even if the task was answered during the send, as the shard is there for others all the
      // same.
      loaded_shards_.insert_or_assign(shard_id, *peer);
      coordinator_.stats()->write([](CoordinatorStats& s) { ++s.shards_loaded; });
      done = true;
    }
  }
  if (task.answered) {
    error = cancelled();
  } else if (!done) {
    error = PipelineError{PipelineError::ShardLoadFailed{shard_id, last_error}};
  }

  --loads_running_;
  // The outcome is stored and the entry erased before the signal, so that woken requests find a
  // finished load, and later ones start a new load rather than join an old one. The same signal
  // wakes loads waiting for a slot.
  load->done = true;
  load->error = error;
  loads_.erase(shard_id);
  pipeline_changed_->notify();
}

std::optional<std::string> CoordinatorLoop::pick_loader(
    std::uint32_t shard_id, std::uint64_t need_mb, const std::vector<ShardAnnouncement>& ranked,
    const std::set<std::string>& asked) {
  // A node that offered itself for this shard comes first (the one with most
  // memory free); it is taken out of the node queue.
  std::optional<std::string> offered =
      coordinator_.node_queue()->lock([&](std::vector<QueuedNode>& queue) {
        // Search and removal happen under one lock, so two loads cannot take the same offer. On
        // equal memory the earlier offer wins: of 800, 1200 and 1200 MiB the second is taken.
        // Offers from nodes that are down or already asked stay queued.
        auto best = queue.end();
        for (auto it = queue.begin(); it != queue.end(); ++it) {
          if (it->shard_id != shard_id || asked.count(it->peer_id) != 0 ||
              health_.is_down(it->peer_id)) {
            continue;
          }
          if (best == queue.end() || it->memory_available_mb > best->memory_available_mb) best = it;
        }
        std::optional<std::string> peer;
        if (best != queue.end()) {
          peer = best->peer_id;
          queue.erase(best);
        }
        return peer;
      });
  if (offered) return offered;
  // Then the ranked nodes with room for the shard, a node that is down last.
  for (const bool allow_down : {false, true}) {
    for (const ShardAnnouncement& node : ranked) {
      if (asked.count(node.peer_id) != 0 || node.capabilities.memory_available_mb < need_mb)
        continue;
      if (!allow_down && health_.is_down(node.peer_id)) continue;
      return node.peer_id;
    }
  }
  return std::nullopt;
}

std::optional<PipelineError> CoordinatorLoop::spawn_missing(
    const PipelineView& view, const PipelineStrategy::SpawnNodes& strategy) {
  const auto& spawner = coordinator_.node_spawner();
  if (!spawner || settings_.launcher == nullptr) {
    return PipelineError{PipelineError::NoFallback{"no node spawner is configured"}};
  }
  NodeSpawner& nodes = **spawner;
  reap_spawned_nodes(nodes, *settings_.launcher);
  // The first shard that cannot be served ends the call. If shards 1 and 2 start and shard 3 meets
  // the limit, the request fails with NoFallback, but nothing here stops the two nodes, and they
  // remain counted in nodes_spawned.
  for (std::uint32_t shard_id : view.missing) {
    const p2p::Result<SpawnOutcome> spawned = spawn_node_for_shard(
        nodes, *settings_.launcher, shard_id, strategy.max_nodes, *settings_.clock);
    if (!spawned) {
      return PipelineError{PipelineError::ShardLoadFailed{
          shard_id, "could not start a shard node: " + spawned.error_message()}};
    }
    if (*spawned == SpawnOutcome::LimitReached) {
      return PipelineError{
          PipelineError::NoFallback{"shard " + std::to_string(shard_id) + " is missing and " +
                                    std::to_string(std::min(strategy.max_nodes, nodes.max_nodes)) +
                                    " local shard nodes run already"}};
    }
    if (*spawned == SpawnOutcome::Started) {
      coordinator_.stats()->write([](CoordinatorStats& s) { ++s.nodes_spawned; });
    }
  }
  set_state(CoordinatorState{CoordinatorState::LoadingShards{view.missing}});
  return std::nullopt;
}

}  // namespace corvane
