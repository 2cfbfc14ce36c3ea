/*
 * Finds a llama-cli executable, starts it for one prompt and turns what the process printed, or
 * how it ended, into a reply or an error. Both run_llama_cli overloads follow one path:
 * check_llama_run refuses bad input before a process exists, llama_run_args and llama_input
 * prepare the command line and standard input, and read_llama_run interprets the result. They
 * differ in that the second also passes a deadline and a cancel signal. Neither calls
 * find_llama_cli, so the caller looks up the program first and hands its path in.
 */
#include "cluster/inference/llama_cpp_runner.hpp"

#include <array>
#include <charconv>
#include <variant>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/file_checks.hpp"
#include "cluster/common/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "platform/processors.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Where llama.cpp's own builds put the program, relative to the current
// directory, in the order they are tried.
constexpr std::array<std::string_view, 6> kBuildOutputs{
    "llama.cpp/build/bin/llama-cli",           "llama.cpp/build/bin/Release/llama-cli.exe",
    "llama.cpp/build/bin/Release/llama.exe",   "llama.cpp/build/bin/Debug/llama-cli.exe",
    "llama.cpp/build/bin/Debug/llama.exe",     "llama.cpp/bin/llama-cli.exe",
};

constexpr std::string_view kDefaultPathExtensions = ".EXE;.CMD;.BAT;.COM";
// Caps only the default: a thread count named by the caller is passed on unchanged, even above 16.
constexpr std::uint32_t kMaxDefaultThreads = 16;
constexpr std::uint32_t kThreadsWhenUnknown = 4;
// What is kept of each output stream. llama-cli prints the prompt, the reply
// and its log; this is far beyond any real run and only bounds memory.
constexpr std::size_t kMaxKeptOutput = std::size_t{256} << 20;

std::string fixed_three_decimals(double value) {
  // The largest double has 309 digits before the point; sign, point and three decimals make 314
  // characters, so every finite value fits. std::to_chars ignores the locale, so 0.7 is written
  // "0.700" with a point everywhere.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  if (result.ec != std::errc()) return "nan";
  return std::string(buffer, result.ptr);
}

// The refusals made before anything is started.
std::optional<p2p::Error> check_llama_run(const fs::path& model_path, std::string_view prompt) {
  // Trimming serves this test only; the prompt is later sent with its white space intact.
  if (trim_white_space(prompt).empty()) return p2p::make_error("Prompt is empty");
  if (!has_readable_metadata(model_path)) {
    return p2p::make_error("Model file not found: " + model_path.string());
  }
  return std::nullopt;
}

std::vector<std::string> llama_run_args(const fs::path& model_path, std::uint32_t max_tokens,
                                        double temperature, double top_p,
                                        std::optional<std::uint32_t> threads) {
  // An explicit 0 counts as named and is passed on; the processors are counted only when the
  // optional is empty.
  const std::uint32_t thread_count =
      threads ? *threads : default_llama_threads(platform::available_processor_count());
  return build_llama_cli_args(model_path, max_tokens, temperature, top_p, thread_count);
}

// llama-cli reads the prompt as one line.
std::string llama_input(std::string_view prompt) {
  std::string input(prompt);
  // The line feed goes into the copy alone. extract_llama_reply is given the caller's prompt
  // without it, so the echo is matched on the prompt text itself.
  input.push_back('\n');
  return input;
}

// `limit` from now on the monotonic clock; a limit beyond what the clock can
// count means no deadline at all in practice, so it saturates.
std::chrono::steady_clock::time_point deadline_after(std::chrono::seconds limit) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  // Adding a huge limit to now would overflow the clock's counter, so the limit is compared with
  // the remaining room first. The cast rounds down to whole seconds, so the room is never
  // overstated.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
  if (limit >= room) return steady_clock::time_point::max();
  return now + limit;
}

// The reply or the error text of a finished run. `time_limit` is only named
// in the text of a run that timed out.
LlamaCliOutcome read_llama_run(const platform::PipedProcessResult& run, const fs::path& cli_path,
                               std::string_view prompt,
                               std::optional<std::chrono::seconds> time_limit) {
  if (const auto* failure = std::get_if<platform::PipedProcessFailure>(&run)) {
    using Stage = platform::PipedProcessFailure::Stage;
    // Each case returns, so std::get below is reached only when the run holds an output. A Stage
    // without a case here would fall through to it and throw std::bad_variant_access.
    switch (failure->stage) {
      case Stage::Start:
        // Giving only the reply leaves `stopped` at None, which marks the failure as not caused by
        // a limit or a cancel.
        return {p2p::make_error("Failed to spawn llama-cli (" + cli_path.string() +
                                "): " + failure->reason)};
      case Stage::WriteInput:
        return {p2p::make_error("Failed to write prompt to llama-cli stdin: " + failure->reason)};
      case Stage::Wait:
        return {p2p::make_error("Failed to wait for llama-cli: " + failure->reason)};
      case Stage::TimedOut:
        // The number is the caller's limit, not a measured time: a limit of 30 gives "timed out
        // after 30 s".
        return {p2p::make_error("llama-cli timed out after " +
                                std::to_string(time_limit ? time_limit->count() : 0) + " s"),
                LlamaCliStop::TimedOut};
      case Stage::Cancelled:
        return {p2p::make_error("llama-cli run cancelled"), LlamaCliStop::Cancelled};
    }
  }

  const auto& output = std::get<platform::PipedProcessOutput>(run);
  // The captured bytes need not be valid UTF-8, which extract_llama_reply requires. Standard error
  // is decoded before the exit check because both the failure text and the reply use it.
  const std::string errors = decode_utf8_lossy(output.stderr_text);
  // A run ended by a signal has no exit code and did not succeed either.
  if (!output.exited || output.exit_code != 0) {
    // Whatever a failed run wrote to standard output is dropped; only standard error is reported.
    return {p2p::make_error("llama-cli failed: " + std::string(trim_white_space(errors)))};
  }
  return {extract_llama_reply(decode_utf8_lossy(output.stdout_text), errors, prompt)};
}

}  // namespace

