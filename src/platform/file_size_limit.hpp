#pragma once
// A process may be given a limit on the size of the files it writes. By
// default, a write past it ends the process with a signal; after this call
// the write fails instead (EFBIG), so that the node reports it like any
// other write error and keeps running.

namespace corvane::platform {

void report_file_size_limit_as_error();

}  // namespace corvane::platform
