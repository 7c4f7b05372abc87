#include "run/quorvane_run.h"

#include "install/file_editor.h"
#include "install/key_text.h"
#include "platform/cloudshare_client.h"
#include "prompts/prompt_protocol.h"
#include "prompts/session_asker.h"
#include "prompts/tk_popup_manager.h"
#include "run/exit_status.h"
#include "run/login_gate.h"
#include "run/outcome_record.h"
#include "run/ready_check.h"
#include "run/settings.h"
#include "run/target_files.h"
#include "util/logger.h"
#include "util/stop_wait.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

struct CommandLine {
  bool dialogs = true; // no -s or /s
  bool check = false;
  bool help = false;
  bool version = false;
  bool login = false; // a root run asking through the session that connected
  bool ask = false;   // the student's session side of such a run
  bool ready = false; // the units' start condition: are the settings set up?
};

// What the student is told when a login run ends without the key; the log
// says why.
constexpr const char* not_installed_now =
    "the key could not be installed now; it will be tried again at the next login";

// A check's last line, whatever its end.
constexpr const char* checked_only = "\nChecked only: nothing was written";

// In the working directory, which the logger takes hold of once.
constexpr const char* log_name = "Quorvane.log";

// Where the login set-up's socket listens.
constexpr const char* default_socket = "/run/quorvane.sock";

// Each switch counts anywhere, the program's own name included, and only as
// an exact match; anything else is ignored.
CommandLine read_command_line(std::span<char* const> args) {
  CommandLine line;
  for (std::string_view arg : args) {
    if (arg == "-s" || arg == "/s") line.dialogs = false;
    if (arg == "--check") line.check = true;
    if (arg == "--help") line.help = true;
    if (arg == "--version") line.version = true;
    if (arg == "--login") line.login = true;
    if (arg == "--ask") line.ask = true;
    if (arg == "--ready") line.ready = true;
  }
  return line;
}

