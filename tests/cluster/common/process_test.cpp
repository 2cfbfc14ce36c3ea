/*
 * Runs real child programs and checks what comes back: arguments, exit state, bounded output, fed
 * input, failures, and the ending of whole process groups. The children are mostly small scripts
 * written into a TempDir. Where a deadline or cancel signal is involved, the script also reports
 * its own pid and that of a background sleep, so the test can see both of them end. The last tests
 * split path lists and look programs up on PATH.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/cancel_signal.hpp"
#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "cluster/process_watch.hpp"
#include "cluster/test_support.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::PidReports;
using corvane::testing::process_ends_within;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

TEST(RunProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
  // The brackets mark where each argument begins and ends, so a split at the blank, an expanded
  // $HOME or a dropped empty argument would show in the output.
  const auto script = dir.write_script("args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  auto run = run_process(script, {"a b", "$HOME", "; echo injected", ""});
  ASSERT_TRUE(run.ok()) << run.error_message();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->stdout_text, "[a b]\n[$HOME]\n[; echo injected]\n[]\n");
  EXPECT_FALSE(run->stdout_truncated);
}

TEST(RunProcessTest, ReportsExitStatusSignalAndEmptyInput) {
  TempDir dir;
  auto failed = run_process(dir.write_script("fail", "echo partial; exit 3"), {});
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->exited);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->stdout_text, "partial\n");

  // The shell kills itself here. `exited` tells such a death by signal from an ordinary exit,
  // whatever its status.
  auto killed = run_process(dir.write_script("killed", "kill -9 $$"), {});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);

  // Standard input is connected to nothing, so a reader sees its end at once.
  auto reader = run_process(dir.write_script("reader", "cat; echo done"), {});
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->stdout_text, "done\n");
}

TEST(RunProcessTest, KeepsOnlyTheRequestedAmountOfOutputButDrainsTheRest) {
  TempDir dir;
  // Far more than a pipe holds: the child would block if the rest were not read.
  const auto script = dir.write_script("chatty", "head -c 1000000 /dev/zero; exit 0");
  auto run = run_process(script, {}, 1000);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->stdout_text.size(), 1000u);
  EXPECT_TRUE(run->stdout_truncated);
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 0);
}

TEST(RunProcessTest, FailsWhenTheProgramCannotBeStarted) {
  TempDir dir;
  auto missing = run_process(dir.path() / "no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_message().find("no-such-program"), std::string::npos);

  const auto not_executable = dir.path() / "plain";
  // A file made through a stream has no execute permission, so this one exists but cannot be
  // started.
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  EXPECT_FALSE(run_process(not_executable, {}).ok());
}

TEST(RunProcessWithInputTest, FeedsInputAndCapturesBothStreams) {
  TempDir dir;
  const auto script =
      dir.write_script("filter", R"(tr a-z A-Z; printf 'note for %s\n' "$1" >&2; exit 4)");
  auto run = run_process_with_input(script, {"a b"}, "hello\nworld");
  // The script's exit status of 4 still makes this an output and not a failure: the program did
  // start and run to its end.
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(run));
  const auto& output = std::get<PipedProcessOutput>(run);
  EXPECT_TRUE(output.exited);
  EXPECT_EQ(output.exit_code, 4);
  // The input has no final newline, and none is added on the way.
  EXPECT_EQ(output.stdout_text, "HELLO\nWORLD");
  EXPECT_EQ(output.stderr_text, "note for a b\n");

  // Empty input: standard input is closed at once.
  auto empty = run_process_with_input(dir.write_script("drain", "cat; echo end"), {}, "");
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(empty));
  EXPECT_EQ(std::get<PipedProcessOutput>(empty).stdout_text, "end\n");
}

TEST(RunProcessWithInputTest, BoundsWhatItKeepsButDrainsEverything) {
  TempDir dir;
  // Both streams far exceed a pipe before the input is read back.
  const auto script = dir.write_script(
      "chatty", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; wc -c");
  // The script reads its input only after writing both outputs. Feeding all of the input before
  // reading any output would leave both sides waiting for each other, so the three streams have to
  // be served together.
  const std::string input(500000, 'i');
  auto run = run_process_with_input(script, {}, input, 1000);
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(run));
  const auto& output = std::get<PipedProcessOutput>(run);
  EXPECT_EQ(output.exit_code, 0);
  // The limit of 1000 applies to each stream by itself, not to their sum.
  EXPECT_EQ(output.stdout_text.size(), 1000u);
  EXPECT_TRUE(output.stdout_truncated);
  EXPECT_EQ(output.stderr_text.size(), 1000u);
  EXPECT_TRUE(output.stderr_truncated);
}

TEST(RunProcessWithInputTest, SeparatesStartAndInputFailures) {
  TempDir dir;
  auto missing = run_process_with_input(dir.path() / "absent", {}, "x");
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(missing));
  EXPECT_EQ(std::get<PipedProcessFailure>(missing).stage, PipedProcessFailure::Stage::Start);
  EXPECT_EQ(std::get<PipedProcessFailure>(missing).reason, "No such file or directory");

  // The reader goes away: a broken pipe, reported rather than raised as a
  // signal that would end this process.
  auto unread = run_process_with_input(dir.write_script("deaf", "exec 0<&-; sleep 0"), {},
                                       std::string(1 << 20, 'x'));
  // One MiB is more than a pipe normally holds, so the write cannot finish before the script has
  // closed its standard input.
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(unread));
  EXPECT_EQ(std::get<PipedProcessFailure>(unread).stage, PipedProcessFailure::Stage::WriteInput);
  EXPECT_EQ(std::get<PipedProcessFailure>(unread).reason, "Broken pipe");
}

// A bounded run of a shell script that starts a "sleep 60" in the
// background and reports both pids to a FIFO.
class RunProcessWithControlTest : public ::testing::Test {
 protected:
  // The report is written before `after_report` runs, so a test that has the pids knows the
  // background process has been started. `sleep` can be replaced to choose which streams that
  // process holds open.
  std::filesystem::path script(const std::string& name, const std::string& after_report,
                               const std::string& sleep = "sleep 60 &") {
    // $$ is the script's own pid and $! that of its latest background process, in the order child,
    // grandchild.
    return dir_.write_script(name, sleep + "\nprintf '%s %s\\n' $$ $! >> '" +
                                       reports_.path().string() + "'\n" + after_report);
  }

  // Runs on a thread of its own, so that the test can read the pids and cancel in the meantime.
  // The control is copied but still points to cancel_. That holds even when an assertion leaves
  // the test early: a future from std::async waits in its destructor, and the test's locals go
  // before the fixture's members.
  std::future<PipedProcessResult> start(const std::filesystem::path& program,
                                        RunControl control) {
    return std::async(std::launch::async, [program, control] {
      return run_process_with_input(program, {}, "input\n", control);
    });
  }

  // Both reported processes end soon after the run returns.
  void expect_group_gone(const corvane::testing::ReportedPids& pids) {
    EXPECT_TRUE(process_ends_within(pids.child, 5s)) << pids.child;
    EXPECT_TRUE(process_ends_within(pids.grandchild, 5s)) << pids.grandchild;
  }

  TempDir dir_;
  // Has to be declared after dir_: its path lies in that directory, and members are built in this
  // order and destroyed in reverse.
  PidReports reports_{dir_.path() / "pids"};
  CancelSignal cancel_;
};

TEST_F(RunProcessWithControlTest, AProgramThatEndsInTimeIsReadAsUsualAndLeavesNothingBehind) {
  ASSERT_TRUE(reports_.ok());
  // The background sleep holds the output pipes; it must not keep the run
  // waiting once the program itself has ended.
  auto run = start(script("quick", "tr a-z A-Z; exit 3"),
                   RunControl{std::chrono::steady_clock::now() + 30s, &cancel_});
  const auto pids = reports_.next(10s);
  ASSERT_TRUE(pids);
  // 20 s is less than both the 30 s deadline and the 60 s sleep, so being ready by then means that
  // neither was waited for.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const PipedProcessResult result = run.get();
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(result));
  const auto& output = std::get<PipedProcessOutput>(result);
  EXPECT_TRUE(output.exited);
  EXPECT_EQ(output.exit_code, 3);
  EXPECT_EQ(output.stdout_text, "INPUT\n");
  expect_group_gone(*pids);
}

TEST_F(RunProcessWithControlTest, TheDeadlineKillsTheWholeGroup) {
  ASSERT_TRUE(reports_.ok());
  // The script waits for its 60 s sleep, so within the 20 s allowed below only the deadline can
  // end the run.
  auto run = start(script("stuck", "wait"), RunControl{std::chrono::steady_clock::now() + 1s});
  const auto pids = reports_.next(10s);
  ASSERT_TRUE(pids);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const PipedProcessResult result = run.get();
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(result));
  EXPECT_EQ(std::get<PipedProcessFailure>(result).stage, PipedProcessFailure::Stage::TimedOut);
  expect_group_gone(*pids);
}

TEST_F(RunProcessWithControlTest, CancellingKillsTheWholeGroupAtOnce) {
  ASSERT_TRUE(reports_.ok());
  // No process holds the output any more: only the program's end is left
  // to wait for, and the signal must still reach that wait.
  auto run = start(script("closed", "exec >&- 2>&-; wait", "sleep 60 >/dev/null 2>&1 &"),
                   RunControl{std::nullopt, &cancel_});
  const auto pids = reports_.next(10s);
  ASSERT_TRUE(pids);
  // There is no deadline and the sleep has long to go, so the run must still be going here;
  // otherwise the cancel below would prove nothing.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  cancel_.cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const PipedProcessResult result = run.get();
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(result));
  EXPECT_EQ(std::get<PipedProcessFailure>(result).stage, PipedProcessFailure::Stage::Cancelled);
  expect_group_gone(*pids);
}

TEST_F(RunProcessWithControlTest, ARunAlreadyStoppedFailsAtOnce) {
  // With its input at an end, cat would finish normally, so the failures below can only come from
  // the stop that was in place beforehand.
  const auto program = dir_.write_script("cat", "cat");
  cancel_.cancel();
  const auto cancelled =
      run_process_with_input(program, {}, "x", RunControl{std::nullopt, &cancel_});
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(cancelled));
  EXPECT_EQ(std::get<PipedProcessFailure>(cancelled).stage, PipedProcessFailure::Stage::Cancelled);

  // No signal this time, just a deadline one second in the past.
  const auto late = run_process_with_input(
      program, {}, "x", RunControl{std::chrono::steady_clock::now() - 1s, nullptr});
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(late));
  EXPECT_EQ(std::get<PipedProcessFailure>(late).stage, PipedProcessFailure::Stage::TimedOut);

  // Without a deadline or a signal the run is an ordinary one.
  const auto plain = run_process_with_input(program, {}, "x", RunControl{});
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(plain));
  EXPECT_EQ(std::get<PipedProcessOutput>(plain).stdout_text, "x");
}

TEST(PathListTest, SplitsAtTheSeparatorKeepingEmptyEntries) {
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(path_list_separator(), ':');
  EXPECT_EQ(split_path_list("/usr/bin:/bin"), (Paths{"/usr/bin", "/bin"}));
  // An empty entry means the current directory, so an empty text gives one entry and not an empty
  // list.
  EXPECT_EQ(split_path_list(""), (Paths{"."}));
  // Three separators make four entries, the leading and trailing empty ones included.
  EXPECT_EQ(split_path_list(":/a::"), (Paths{".", "/a", ".", "."}));
  EXPECT_EQ(split_path_list("/with space/x;y"), (Paths{"/with space/x;y"}));
}

TEST(FindOnPathTest, FindsTheFirstExecutableInPathOrder) {
  TempDir first, second;
  // Lies earlier on PATH than the script of the same name but is not executable, so the search has
  // to pass over it.
  std::ofstream(first.path() / "tool") << "not executable\n";
  const auto in_second = second.write_script("tool", "exit 0");
  const auto in_first_too = first.write_script("other", "exit 0");
  // Begins with two empty entries and a directory that does not exist; neither may stop the
  // search.
  ScopedEnv env{{"PATH", "::" + (first.path() / "missing").string() + ":" + first.path().string() +
                             ":" + second.path().string()}};
  EXPECT_EQ(find_on_path("tool"), in_second);
  EXPECT_EQ(find_on_path("other"), in_first_too);
  EXPECT_EQ(find_on_path("absent"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  EXPECT_EQ(find_on_path("../tool"), std::nullopt);

  // Without PATH nothing is found, as no default list takes its place.
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
