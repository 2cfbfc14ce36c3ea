#include <gtest/gtest.h>

#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "cluster/test_support.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

TEST(RunProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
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
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  EXPECT_FALSE(run_process(not_executable, {}).ok());
}

TEST(RunProcessWithInputTest, FeedsInputAndCapturesBothStreams) {
  TempDir dir;
  const auto script =
      dir.write_script("filter", R"(tr a-z A-Z; printf 'note for %s\n' "$1" >&2; exit 4)");
  auto run = run_process_with_input(script, {"a b"}, "hello\nworld");
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(run));
  const auto& output = std::get<PipedProcessOutput>(run);
  EXPECT_TRUE(output.exited);
  EXPECT_EQ(output.exit_code, 4);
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
  const std::string input(500000, 'i');
  auto run = run_process_with_input(script, {}, input, 1000);
  ASSERT_TRUE(std::holds_alternative<PipedProcessOutput>(run));
  const auto& output = std::get<PipedProcessOutput>(run);
  EXPECT_EQ(output.exit_code, 0);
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
  ASSERT_TRUE(std::holds_alternative<PipedProcessFailure>(unread));
  EXPECT_EQ(std::get<PipedProcessFailure>(unread).stage, PipedProcessFailure::Stage::WriteInput);
  EXPECT_EQ(std::get<PipedProcessFailure>(unread).reason, "Broken pipe");
}

TEST(PathListTest, SplitsAtTheSeparatorKeepingEmptyEntries) {
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(path_list_separator(), ':');
  EXPECT_EQ(split_path_list("/usr/bin:/bin"), (Paths{"/usr/bin", "/bin"}));
  EXPECT_EQ(split_path_list(""), (Paths{"."}));
  EXPECT_EQ(split_path_list(":/a::"), (Paths{".", "/a", ".", "."}));
  EXPECT_EQ(split_path_list("/with space/x;y"), (Paths{"/with space/x;y"}));
}

TEST(FindOnPathTest, FindsTheFirstExecutableInPathOrder) {
  TempDir first, second;
  std::ofstream(first.path() / "tool") << "not executable\n";
  const auto in_second = second.write_script("tool", "exit 0");
  const auto in_first_too = first.write_script("other", "exit 0");
  ScopedEnv env{{"PATH", "::" + (first.path() / "missing").string() + ":" + first.path().string() +
                             ":" + second.path().string()}};
  EXPECT_EQ(find_on_path("tool"), in_second);
  EXPECT_EQ(find_on_path("other"), in_first_too);
  EXPECT_EQ(find_on_path("absent"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  EXPECT_EQ(find_on_path("../tool"), std::nullopt);

  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
