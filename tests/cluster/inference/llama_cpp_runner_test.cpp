/*
 * Checks how llama-cli is run as a child process and how the program is found. A run refuses a
 * blank prompt or a missing model, starts the program with ten arguments, sends the prompt through
 * standard input while reading the output, waits for the end and cuts the reply out of what was
 * printed. The run tests use a fake program or small shell scripts. The search tests replace the
 * working directory and the environment variables, so an installed llama-cli cannot affect them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "cluster/inference/llama_cpp_runner.hpp"
#include "platform/processors.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The build has to define this macro as the path of the fake program.
const fs::path kFakeCli = CORVANE_FAKE_LLAMA_CLI;

// The fake program behaves as the word in its model file says.
class LlamaCliRunTest : public ::testing::Test {
 protected:
  // The file holds the mode word as its content, and it has to exist because a run refuses a
  // missing model.
  fs::path model(const std::string& mode) { return dir_.write_file(mode + ".gguf", mode); }

  // Fixes the token limit and sampling settings for tests in which they do not matter.
  p2p::Result<std::string> run(const std::string& mode, std::string_view prompt,
                               std::optional<std::uint32_t> threads = 2) {
    return run_llama_cli(kFakeCli, model(mode), prompt, 64, 0.7, 0.9, threads);
  }

  TempDir dir_;
};

TEST_F(LlamaCliRunTest, PassesExactlyTheTenArguments) {
  const fs::path model_path = model("args");
  auto reply = run_llama_cli(kFakeCli, model_path, "hello", 128, 0.7, 0.95, 3);
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  // The fake prints each argument in brackets on its own line. Comparing the whole reply shows
  // that nothing else is passed, and that the prompt is not among the arguments.
  EXPECT_EQ(*reply, "[-m]\n[" + model_path.string() +
                        "]\n[-n]\n[128]\n[--temp]\n[0.700]\n[--top-p]\n[0.950]\n[-t]\n[3]");

  // Without a thread count the processors available to us decide.
  auto defaulted = run_llama_cli(kFakeCli, model_path, "hello", 1, 0.0, 1.0, std::nullopt);
  ASSERT_TRUE(defaulted.ok()) << defaulted.error_message();
  // The expected count is computed with the same functions because it depends on the machine that
  // runs the test.
  const std::string threads =
      std::to_string(default_llama_threads(platform::available_processor_count()));
  EXPECT_NE(defaulted->find("[--temp]\n[0.000]\n[--top-p]\n[1.000]\n[-t]\n[" + threads + "]"),
            std::string::npos)
      << *defaulted;
}

// The third decimal is rounded, not cut off: 0.9996 becomes 1.000, while 0.1234 becomes 0.123.
TEST(LlamaCliArgsTest, WritesSamplingSettingsWithThreeDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.7, "0.700"},   {0.95, "0.950"}, {1.0, "1.000"},   {2.0, "2.000"},
                        {0.0, "0.000"},   {0.1234, "0.123"}, {0.9996, "1.000"}, {12.5, "12.500"}};
  for (const Case& c : cases) {
    const auto args = build_llama_cli_args("m.gguf", 5, c.value, c.value, 1);
    // Fatal, because the lines below index the list: 5 is the value after --temp and 7 the one
    // after --top-p.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[5], c.text) << c.value;
    EXPECT_EQ(args[7], c.text) << c.value;
  }
}

// A known count is used up to 16, so 32 gives 16 and 6 stays 6; an unknown count gives 4.
TEST(LlamaCliArgsTest, DefaultThreadCountIsCappedAtSixteen) {
  EXPECT_EQ(default_llama_threads(32u), 16u);
  EXPECT_EQ(default_llama_threads(16u), 16u);
  EXPECT_EQ(default_llama_threads(6u), 6u);
  EXPECT_EQ(default_llama_threads(1u), 1u);
  EXPECT_EQ(default_llama_threads(std::nullopt), 4u);
}

TEST_F(LlamaCliRunTest, TakesTheReplyAfterTheEchoedPrompt) {
  auto echoed = run("echo", "What is six times seven?");
  ASSERT_TRUE(echoed.ok()) << echoed.error_message();
  EXPECT_EQ(*echoed, "The answer is 42.");

  // A second echo ends the reply.
  auto repeated = run("repeat", "Say it twice");
  ASSERT_TRUE(repeated.ok()) << repeated.error_message();
  EXPECT_EQ(*repeated, "middle part");

  // Exit status 0 with nothing on standard output: standard error is the reply.
  auto stderr_only = run("stderr-only", "hello");
  ASSERT_TRUE(stderr_only.ok()) << stderr_only.error_message();
  EXPECT_EQ(*stderr_only, "only on stderr");
}

// The reply is the trimmed text between the first and second occurrence of the prompt, or up to
// the end if there is no second. Without an echo it is the whole standard output. Only when that
// leaves nothing is standard error used: "prompt \n prompt" has just white space between the
// echoes, so "err" is the reply, while "noise" is ignored because there was output.
TEST(LlamaReplyTest, FollowsTheEchoRules) {
  struct Case {
    const char* out;
    const char* err;
    const char* prompt;
    const char* reply;
  };
  const Case cases[] = {
      {"Q: hi\n  answer \n", "", "Q: hi", "answer"},
      {"log Q: hi answer Q: hi more Q: hi", "", "Q: hi", "answer"},
      {"  no echo here \n", "noise", "prompt", "no echo here"},
      {"prompt", "  from stderr \n", "prompt", "from stderr"},
      {"prompt \n prompt", "err", "prompt", "err"},
      {"", "", "prompt", ""},
      {" \n", " \t", "prompt", ""},
      // Unicode white space is trimmed too.
      {"Q\u00a0answer\u3000", "", "Q", "answer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_llama_reply(c.out, c.err, c.prompt), c.reply) << c.out;
  }
}

TEST_F(LlamaCliRunTest, ReadsWhileWritingSoAFloodingChildCannotDeadlock) {
  // The child prints 5 MiB before it reads anything, and the prompt is far
  // larger than a pipe holds: both sides would block if we wrote first.
  const std::string prompt(1 << 20, 'p');
  auto reply = run("flood", prompt);
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  // The prompt has 1048576 bytes and the child reports 1048577, since one more byte is written
  // after it.
  EXPECT_EQ(*reply, "received " + std::to_string(prompt.size() + 1) + " bytes");
}

// The model is missing too, so the message shows which check comes first. A prompt made of white
// space counts as empty.
TEST_F(LlamaCliRunTest, RefusesABlankPromptBeforeLookingAtTheModel) {
  auto reply = run_llama_cli(kFakeCli, dir_.path() / "missing.gguf", " \n\t\r\n ", 1, 0.7, 0.9, 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_message(), "Prompt is empty");
}

// The script would create the marker file as soon as it ran, so the marker's absence proves that
// the program was never started.
TEST_F(LlamaCliRunTest, RefusesAMissingModelWithoutStartingTheProgram) {
  const fs::path marker = dir_.path() / "started";
  const fs::path cli = dir_.write_script("cli", "touch '" + marker.string() + "'");
  const fs::path missing = dir_.path() / "missing.gguf";
  auto reply = run_llama_cli(cli, missing, "hello", 1, 0.7, 0.9, 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_message(), "Model file not found: " + missing.string());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LlamaCliRunTest, ReportsEachFailureWithItsText) {
  const fs::path no_program = dir_.path() / "no-such-llama-cli";
  // Prompt and model are both valid here, which leaves starting the program as the only step that
  // can fail.
  auto spawn = run_llama_cli(no_program, model("echo"), "hello", 1, 0.7, 0.9, 1);
  ASSERT_FALSE(spawn.ok());
  EXPECT_EQ(spawn.error_message(),
            "Failed to spawn llama-cli (" + no_program.string() + "): No such file or directory");

  // Standard error, trimmed, explains a failed run.
  auto failed = run("fail", "hello");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_message(), "llama-cli failed: bad model");

  // Ended by a signal: no exit code, so not a success either.
  auto crashed = run("crash", "hello");
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error_message(), "llama-cli failed: about to crash");

  // The child exits without reading; the prompt cannot all be written.
  auto unread = run("no-read", std::string(1 << 20, 'p'));
  ASSERT_FALSE(unread.ok());
  // The prompt has to be this large: a short one could fit in the pipe's buffer and be written
  // without an error. Writing to a pipe with no reader also raises SIGPIPE, which ends a process
  // by default, so this text can only be reported if the signal does not do so here.
  EXPECT_EQ(unread.error_message(), "Failed to write prompt to llama-cli stdin: Broken pipe");
}

TEST_F(LlamaCliRunTest, ReportsAFailedWait) {
  // With SIGCHLD ignored the system reaps children itself, so waiting for
  // one fails.
  struct sigaction ignore {};
  // The word struct is needed because a function of the same name hides the type.
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto reply = run("echo", "hello");
  ::sigaction(SIGCHLD, &old, nullptr);
  // The old handler is restored before this check, since a failed ASSERT returns at once and would
  // leave SIGCHLD ignored for the tests that follow.
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_message(), "Failed to wait for llama-cli: No child processes");
}

TEST_F(LlamaCliRunTest, DecodesInvalidOutputWithReplacementCharacters) {
  // The script reads all its input first, so that writing the prompt cannot fail. The shell's
  // printf turns the two octal escapes into the bytes FF and FE, which are not valid UTF-8; each
  // becomes its own U+FFFD, written EF BF BD.
  const fs::path cli = dir_.write_script("cli", "cat >/dev/null; printf 'ok \\377\\376 done'");
  auto reply = run_llama_cli(cli, model("x"), "hello", 1, 0.7, 0.9, 1);
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(*reply, "ok \xEF\xBF\xBD\xEF\xBF\xBD done");
}

// Starts each test with the three variables unset and an empty working directory, so the search
// finds only what the test creates. As cwd_ takes its path from work_, work_ has to be declared
// first.
class FindLlamaCliTest : public ::testing::Test {
 protected:
  FindLlamaCliTest()
      : cwd_(work_.path()),
        env_{{"LLAMA_CPP_CLI", std::nullopt}, {"PATHEXT", std::nullopt}, {"PATH", std::nullopt}} {}

  TempDir work_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

TEST_F(FindLlamaCliTest, TakesTheTrimmedVariableWithoutCheckingIt) {
  env_.set("LLAMA_CPP_CLI", "  /no/such dir/llama-cli \n");
  // Only the ends are trimmed; the space inside the path stays. The path does not exist and is
  // returned all the same.
  EXPECT_EQ(find_llama_cli(), fs::path("/no/such dir/llama-cli"));

  // Blank or not valid text: ignored, and the search goes on.
  TempDir bin;
  const fs::path on_path = bin.write_file("llama-cli");
  env_.set("PATH", bin.path().string());
  env_.set("LLAMA_CPP_CLI", " \t ");
  EXPECT_EQ(find_llama_cli(), on_path);
  // The byte FF never occurs in valid UTF-8.
  env_.set("LLAMA_CPP_CLI", "\xff/llama-cli");
  EXPECT_EQ(find_llama_cli(), on_path);
}

// A program on PATH is present throughout, so each result also shows that build outputs under
// llama.cpp come before PATH. The files are added from the weakest candidate to the strongest, and
// each new one has to displace the last.
TEST_F(FindLlamaCliTest, PrefersLlamaCppBuildOutputsInTheirOrder) {
  TempDir bin;
  bin.write_file("llama-cli");
  env_.set("PATH", bin.path().string());

  work_.write_file("llama.cpp/bin/llama-cli.exe");
  EXPECT_EQ(find_llama_cli(), fs::path("llama.cpp/bin/llama-cli.exe"));
  work_.write_file("llama.cpp/build/bin/Debug/llama.exe");
  EXPECT_EQ(find_llama_cli(), fs::path("llama.cpp/build/bin/Debug/llama.exe"));
  work_.write_file("llama.cpp/build/bin/Release/llama-cli.exe");
  EXPECT_EQ(find_llama_cli(), fs::path("llama.cpp/build/bin/Release/llama-cli.exe"));
  // A directory of the right name is not the program.
  fs::create_directories(work_.path() / "llama.cpp/build/bin/llama-cli");
  EXPECT_EQ(find_llama_cli(), fs::path("llama.cpp/build/bin/Release/llama-cli.exe"));
}

// The search goes directory by directory, and within one it tries the bare name first and then
// each extension in the order of PATHEXT.
TEST_F(FindLlamaCliTest, SearchesPathWithEachExtensionInOrder) {
  TempDir first, second;
  env_.set("PATH", first.path().string() + ":" + second.path().string());
  env_.set("PATHEXT", ".COM; ;.EXE");
  EXPECT_EQ(find_llama_cli(), std::nullopt);

  const fs::path exe = second.write_file("llama-cli.EXE");
  EXPECT_EQ(find_llama_cli(), exe);
  // Now .COM and .EXE both exist in the same directory, and .COM wins because PATHEXT lists it
  // first.
  const fs::path com = second.write_file("llama-cli.COM");
  EXPECT_EQ(find_llama_cli(), com);
  const fs::path bare = second.write_file("llama-cli");
  EXPECT_EQ(find_llama_cli(), bare);
  // An earlier directory wins whatever the extension; letter case is kept.
  second.write_file("llama-cli.exe");
  const fs::path first_exe = first.write_file("llama-cli.EXE");
  // The second directory still holds the bare name, which is the best match within a directory,
  // yet the first directory's .EXE is chosen.
  EXPECT_EQ(find_llama_cli(), first_exe);

  // Without PATH there is nothing to search.
  env_.set("PATH", std::nullopt);
  EXPECT_EQ(find_llama_cli(), std::nullopt);
}

// The colon at the end of PATH leaves an empty entry behind it, which is searched as "." and gives
// the "./" prefix. With PATHEXT unset, .BAT comes from the default list.
TEST_F(FindLlamaCliTest, AnEmptyPathEntryIsTheCurrentDirectory) {
  work_.write_file("llama-cli.BAT");
  env_.set("PATH", "/nonexistent-corvane-dir:");
  EXPECT_EQ(find_llama_cli(), fs::path("./llama-cli.BAT"));
}

// Entries are trimmed, blank ones dropped, and letter case and order kept.
TEST_F(FindLlamaCliTest, ExtensionsComeFromPathextOrTheDefaultList) {
  using List = std::vector<std::string>;
  EXPECT_EQ(llama_cli_path_extensions(), (List{".EXE", ".CMD", ".BAT", ".COM"}));
  env_.set("PATHEXT", ".COM; ;.EXE");
  EXPECT_EQ(llama_cli_path_extensions(), (List{".COM", ".EXE"}));
  env_.set("PATHEXT", " .py ;;.Sh;");
  EXPECT_EQ(llama_cli_path_extensions(), (List{".py", ".Sh"}));
  env_.set("PATHEXT", "");
  // Set but empty differs from unset: it gives no extensions at all, not the default list.
  EXPECT_EQ(llama_cli_path_extensions(), List{});
  env_.set("PATHEXT", ".EXE;\xff");
  // One invalid byte discards the whole value, including the usable .EXE, and the default list
  // applies.
  EXPECT_EQ(llama_cli_path_extensions(), (List{".EXE", ".CMD", ".BAT", ".COM"}));
}

}  // namespace
}  // namespace corvane
