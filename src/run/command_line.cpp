/*
 * Turns the argument list into a plain record of switches, and prints the help text. The reader
 * makes one pass from front to back and keeps no state of its own; it reports no errors and acts
 * on nothing, so switches that make no sense together all come back set and the caller must choose
 * between them. The help text is written by hand apart from two paths taken from constants, so a
 * new switch or exit status has to be added there as well.
 */
#include "run/command_line.h"

#include "run/settings.h"

#include <string_view>

namespace quorvane {

// Each entry must be a real C string: building a string_view from a null pointer is undefined, so
// the null that ends argv must stay outside the span. An empty span gives the defaults.
CommandLine CommandLine::read(std::span<char* const> args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Nothing sets this back to true, so one silent switch wins wherever it stands.
    if (arg == "-s" || arg == "/s") line.dialogs = false;
    if (arg == "--check") line.check = true;
    if (arg == "--help") line.help = true;
    if (arg == "--version") line.version = true;
    if (arg == "--login") line.login = true;
    if (arg == "--ask") line.ask = true;
    if (arg == "--ready") line.ready = true;
    if (arg == "--status") line.status = true;
    // Asking to wait implies the status report, so --wait 30 alone acts as --status --wait 30.
    if (arg == "--wait") {
      line.status = true;
      // The increment consumes the value, so it is not read as a switch: --wait --check stores
      // "--check" and leaves check false. As the last argument, --wait stores an empty string,
      // which still differs from no --wait at all. When repeated, the last one counts: --wait 5
      // --wait 9 keeps "9".
      line.wait = i + 1 < args.size() ? std::string(args[++i]) : std::string();
    }
    if (arg == "--unit-stopped") line.unit_stopped = true;
    if (arg == "--socket-started") line.socket_started = true;
  }
  return line;
}

void CommandLine::print_usage(std::ostream& out) {
  // The default paths are streamed in from their constants, so the help follows when they change.
  // Adjacent literals join with no separator, so each line needs its own line feed.
  out << "Usage: quorvane [-s | /s] [--check] [--help] [--version]\n"
         "       quorvane --ready\n"
         "       quorvane --status [--wait SECONDS]\n"
         "       quorvane --ask | --login\n"
         "\n"
         "Installs the course's OpenAI API key on this lab VM, logging each step to\n"
         "standard output and to Quorvane.log in the working directory.\n"
         "\n"
         "  -s, /s     no dialogs: install at once, no display needed\n"
         "  --check    make the same requests and show what would be written, on\n"
         "             standard output only; write nothing, not even the log\n"
         "  --ready    the units' start condition: status 0 to run, 1 to skip the run\n"
         "             while the settings file is missing or a value in use still\n"
         "             holds a placeholder; asks nothing and writes no log\n"
         "  --status   this boot's outcome (set-up, outcome, exit status, when), with\n"
         "             a status of its own: 0 installed, 1 failed, 2 skipped, 4 declined\n"
         "             or no answer from the session, 6 no run yet this boot; no root needed\n"
         "  --wait SECONDS  with --status: wait up to SECONDS for this boot's run to end\n"
         "  --ask      in the student's desktop session: show the question of the\n"
         "             login run (quorvane.socket) in a dialog and answer it\n"
         "  --login    the login run itself, started by quorvane.socket as root\n"
         "  --unit-stopped, --socket-started  for the units: record a start that\n"
         "             ended before its run, and the login set-up at each boot\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit\n"
         "\n"
         "Settings are read from the file named by QUORVANE_CONFIG, else from\n"
      << Settings::default_path
      << ".\n"
         "CLIENT_ID and CLIENT_SECRET, when set (even to empty text), take precedence\n"
         "over default_client_id and default_client_secret. --ask connects to the\n"
         "socket named by QUORVANE_SOCKET, else to "
      << default_socket
      << ".\n"
         "\n"
         "Exit statuses:\n"
         "  0  done, nothing left alone (whether or not files were found), or the\n"
         "     student answered No\n"
         "  1  no class id, a refused class lookup or one that names no class, no\n"
         "     access token, or no usable key (no listed training carries the class\n"
         "     name, or the key is empty, too long or holds unsafe characters);\n"
         "     --ask: the login run ended without installing the key\n"
         "  2  the settings cannot be used; nothing was requested\n"
         "  3  an abnormal end: a class, token or trainings request failed or timed\n"
         "     out, the trainings request was refused, a reply could not be read (no\n"
         "     trainings, say), or a file of root's, the log or the display failed;\n"
         "     standard error says which\n"
         "  4  --login: the user who connected may not start a run now; --ask: the\n"
         "     login run refused this user, or this user may not start one\n"
         "  5  done, but a target was left alone; its \"Error: \" line says why\n"
         "\n"
         "See quorvane(1).\n"
      << std::flush;
}

} // namespace quorvane
