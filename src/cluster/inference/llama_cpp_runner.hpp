#pragma once
// Running a model through llama.cpp's command-line program: finding the
// program on this machine, and running it once for one prompt. Nothing is
// remembered between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/result.hpp"
#include "platform/cancel_signal.hpp"

namespace corvane {

// The llama-cli program: LLAMA_CPP_CLI when it holds non-blank text (trimmed,
// not checked for existence); else the first existing file among the usual
// llama.cpp build outputs below the current directory; else the first
// existing llama-cli (bare, then with each PATHEXT extension) in the PATH
// directories, in order. Nothing when none is found.
std::optional<std::filesystem::path> find_llama_cli();

// The extensions tried after the bare name in each PATH directory: PATHEXT
// (".EXE;.CMD;.BAT;.COM" when it is unset or not valid text) split at ";",
// pieces trimmed, blank ones dropped, letter case kept.
std::vector<std::string> llama_cli_path_extensions();

// The thread count passed when the caller names none: the processors
// available to this process (4 when unknown), at most 16.
std::uint32_t default_llama_threads(std::optional<unsigned> available_processors);

// The ten arguments: -m MODEL -n MAX_TOKENS --temp T --top-p P -t THREADS,
// with T and P written with three decimals.
std::vector<std::string> build_llama_cli_args(const std::filesystem::path& model_path,
                                              std::uint32_t max_tokens, double temperature,
                                              double top_p, std::uint32_t threads);

// The reply in what a successful run printed (both already valid UTF-8): the
// text after the first echo of the prompt up to a second echo, or all of
// standard output when it holds no echo, trimmed; the trimmed standard error
// when that reply is empty.
std::string extract_llama_reply(std::string_view stdout_text, std::string_view stderr_text,
                                std::string_view prompt);

// Runs llama-cli once: the prompt and a line feed go to its standard input,
// which is then closed; the reply is taken from what it prints. Blocks the
// calling thread until the program ends (there is no time limit). Fails with
// "Prompt is empty", "Model file not found: {path}", "Failed to spawn
// llama-cli ({cli}): {reason}", "Failed to write prompt to llama-cli stdin:
// {reason}", "Failed to wait for llama-cli: {reason}" or "llama-cli failed:
// {stderr}".
p2p::Result<std::string> run_llama_cli(const std::filesystem::path& cli_path,
                                       const std::filesystem::path& model_path,
                                       std::string_view prompt, std::uint32_t max_tokens,
                                       double temperature, double top_p,
                                       std::optional<std::uint32_t> threads);

// What may end a run of llama-cli before the program ends by itself.
struct LlamaCliLimits {
  // The longest the run may take, counted from the call; none: no limit.
  std::optional<std::chrono::seconds> time_limit;
  // Raised from another thread to end the run at once. Not owned; it must
  // outlive the run. Null: the run cannot be cancelled.
  const platform::CancelSignal* cancel = nullptr;
};

// Why a run gave no reply when something outside the program ended it.
enum class LlamaCliStop { None, TimedOut, Cancelled };

struct LlamaCliOutcome {
  p2p::Result<std::string> reply;
  // TimedOut or Cancelled when `reply` failed because the run was ended
  // from outside; None otherwise.
  LlamaCliStop stopped = LlamaCliStop::None;
};

// As above, with limits: when the time limit passes the run fails with
// "llama-cli timed out after {N} s", when the cancel signal is raised with
// "llama-cli run cancelled", and llama-cli is killed together with
// everything it started. When the prompt cannot be written it is killed
// too, rather than left to finish. Other failures read as above.
LlamaCliOutcome run_llama_cli(const std::filesystem::path& cli_path,
                              const std::filesystem::path& model_path, std::string_view prompt,
                              std::uint32_t max_tokens, double temperature, double top_p,
                              std::optional<std::uint32_t> threads, const LlamaCliLimits& limits);

}  // namespace corvane
