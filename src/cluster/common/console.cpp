#include "cluster/common/console.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace corvane {
namespace {
std::atomic<bool> standard_output_kept_free{false};
}  // namespace

void keep_console_off_standard_output() { standard_output_kept_free = true; }

void write_console_line(ConsoleStream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::FILE* file = stream == ConsoleStream::Out && !standard_output_kept_free ? stdout : stderr;
  // One fwrite holds the stream's lock for the whole line; flushing keeps the
  // two streams in the order the events happened.
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace corvane