void print_usage() {
  std::cout << "Usage: quorvane [-s | /s] [--check] [--help] [--version]\n"
               "       quorvane --ready\n"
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
               "  --ask      in the student's desktop session: show the question of the\n"
               "             login run (quorvane.socket) in a dialog and answer it\n"
               "  --login    the login run itself, started by quorvane.socket as root\n"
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
               "     name, or the key is empty, too long or holds unsafe characters)\n"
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

// The settings file holds the client secret: only its owner should read it.
void warn_if_readable(Logger& logger, const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code ignored;
  const perms mode = std::filesystem::status(file, ignored).permissions();
  if (mode != perms::unknown && (mode & (perms::group_read | perms::others_read)) != perms::none) {
    logger.log("Warning: settings file " + file.string() +
               " can be read by group or others; it holds the client secret (chmod 600 " +
               file.string() + ")");
  }
}

// The question's face: none in a silent run or a check, the student's session
// in a login run, else a window of this process's own, which a root process
// never opens: the display's settings are the student's, and they can make
// the toolkit load code of theirs.
TkPopupManager make_popups(const CommandLine& line, std::optional<LineSocket> session,
                           Logger& logger) {
  const bool dialogs = line.dialogs && !line.check;
  if (dialogs && session) return TkPopupManager(std::move(*session), logger);
  if (dialogs && ::geteuid() == 0) {
    throw std::runtime_error("a run as root opens no dialogs; run with -s for a silent install, "
                             "or use the login set-up (quorvane.socket)");
  }
  return TkPopupManager(dialogs, logger);
}

// From the settings to the last file. With `line.check` nothing is asked and
// nothing written: the editor only says what it would do. `session`, in a
// login run, is where the question goes.
ExitStatus install_key(Logger& logger, const CommandLine& line,
                       std::optional<OutcomeRecord>& outcome,
                       std::optional<LineSocket> session = std::nullopt) {
  const auto settings_file = Settings::locate(process_env);
  auto loaded = Settings::load(settings_file, process_env);
  if (auto* why = std::get_if<SettingsError>(&loaded)) {
    logger.log("Error: " + why->message);
    std::cerr << "quorvane: " << why->message << std::endl;
    return ExitStatus::bad_settings;
  }
  const Settings& settings = std::get<Settings>(loaded);
  if (line.check && settings.client_secret_from_file) warn_if_readable(logger, settings_file);
  CloudshareClient client(
      settings.client_id, settings.client_secret, logger,
      {settings.metadata_base, settings.v3_api_base, settings.v4_api_base, settings.ca_file},
      RetryPolicy(settings.retry_seconds, RetryPolicy::Clock::now(), RetryPolicy::system_random()));
  FileEditor editor(logger, /*dry_run=*/line.check);
  // With dialogs on, the window system is opened here, before any request.
  TkPopupManager popups = make_popups(line, std::move(session), logger);

  auto classid = client.get_class_id();
  if (!classid) return ExitStatus::no_key; // the client logged why

  auto class_name = client.get_class_name(*classid);
  if (!class_name) return ExitStatus::no_key;

  auto token = client.get_access_token();
  if (!token) return ExitStatus::no_key;

  auto openai_key = client.get_openai_key(*class_name, *token);
  if (!openai_key || openai_key->empty()) {
    logger.log("No key provided in VM metadata");
    return ExitStatus::no_key;
  }

  // Refused before anything is asked or written; the editor takes nothing
  // else.
  const auto safe_key = key_text::check_key(*openai_key);
  if (!safe_key) {
    logger.log("Error: " + key_text::key_problem(*openai_key).value_or("") +
               "; nothing was installed.");
    return ExitStatus::no_key;
  }

  if (!popups.ask_install()) { // the prompt logged the No
    if (outcome) {
      outcome->note(popups.session_gave_no_answer() ? Outcome::session_gone : Outcome::declined);
    }
    return ExitStatus::done;
  }

  // Both ways, always, the assignments first.
  const bool updated =
      editor.update_key_in_files(paths_written(target_files, KeyWriting::assignments), *safe_key);
  const bool replaced =
      editor.replace_file_with_key(paths_written(target_files, KeyWriting::whole_file), *safe_key);
  if (updated || replaced) popups.notify_success();
  if (!line.check) logger.log("\nAll listed files have been edited if found, Exiting");
  // Monitoring by exit status must see a home where something was refused.
  return editor.left_a_target_alone() ? ExitStatus::left_alone : ExitStatus::done;
}

// The run refuses whoever connected: one line for the journal, the reason
// to the session, and nothing else.
ExitStatus refuse(LineSocket& session, const std::string& refusal) {
  std::cerr << "quorvane: " << refusal << std::endl;
  session.send(prompt_protocol::encode(prompt_protocol::Refusal{refusal}));
  return ExitStatus::login_refused;
}

// A root run for whoever connected to quorvane.socket, asking them. The
// connection and the peer are checked before anything else, the log
// included: a refused connection reads no settings, leaves the last run's
// log alone, and costs little more than the process's start.
ExitStatus run_login(const CommandLine& line, std::optional<Logger>& logger,
                     std::optional<OutcomeRecord>& outcome) {
  LineSocket session(LoginGate::passed_connection());
  const uid_t peer = LoginGate::peer_uid(session.fd());
  if (auto refusal = LoginGate::stranger_refusal(peer)) return refuse(session, *refusal);
  // From here on the run is the student's (or root's): its end is an outcome.
  // Another user's connection, or a wrong one, stays cheap and quiet.
  outcome = OutcomeRecord::for_unit(process_env("STATE_DIRECTORY"));
  const auto state_dir = process_env("STATE_DIRECTORY");
  if (!state_dir || state_dir->empty()) {
    throw std::runtime_error("--login needs STATE_DIRECTORY, as quorvane@.service sets it");
  }
  LoginGate gate(*state_dir);
  if (auto refusal = gate.refusal_for(peer)) return refuse(session, *refusal);
  // Whatever follows, the session knows that a run took its connection.
  session.send(prompt_protocol::encode(prompt_protocol::Started{}));
  logger.emplace(log_name);
  // The student must hear why no key came, whatever ended the run: a second
  // handle on the connection outlives the one the question goes through.
  LineSocket teller(UniqueFd(::fcntl(session.fd(), F_DUPFD_CLOEXEC, 0)));
  const auto tell_failed = [&] {
    teller.send(prompt_protocol::encode(prompt_protocol::Failure{not_installed_now}));
  };
  try {
    const ExitStatus status = install_key(*logger, line, outcome, std::move(session));
    if (status == ExitStatus::no_key || status == ExitStatus::bad_settings) tell_failed();
    return status;
  } catch (...) {
    tell_failed();
    throw;
  }
}

// The student's side of a login run. A root process never opens the toolkit
// here either (as in make_popups), and a user who may not start a run starts
// nothing: the autostart entry runs in every user's desktop.
ExitStatus ask_in_session() {
  if (::geteuid() == 0) {
    throw std::runtime_error("--ask runs as the student in their desktop session, never as root");
  }
  if (auto refusal = LoginGate::stranger_refusal(::geteuid())) {
    std::cerr << "quorvane: " << *refusal << std::endl;
    return ExitStatus::login_refused;
  }
  const std::string socket_path = process_env("QUORVANE_SOCKET").value_or(default_socket);
  // The autostart entry runs in every desktop, the login set-up's or not.
  struct stat found;
  if (::lstat(socket_path.c_str(), &found) != 0 && errno == ENOENT) {
    std::cerr << "quorvane: no login set-up here (" << socket_path
              << " does not exist); nothing to ask" << std::endl;
    return ExitStatus::done;
  }
  SessionAsker asker(socket_path);
  const auto ending = asker.answer_until_done();
  if (ending.kind == SessionAsker::Ending::Kind::refused) {
    std::cerr << "quorvane: the login run refused: " << ending.reason << std::endl;
    return ExitStatus::login_refused;
  }
  if (ending.kind == SessionAsker::Ending::Kind::failed) {
    std::cerr << "quorvane: the login run installed no key: " << ending.reason << std::endl;
    return ExitStatus::no_key;
  }
  return ExitStatus::done;
}

// `logger` and `outcome` are emplaced here so that run() can log an abnormal
// end through the one and record it in the other.
ExitStatus run_steps(const CommandLine& line, std::optional<Logger>& logger,
                     std::optional<OutcomeRecord>& outcome) {
  if (line.help) {
    print_usage();
    return ExitStatus::done;
  }
  if (line.version) {
    std::cout << "quorvane " QUORVANE_VERSION "\n" << std::flush;
    return ExitStatus::done;
  }
  if (line.ready) return ready_check::run(process_env, std::cout, outcome);
  if (line.check) {
    // A check writes no file, not even the log: its lines go to standard
    // output only.
    logger.emplace(std::cout);
    const ExitStatus status = install_key(*logger, line, outcome);
    logger->log(checked_only);
    return status;
  }
  if (line.ask) return ask_in_session();
  if (line.login) return run_login(line, logger, outcome);
  // A run that a unit started leaves its outcome for monitoring.
  outcome = OutcomeRecord::for_unit(process_env("STATE_DIRECTORY"));
  logger.emplace(log_name);
  return install_key(*logger, line, outcome);
}

// An abnormal end: one line on standard error, and the same reason as the
// last line of the log when there is one that still works.
void report_abnormal_end(std::string_view reason, Logger* logger) noexcept {
  std::cerr << "quorvane: " << reason << std::endl;
  if (!logger) return;
  try {
    logger->log("Error: " + std::string(reason));
  } catch (...) {
    // Standard error already has the reason.
  }
}

} // namespace

