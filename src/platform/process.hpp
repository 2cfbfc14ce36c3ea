#pragma once
// Starting outside programs. A program is started directly with an argument
// vector (never through a shell), its output is captured, and the caller
// blocks until it ends. This file and process.cpp are the only place
// that knows how the operating system starts processes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libp2p/core/result.hpp"
#include "platform/cancel_signal.hpp"

namespace corvane::platform {

struct ProcessOutput {
  // True when the program ended by itself; false when a signal ended it.
  bool exited = false;
  // The exit status when `exited`.
  int exit_code = -1;
  // Standard output, at most the requested number of bytes.
  std::string stdout_text;
  // True when the program wrote more than was kept.
  bool stdout_truncated = false;
};

// Runs `program` with `args` (not including the program name itself), with
// standard input and standard error connected to nothing. Output beyond
// `max_output` bytes is read and dropped, so the program never blocks on a
// full pipe. Fails only when the program could not be started.
p2p::Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::size_t max_output = 1 << 20);

// What a program that was given input printed, and how it ended.
struct PipedProcessOutput {
  bool exited = false;  // false when a signal ended it
  int exit_code = -1;   // the exit status when `exited`
  std::string stdout_text;
  std::string stderr_text;
  // True when a stream carried more than was kept.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Where running a program with input went wrong; `reason` is the operating
// system's error text.
struct PipedProcessFailure {
  enum class Stage {
    Start,       // the program could not be started
    WriteInput,  // its standard input could not be written
    Wait,        // its output could not be read or its end not awaited
    TimedOut,    // the run's deadline passed; the program was killed
    Cancelled,   // the run's cancel signal was raised; the program was killed
  };
  Stage stage = Stage::Start;
  std::string reason;
};

using PipedProcessResult = std::variant<PipedProcessOutput, PipedProcessFailure>;

// Runs `program` with `args`, its three standard streams connected to pipes.
// `input` is written to its standard input, which is then closed; standard
// output and standard error are read at the same time as the input is
// written, so a program that prints a lot before it reads cannot block
// either side. Each output stream keeps at most `max_output` bytes; the rest
// is read and dropped. There is no time limit.
//
// When the input cannot be written (the program stopped reading), the
// pipes are closed and the program is left to end on its own; it is reaped
// in the background so that it leaves no zombie behind.
PipedProcessResult run_process_with_input(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input,
                                          std::size_t max_output = std::size_t{1} << 28);

// What may end a run before the program does.
struct RunControl {
  // The run is given up at this instant; none: no time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The run is given up as soon as this is raised. Not owned; it must
  // outlive the run. Null: nothing can cancel the run.
  const CancelSignal* cancel = nullptr;
};

// As above, but the run can be ended from outside, and the program never
// outlives it. The program is started as the leader of a process group of
// its own, so that everything it starts can be ended with it. When the
// deadline passes or the cancel signal is raised, the whole group is killed
// (SIGKILL), the program is reaped, and the failure's stage is TimedOut or
// Cancelled; a run whose deadline has already passed or whose signal is
// already raised starts nothing. A failure to write the input or to read
// the output kills the group too, instead of leaving the program to finish.
// When the program ends by itself, whatever it left running in its group is
// killed, so that its output ends and nothing it started lingers.
//
// Since the program is in a group of its own, a Ctrl+C typed at the
// terminal does not reach it: the caller ends it through the cancel signal.
PipedProcessResult run_process_with_input(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input, const RunControl& control,
                                          std::size_t max_output = std::size_t{1} << 28);

// The first executable file called `name` in the directories of the PATH
// environment variable, in order; nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace corvane::platform
