// Stands in for llama.cpp's llama-cli in the runner tests. It takes the same
// ten arguments; the file named by -m holds a word that says how to behave:
//
//   args         print each argument as "[arg]" on its own line
//   echo         echo the input, then an answer
//   repeat       echo the input, text, the prompt again, more text
//   fail         "  bad model \n" on standard error, exit status 1
//   flood        4 MiB on standard output and 1 MiB on standard error
//                before reading any input, then echo the input and report
//                how many bytes arrived
//   stderr-only  exit 0 with output on standard error alone
//   no-read      exit at once without reading the input
//   crash        end by SIGKILL after reading the input
//   reply [SEC]  echo the input, then "reply to {PROMPT}" (the prompt in
//                capitals, so that it is not taken for a second echo),
//                after sleeping SEC seconds when given: every node answers
//                alike, and a run lasts long enough to cut its node off
//                mid-request
//   slow [FILE]  start a grandchild "sleep 60", then sleep 60 s itself
//                before answering, so that a run can be timed out or
//                cancelled with two processes to kill; when the model file
//                names FILE after the word, "{own pid} {grandchild pid}\n"
//                is appended to it (a FIFO works too) once both are running
//
// Every mode except flood and no-read reads all of its input first.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string read_all_input() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// The input without the line feed the runner adds after the prompt.
std::string prompt_of(std::string input) {
  if (!input.empty() && input.back() == '\n') input.pop_back();
  return input;
}

// Starts "sleep 60" and reports both pids to `pid_file` (if named).
void start_grandchild_and_report(const std::string& pid_file) {
  char sleep_name[] = "sleep";
  char sleep_time[] = "60";
  char* sleep_argv[] = {sleep_name, sleep_time, nullptr};
  pid_t grandchild = 0;
  if (::posix_spawnp(&grandchild, "sleep", nullptr, nullptr, sleep_argv, environ) != 0) {
    std::_Exit(4);
  }
  if (pid_file.empty()) return;
  const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(5);
  write_all(fd, std::to_string(::getpid()) + " " + std::to_string(grandchild) + "\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-m") model = argv[i + 1];
  }
  std::string mode;
  std::string mode_argument;
  std::ifstream model_file(model);
  model_file >> mode;
  std::getline(model_file >> std::ws, mode_argument);

  if (mode == "no-read") return 0;

  if (mode == "flood") {
    const std::string line(1023, 'x');
    std::string out;
    for (int i = 0; i < 4096; ++i) out += line + "\n";
    write_all(STDOUT_FILENO, out);
    write_all(STDERR_FILENO, out.substr(0, out.size() / 4));
    const std::string prompt = prompt_of(read_all_input());
    write_all(STDOUT_FILENO, prompt + "\nreceived " + std::to_string(prompt.size() + 1) +
                                 " bytes\n");
    return 0;
  }

  const std::string input = read_all_input();
  const std::string prompt = prompt_of(input);
  if (mode == "args") {
    std::string out;
    for (int i = 1; i < argc; ++i) out += "[" + std::string(argv[i]) + "]\n";
    write_all(STDOUT_FILENO, out);
  } else if (mode == "echo") {
    write_all(STDERR_FILENO, "llama_model_loader: loaded meta data\n");
    write_all(STDOUT_FILENO, input + "\n  The answer is 42.  \n\n");
  } else if (mode == "repeat") {
    write_all(STDOUT_FILENO, prompt + "\n middle part \n" + prompt + " tail\n");
  } else if (mode == "fail") {
    write_all(STDERR_FILENO, "  bad model \n");
    return 1;
  } else if (mode == "stderr-only") {
    write_all(STDERR_FILENO, "\n  only on stderr \n");
  } else if (mode == "slow") {
    start_grandchild_and_report(mode_argument);
    ::sleep(60);
    write_all(STDOUT_FILENO, input + "\nfinally\n");
  } else if (mode == "reply") {
    if (!mode_argument.empty()) ::sleep(static_cast<unsigned>(std::stoul(mode_argument)));
    std::string shout = prompt;
    for (char& c : shout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_all(STDOUT_FILENO, input + "\nreply to " + shout + "\n");
  } else if (mode == "crash") {
    write_all(STDERR_FILENO, "about to crash\n");
    std::raise(SIGKILL);
  } else {
    write_all(STDERR_FILENO, "unknown mode: " + mode + "\n");
    return 2;
  }
  return 0;
}
