#pragma once

namespace quorvane {

// What the run's exit status tells a course admin. Only run/ decides it.
enum class ExitStatus : int {
  done = 0,          // completed, whether or not a file was found, or declined
  no_key = 1,        // nothing to install: the manual page's EXIT STATUS says when
  not_ready = 1,     // --ready: the settings are not set up yet, so a unit skips its run
  bad_settings = 2,  // the settings file cannot be used; nothing was requested
  abnormal_end = 3,  // an unexpected failure; one line on standard error
  login_refused = 4, // the user who connected may not start a login run now
  left_alone = 5,    // completed, but left a target alone; the log's "Error: " lines say which
};

} // namespace quorvane
