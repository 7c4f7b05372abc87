#pragma once

namespace quorvane {

// The whole run, from the command line to the exit status. Every abnormal
// end is caught here, once, and reported as one line on standard error and,
// when the log can still be written, as its last line.
int run(int argc, char** argv) noexcept;

} // namespace quorvane
