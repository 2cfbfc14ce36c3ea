// Sending a request to the nodes: whole to one node, replayed on the next
// one when a node fails, or split into fragments spread round-robin over the
// ranking and merged in fragment order.

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <string>

#include "cluster/discovery/coordinator_commands.hpp"
#include "cluster/discovery/coordinator_loop.hpp"
#include "cluster/discovery/task_group.hpp"

namespace corvane {
namespace {

PipelineError cancelled() { return PipelineError{PipelineError::Cancelled{}}; }

// Shard id 0 is also passed when no node was involved, as for an empty prompt, so the text has to
// carry the cause.
PipelineError failed(std::uint32_t shard_id, std::string error) {
  return PipelineError{PipelineError::InferenceFailed{shard_id, std::move(error)}};
}

// The first node of the rotation that starts at `offset` which the work has
// not been to and which is up; failing that, one that is down.
const ShardAnnouncement* next_in_rotation(const std::vector<ShardAnnouncement>& nodes,
                                          std::size_t offset, const std::set<std::string>& tried,
                                          const NodeHealth& health) {
  // With 3 nodes and offset 4 the order is 1, 2, 0; if node 1 is down, node 2 is taken, and node 1
  // only in the second pass when 2 and 0 are tried or down. Without nodes the inner loop does not
  // run, so the modulo never sees a zero size.
  for (const bool allow_down : {false, true}) {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const ShardAnnouncement& node = nodes[(offset + k) % nodes.size()];
      if (tried.count(node.peer_id) != 0) continue;
      if (!allow_down && health.is_down(node.peer_id)) continue;
      return &node;
    }
  }
  return nullptr;
}

}  // namespace

// The checks come before any routing, so a malformed request neither waits for shards nor reaches
// a node.
p2p::Task<PipelineOutcome> CoordinatorLoop::serve_request(RequestTask& task) {
  const InferenceRequest& request = task.request;
  if (request.prompt.empty()) co_return failed(0, "Input data cannot be empty");
  if (request.fragments > settings_.max_fragments) {
    co_return failed(0, "a request may be split into at most " +
                            std::to_string(settings_.max_fragments) + " fragments, not " +
                            std::to_string(request.fragments));
  }
  // A count of 0 or 1 both mean the whole prompt on one node.
  if (request.fragments > 1) co_return co_await serve_fragments(task);
  co_return co_await serve_whole(task);
}

// Every failed send starts a new round with a new route, so the next choice reflects the node just
// marked down and any change in the table. Attempts, tried nodes and the last failure are kept on
// the task and carry over between rounds.
p2p::Task<PipelineOutcome> CoordinatorLoop::serve_whole(RequestTask& task) {
  for (;;) {
    RouteResult route = co_await find_route(task);
    if (auto* error = std::get_if<PipelineError>(&route)) {
      // No other node to go to after one failed: that failure is the answer.
      if (task.last_failure && std::holds_alternative<PipelineError::NoFallback>(error->value)) {
        co_return *task.last_failure;
      }
      co_return std::move(*error);
    }
    const Route& to = std::get<Route>(route);

    const ShardAnnouncement* node = nullptr;
    // Once the attempts are used up, node stays null and the last failure becomes the answer, even
    // if untried nodes remain: with max_attempts 3 and five nodes, two are never asked.
    if (task.attempts < settings_.max_attempts) {
      for (const ShardAnnouncement& candidate : to.nodes) {
        if (task.tried.count(candidate.peer_id) == 0) {
          node = &candidate;
          break;
        }
      }
    }
    if (node == nullptr) {
      if (task.last_failure) co_return *task.last_failure;
      co_return PipelineError{PipelineError::NoFallback{"no shard node is available"}};
    }

    if (to.fallback) count_fallback(task);
    if (task.attempts > 0) note_retry(task);
    ++task.attempts;
    task.tried.insert(node->peer_id);
    const std::string peer = node->peer_id;
    const std::uint32_t shard_id = node->shard_id;
    // An unnamed model is taken from the chosen node, so it may differ from one replay to the
    // next. The response names the model that the answer reports.
    const std::string model =
        task.request.model_name.empty() ? node->model_name : task.request.model_name;
    const Command command =
        inference_command(task.request, model, settings_.local_peer_id, peer, *settings_.clock);

    const std::chrono::nanoseconds sent = now();
    health_.begin_request(peer);
    const p2p::Result<CommandResponse> reply =
        co_await client_.send(peer, command, command_timeout(task.request));
    health_.end_request(peer);
    const double latency = elapsed_ms(sent, now());
    // Shutdown may have answered the task during the send. This is tested after end_request, which
    // must balance begin_request, but before the reply is judged, so a cancelled request changes
    // no node's standing.
    if (task.answered) co_return cancelled();

    if (!reply) {
      health_.mark_down(peer);
      task.last_failure = failed(shard_id, peer + " did not answer: " + reply.error_message());
      continue;
    }
    p2p::Result<InferenceAnswer> answer = read_inference_answer(*reply, command);
    if (!answer) {
      health_.record_error_answer(peer);
      task.last_failure = failed(shard_id, peer + ": " + answer.error_message());
      continue;
    }
    health_.record_success(peer, latency);

    InferenceResponse response;
    response.request_id = task.request.request_id;
    response.output = std::move(answer->output);
    response.model_name = std::move(answer->model);
    if (to.fallback) response.fallback_node = peer;
    // Covers only the send that succeeded, while the total counts from the start of the task. If
    // one node fails after 2000 ms and the next answers in 300 ms, this entry says 300 and the
    // total is at least 2300.
    response.shard_latencies.push_back(ShardLatency{peer, shard_id, latency});
    response.tokens_generated = answer->tokens_used;
    response.total_latency_ms = elapsed_ms(task.started, now());
    co_return response;
  }
}

