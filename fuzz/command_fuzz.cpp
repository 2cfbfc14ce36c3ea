// Feeds arbitrary bytes to the command and response readers and to command
// validation. Beyond crashes and sanitizer reports it checks that whatever
// the readers accept is written back as JSON they read to the same value, and
// that validation is deterministic.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cluster/protocol/command_protocol.hpp"
#include "cluster/protocol/command_validation.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

void check_command(std::string_view text) {
  auto command = corvane::Command::from_json(text);
  if (!command.ok()) {
    require(!command.error_message().empty(), "command error without text");
    return;
  }
  auto written = command->to_json();
  require(written.ok(), "accepted command cannot be written");
  auto reread = corvane::Command::from_json(*written);
  require(reread.ok(), "written command cannot be read back");
  require(*reread == *command, "command changed on a write/read round trip");

  // One clock at the command's own time so that the parameter rules run,
  // and one far away so that the timestamp rules run.
  corvane::TestClock clock;
  clock.set_wall_nanos(static_cast<corvane::UnixNanos>(command->timestamp) * 1'000'000'000);
  auto first = corvane::validate_command(*command, clock);
  auto second = corvane::validate_command(*command, clock);
  require(first.ok() == second.ok(), "validation is not deterministic");
  if (!first.ok()) {
    require(first.error() == second.error(), "validation error is not deterministic");
    require(!first.error().to_string().empty(), "validation error without text");
  }
  clock.set_unix_seconds(1'700'000'000);
  (void)corvane::validate_command(*command, clock);
  (void)corvane::validate_execute_task(*command, clock);
  (void)corvane::validate_load_shard(*command, clock);
}

void check_response(std::string_view text) {
  auto response = corvane::CommandResponse::from_json(text);
  if (!response.ok()) return;
  auto written = response->to_json();
  require(written.ok(), "accepted response cannot be written");
  auto reread = corvane::CommandResponse::from_json(*written);
  require(reread.ok(), "written response cannot be read back");
  require(*reread == *response, "response changed on a write/read round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_command(text);
  check_response(text);
  return 0;
}
