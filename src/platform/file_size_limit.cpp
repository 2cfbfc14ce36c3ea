/*
 * Ignores SIGXFSZ for the whole process, and programs it executes inherit that.
 */
#include "platform/file_size_limit.hpp"

#include <csignal>

namespace corvane::platform {

void report_file_size_limit_as_error() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace corvane::platform
