#pragma once
// Console output shared by the node roles. Each call writes one whole line,
// so lines printed from several threads never mix within a line.

#include <string_view>

namespace corvane {

enum class ConsoleStream { Out, Err };

// Writes `text` and a line break to standard output or standard error.
void write_console_line(ConsoleStream stream, std::string_view text);

// Sends every line to standard error from now on: for a program whose
// standard output carries its answer alone.
void keep_console_off_standard_output();

}  // namespace corvane