int run(int argc, char** argv) noexcept {
  // A console whose reader went away must not kill the run half-way: writes
  // to it then fail with EPIPE, and the log file still gets every line.
  std::signal(SIGPIPE, SIG_IGN);
  // The process holds the client secret, the token and the key: no core
  // dump of it, and no other process of the same user may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  const CommandLine line = read_command_line({argv, static_cast<std::size_t>(argc)});
  std::optional<Logger> logger;
  std::optional<OutcomeRecord> outcome;
  try {
    const auto status = static_cast<int>(run_steps(line, logger, outcome));
    if (outcome) outcome->write(status);
    return status;
  } catch (const stop_wait::StopRequested& stop) {
    // Nothing was written yet: the waits all come before the question.
    try {
      if (logger) logger->log(std::string(stop.what()) + "; nothing was installed.");
    } catch (...) {
    }
    logger.reset();
    // As a shell reports an end by a signal.
    if (outcome) outcome->write(128 + stop.signal);
    stop_wait::end_by(stop.signal);
  } catch (const LogError& e) {
    report_abnormal_end(e.what(), nullptr); // the log itself failed
    if (outcome) outcome->write(static_cast<int>(ExitStatus::abnormal_end));
    return static_cast<int>(ExitStatus::abnormal_end);
  } catch (const std::exception& e) {
    report_abnormal_end(e.what(), logger ? &*logger : nullptr);
  } catch (...) {
    report_abnormal_end("unexpected failure", logger ? &*logger : nullptr);
  }
  // A check always ends with its own line.
  if (line.check && logger) {
    try {
      logger->log(checked_only);
    } catch (...) {
      // Standard error has the reason.
    }
  }
  if (outcome) outcome->write(static_cast<int>(ExitStatus::abnormal_end));
  return static_cast<int>(ExitStatus::abnormal_end);
}

} // namespace quorvane
