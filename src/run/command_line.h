#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// What the command line asks for. Each switch counts anywhere, the program's
// own name included, and only as an exact match; anything else is ignored.
struct CommandLine {
  bool dialogs = true; // no -s or /s
  bool check = false;
  bool help = false;
  bool version = false;
  bool login = false;  // a root run asking through the session that connected
  bool ask = false;    // the student's session side of such a run
  bool ready = false;  // the units' start condition: are the settings set up?
  bool status = false; // this boot's outcome, for an admin or an image test
  // --wait's argument, as given (status reads it): how long to wait for this boot's run to end.
  std::optional<std::string> wait;
  bool unit_stopped = false;   // the run units' ExecStopPost=: a start that ended before the run
  bool socket_started = false; // the login socket's ExecStartPost=: the set-up, in the metrics

  // Where the login set-up's socket listens, unless QUORVANE_SOCKET says.
  static constexpr const char* default_socket = "/run/quorvane.sock";

  static CommandLine read(std::span<char* const> args);

  // The --help text.
  static void print_usage(std::ostream& out);
};

} // namespace quorvane
