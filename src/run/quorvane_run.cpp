#include "run/quorvane_run.h"

#include "platform/cloudshare_client.h"
#include "prompts/prompt_protocol.h"
#include "prompts/session_asker.h"
#include "run/command_line.h"
#include "run/exit_status.h"
#include "run/install_key.h"
#include "run/login_gate.h"
#include "run/login_notice.h"
#include "run/outcome_record.h"
#include "run/ready_check.h"
#include "run/settings.h"
#include "run/status_report.h"
#include "util/deferred_signals.h"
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

// A check's last line, whatever its end.
constexpr const char* checked_only = "\nChecked only: nothing was written";

// In the working directory, which the logger takes hold of once.
constexpr const char* log_name = "Quorvane.log";

// What the command line makes of a run that installs the key.
InstallOptions install_options(const CommandLine& line) {
  return {.dialogs = line.dialogs, .check = line.check};
}

// The run refuses whoever connected: one line for the journal (`who`, the
// uid, for an admin), the reason to the session, and nothing else.
ExitStatus refuse(LineSocket& session, const std::string& refusal, const std::string& who = "") {
  std::cerr << "quorvane: " << who << refusal << std::endl;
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
  if (auto refusal = gate.refusal_for(peer)) {
    return refuse(session, *refusal, "refused user " + std::to_string(peer) + ": ");
  }
  // Whatever follows, the session knows that a run took its connection.
  session.send(prompt_protocol::encode(prompt_protocol::Started{}));
  logger.emplace(log_name);
  // The student must hear why no key came, whatever ended the run: a second
  // handle on the connection outlives the one the question goes through.
  LineSocket teller(UniqueFd(::fcntl(session.fd(), F_DUPFD_CLOEXEC, 0)));
  const auto tell_failed = [&](LoginTrouble trouble) {
    // Once the key is in place, the notice told the student so.
    if (outcome->noted_installed()) return;
    teller.send(prompt_protocol::encode(prompt_protocol::Failure{login_notice::failure(trouble)}));
  };
  try {
    const ExitStatus status =
        install_key(*logger, install_options(line), outcome, std::move(session));
    if (status == ExitStatus::bad_settings) tell_failed(LoginTrouble::not_set_up);
    if (status == ExitStatus::no_key) {
      tell_failed(outcome->platform_unreachable() ? LoginTrouble::platform_unreachable
                                                  : LoginTrouble::no_key_yet);
    }
    return status;
  } catch (const PlatformUnreachable&) {
    tell_failed(LoginTrouble::platform_unreachable);
    throw;
  } catch (const stop_wait::StopRequested&) {
    tell_failed(LoginTrouble::stopped);
    throw;
  } catch (...) {
    tell_failed(LoginTrouble::other);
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
  const std::string socket_path =
      process_env("QUORVANE_SOCKET").value_or(CommandLine::default_socket);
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
    CommandLine::print_usage(std::cout);
    return ExitStatus::done;
  }
  if (line.version) {
    std::cout << "quorvane " QUORVANE_BUILD "\n" << std::flush;
    return ExitStatus::done;
  }
  if (line.status) {
    const auto state_dir = process_env("STATE_DIRECTORY");
    return static_cast<ExitStatus>(
        StatusReport(OutcomeRecord(state_dir && !state_dir->empty()
                                       ? *state_dir
                                       : OutcomeRecord::default_state_dir))
            .print(std::cout, line.wait));
  }
  if (line.unit_stopped || line.socket_started) {
    // The units' own hooks: they record, and their status is that of the record alone.
    if (auto record = OutcomeRecord::for_unit(process_env("STATE_DIRECTORY"))) {
      if (line.socket_started) {
        record->write_setup();
      } else {
        record->write_unit_end(process_env("SERVICE_RESULT").value_or(""),
                               process_env("EXIT_CODE").value_or(""),
                               process_env("EXIT_STATUS").value_or(""));
      }
    }
    return ExitStatus::done;
  }
  if (line.ready) return ready_check::run(process_env, std::cout, outcome);
  if (line.check) {
    // A check writes no file, not even the log: its lines go to standard
    // output only.
    logger.emplace(std::cout);
    const ExitStatus status = install_key(*logger, install_options(line), outcome);
    logger->log(checked_only);
    return status;
  }
  if (line.ask) return ask_in_session();
  if (line.login) return run_login(line, logger, outcome);
  // A run that a unit started leaves its outcome for monitoring.
  outcome = OutcomeRecord::for_unit(process_env("STATE_DIRECTORY"));
  logger.emplace(log_name);
  return install_key(*logger, install_options(line), outcome);
}

// An abnormal end: one line on standard error, and the same reason as the
// last line of the log when there is one that still works.
void report_abnormal_end(std::string_view reason, Logger* logger) noexcept {
  // The journal's too: no line it could split.
  std::cerr << Logger::bounded_lines("quorvane: " + std::string(reason)) << std::endl;
  if (!logger) return;
  try {
    logger->log("Error: " + std::string(reason));
  } catch (...) {
    // Standard error already has the reason.
  }
}

// The run's steps, its abnormal end and its outcome record; a stop request
// that cut a step short ends the process here, once recorded.
int run_and_record(const CommandLine& line) noexcept {
  std::optional<Logger> logger;
  std::optional<OutcomeRecord> outcome;
  try {
    const auto status = static_cast<int>(run_steps(line, logger, outcome));
    if (outcome) outcome->write(status);
    return status;
  } catch (const stop_wait::StopRequested& stop) {
    // Its words say what was cut short, and what became of the files.
    try {
      if (logger) logger->log(stop.what());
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

} // namespace

int run(int argc, char** argv) noexcept {
  // A console whose reader went away must not kill the run half-way: writes
  // to it then fail with EPIPE, and the log file still gets every line.
  std::signal(SIGPIPE, SIG_IGN);
  // The process holds the client secret, the token and the key: no core
  // dump of it, and no other process of the same user may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  const CommandLine line = CommandLine::read({argv, static_cast<std::size_t>(argc)});
  // A stop request (a unit stopped, or past its time limit) is held back for
  // the whole run: every wait, request and box ends early on it, the run
  // records that it failed, and only then ends by the signal. The student's
  // side keeps the default: it records nothing, and a logout ends it.
  std::optional<DeferredSignals> stops;
  // So does a wait for the status, which writes nothing.
  if (!line.ask && !line.status) stops.emplace();
  const int status = run_and_record(line);
  // One that came after the last step: the run's end is recorded as it was.
  if (const auto signal = DeferredSignals::held_back()) stop_wait::end_by(*signal);
  return status;
}

} // namespace quorvane