// The route is found once and shared by all fragments, so re-sends stay within this list of nodes.
// A fallback route holds a single node: it gets every fragment, and a fragment that fails there
// has nowhere else to go.
p2p::Task<PipelineOutcome> CoordinatorLoop::serve_fragments(RequestTask& task) {
  RouteResult route = co_await find_route(task);
  if (auto* error = std::get_if<PipelineError>(&route)) co_return std::move(*error);
  const Route& to = std::get<Route>(route);
  if (to.nodes.empty())
    co_return PipelineError{PipelineError::NoFallback{"no shard node is available"}};
  if (to.fallback) count_fallback(task);

  const std::string model =
      task.request.model_name.empty() ? to.nodes.front().model_name : task.request.model_name;
  // Not sent to any node; it only serves as input for splitting the prompt into a job, hence the
  // same id as sender and receiver.
  const Command whole = inference_command(task.request, model, settings_.local_peer_id,
                                          settings_.local_peer_id, *settings_.clock);
  p2p::Result<LlamaJob> job =
      LlamaJob::from_request(whole, task.request.fragments, *settings_.clock);
  if (!job) co_return failed(0, job.error_message());
  if (job->fragments.empty()) co_return failed(0, "the prompt yields no fragments");

  // The job decides the count, which sizes the slots below; the requested number is not used
  // again. Each task writes through references into its own slots, so the vectors must keep their
  // size until run_all is done.
  const std::size_t count = job->fragments.size();
  std::vector<std::optional<FragmentResult>> results(count);
  std::vector<ShardLatency> latencies(count);
  std::vector<std::optional<PipelineError>> errors(count);
  std::vector<p2p::Task<void>> sends;
  for (std::size_t i = 0; i < count; ++i) {
    sends.push_back(
        serve_fragment(task, job->fragments[i], to.nodes, results[i], latencies[i], errors[i]));
  }
  co_await run_all(executor_, std::move(sends));
  if (task.answered) co_return cancelled();
  // One failed fragment fails the request, but only after all the others have ended. With several
  // failures the lowest fragment index is reported.
  for (std::optional<PipelineError>& error : errors) {
    if (error) co_return std::move(*error);
  }

  std::vector<FragmentResult> done;
  done.reserve(count);
  // Every slot is filled here: serve_fragment ends with either a result or an error, and the
  // errors have been ruled out above.
  for (std::optional<FragmentResult>& result : results) done.push_back(std::move(*result));
  JobResult merged = JobResult::from_fragments(job->job_id, std::move(done), *settings_.clock);

  InferenceResponse response;
  response.request_id = task.request.request_id;
  response.output = std::move(merged.output);
  response.model_name = model;
  if (to.fallback) response.fallback_node = to.nodes.front().peer_id;
  response.shard_latencies = std::move(latencies);  // in fragment order
  response.tokens_generated = merged.total_tokens;
  response.total_latency_ms = elapsed_ms(task.started, now());
  co_return response;
}

p2p::Task<void> CoordinatorLoop::serve_fragment(RequestTask& task, const LlamaFragment& fragment,
                                                const std::vector<ShardAnnouncement>& nodes,
                                                std::optional<FragmentResult>& result,
                                                ShardLatency& latency,
                                                std::optional<PipelineError>& error) {
  const std::string label = "fragment " + std::to_string(fragment.fragment_index) + " of " +
                            std::to_string(fragment.total_fragments);
  // Kept per fragment, so a node that failed one fragment may still be given another. The shared
  // health_ makes that unlikely after a lost connection, since nodes that are down come last.
  std::set<std::string> tried;
  std::optional<PipelineError> last_failure;
  for (std::uint32_t attempt = 0; attempt < settings_.max_attempts; ++attempt) {
    if (task.answered) {
      error = cancelled();
      co_return;
    }
    // Fragment i starts at node i of the ranking, so the fragments of a job
    // spread over the nodes; a re-send goes on to the next node.
    const ShardAnnouncement* node =
        next_in_rotation(nodes, static_cast<std::size_t>(fragment.fragment_index), tried, health_);
    if (node == nullptr) break;
    const std::string peer = node->peer_id;
    const std::uint32_t shard_id = node->shard_id;
    tried.insert(peer);
    if (attempt > 0) note_retry(task);

    const Command command = fragment_command(fragment, task.request, peer, *settings_.clock);
    const std::chrono::nanoseconds sent = now();
    health_.begin_request(peer);
    const p2p::Result<CommandResponse> reply =
        co_await client_.send(peer, command, command_timeout(task.request));
    health_.end_request(peer);
    const double took = elapsed_ms(sent, now());

    if (!reply) {
      health_.mark_down(peer);
      last_failure =
          failed(shard_id, label + ": " + peer + " did not answer: " + reply.error_message());
      continue;
    }
    p2p::Result<FragmentResult> read = read_fragment_answer(*reply, command, fragment, peer);
    if (!read) {
      health_.record_error_answer(peer);
      last_failure = failed(shard_id, label + ": " + peer + ": " + read.error_message());
      continue;
    }
    health_.record_success(peer, took);
    result = std::move(*read);
    latency = ShardLatency{peer, shard_id, took};
    co_return;
  }
  // The general message is left for the case where nothing was sent, such as max_attempts being 0.
  error = last_failure ? std::move(*last_failure) : failed(0, label + ": no node is left to try");
}

// A replay in serve_whole can take a fallback route several times; the flag on the task makes the
// statistic count requests, not sends.
void CoordinatorLoop::count_fallback(RequestTask& task) {
  if (task.counted_fallback) return;
  task.counted_fallback = true;
  coordinator_.stats()->write([](CoordinatorStats& s) { ++s.fallback_requests; });
}

}  // namespace corvane