std::vector<std::string> llama_cli_path_extensions() {
  const std::string list = env_text("PATHEXT").value_or(std::string(kDefaultPathExtensions));
  std::vector<std::string> extensions;
  std::string_view rest = list;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // Without a further semicolon the count is npos and substr takes the whole rest, so the last
    // piece is handled before the loop ends. ".EXE; ;.BAT" gives ".EXE" and ".BAT".
    const std::string_view piece = trim_white_space(rest.substr(0, semicolon));
    if (!piece.empty()) extensions.emplace_back(piece);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return extensions;
}

std::optional<fs::path> find_llama_cli() {
  if (const std::optional<std::string> configured = env_text("LLAMA_CPP_CLI")) {
    const std::string_view trimmed = trim_white_space(*configured);
    // A configured path ends the search even when nothing exists there; the mistake shows up only
    // when the program is started.
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }

  for (std::string_view candidate : kBuildOutputs) {
    // The path stays relative, so the current directory must not change between this search and
    // the run.
    if (is_existing_regular_file(candidate)) return fs::path(candidate);
  }

  // PATH need not be valid text to be searched; it is a list of paths.
  const std::optional<std::string> path = platform::get_environment_variable("PATH");
  if (!path) return std::nullopt;
  const std::vector<std::string> extensions = llama_cli_path_extensions();
  for (const fs::path& dir : platform::split_path_list(*path)) {
    const fs::path bare = dir / "llama-cli";
    // All names are tried in one directory before the next, so an earlier directory wins whatever
    // the extension: "llama-cli.BAT" in the first beats a bare "llama-cli" in the second.
    if (is_existing_regular_file(bare)) return bare;
    for (const std::string& extension : extensions) {
      fs::path with_extension = dir / ("llama-cli" + extension);
      if (is_existing_regular_file(with_extension)) return with_extension;
    }
  }
  return std::nullopt;
}

std::uint32_t default_llama_threads(std::optional<unsigned> available_processors) {
  // No count gives 4, 8 stays 8, and 64 becomes 16.
  const unsigned count = available_processors.value_or(kThreadsWhenUnknown);
  return std::min<std::uint32_t>(count, kMaxDefaultThreads);
}

std::vector<std::string> build_llama_cli_args(const fs::path& model_path, std::uint32_t max_tokens,
                                              double temperature, double top_p,
                                              std::uint32_t threads) {
  // Flags and values are separate elements, so a model path with spaces remains one argument. The
  // prompt is not among them, since it travels over standard input.
  return {"-m",
          model_path.string(),
          "-n",
          std::to_string(max_tokens),
          "--temp",
          fixed_three_decimals(temperature),
          "--top-p",
          fixed_three_decimals(top_p),
          "-t",
          std::to_string(threads)};
}

std::string extract_llama_reply(std::string_view stdout_text, std::string_view stderr_text,
                                std::string_view prompt) {
  std::string_view reply = stdout_text;
  // An empty prompt would be found at position 0 twice and cut the reply down to nothing.
  if (!prompt.empty()) {
    const std::size_t echo = stdout_text.find(prompt);
    if (echo != std::string_view::npos) {
      const std::string_view after = stdout_text.substr(echo + prompt.size());
      // With the prompt "Hi", "Hi\nHello!\nHi\n" leaves "\nHello!\n", trimmed below to "Hello!".
      // Without a second echo, find returns npos and everything after the first is kept.
      reply = after.substr(0, after.find(prompt));
    }
  }
  reply = trim_white_space(reply);
  const std::string_view errors = trim_white_space(stderr_text);
  // When both streams are blank the function returns an empty string, which the caller sees as a
  // successful reply.
  if (reply.empty() && !errors.empty()) return std::string(errors);
  return std::string(reply);
}

p2p::Result<std::string> run_llama_cli(const fs::path& cli_path, const fs::path& model_path,
                                       std::string_view prompt, std::uint32_t max_tokens,
                                       double temperature, double top_p,
                                       std::optional<std::uint32_t> threads) {
  if (auto refused = check_llama_run(model_path, prompt)) return *refused;
  const platform::PipedProcessResult run = platform::run_process_with_input(
      cli_path, llama_run_args(model_path, max_tokens, temperature, top_p, threads),
      llama_input(prompt), kMaxKeptOutput);
  // This overload sets neither deadline nor cancel signal, so only the reply is passed on.
  return read_llama_run(run, cli_path, prompt, std::nullopt).reply;
}

LlamaCliOutcome run_llama_cli(const fs::path& cli_path, const fs::path& model_path,
                              std::string_view prompt, std::uint32_t max_tokens,
                              double temperature, double top_p,
                              std::optional<std::uint32_t> threads, const LlamaCliLimits& limits) {
  if (auto refused = check_llama_run(model_path, prompt)) return {*refused};
  platform::RunControl control;
  control.cancel = limits.cancel;
  // The deadline is fixed before the process starts, so its start-up counts towards the limit.
  if (limits.time_limit) control.deadline = deadline_after(*limits.time_limit);
  const platform::PipedProcessResult run = platform::run_process_with_input(
      cli_path, llama_run_args(model_path, max_tokens, temperature, top_p, threads),
      llama_input(prompt), control, kMaxKeptOutput);
  return read_llama_run(run, cli_path, prompt, limits.time_limit);
}

}  // namespace corvane
