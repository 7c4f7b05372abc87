#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// What a run came to, in the words monitoring filters on.
enum class Outcome {
  installed,    // completed with status 0: the key is in every target file found
  declined,     // the student answered No
  session_gone, // login set-up: the student's session went away before answering
  refused,      // login set-up: the user who connected may not start a run now
  failed,       // any other end; its exit status goes with it
  skipped,      // the settings are not ready: the unit's run did not start
};

// Leaves a unit's run outcome where monitoring looks: one line in a state
// file, replaced as a whole, one journal entry with a field and a message id
// of its own, and Prometheus metrics in node-exporter's textfile directory
// where there is one. None holds a secret: the outcome's name, an exit
// status and times; all may be read by any local monitoring agent.
class OutcomeRecord {
public:
  // In the unit's StateDirectory=.
  static constexpr const char* file_name = "last-outcome";
  static constexpr const char* journal_field = "QUORVANE_OUTCOME";
  // The outcome entry's MESSAGE_ID; packaging/quorvane.catalog explains it.
  static constexpr const char* message_id = "4508dcd7c6e44a849c200ac73306ecec";
  // Where Debian's prometheus-node-exporter reads *.prom files by default.
  static constexpr const char* default_textfile_dir = "/var/lib/prometheus/node-exporter";
  static constexpr const char* metrics_name = "quorvane.prom";
  // The units' StateDirectory=, where --status looks unless STATE_DIRECTORY
  // says, and where a check or a run by hand finds the units' kept hold.
  static constexpr const char* default_state_dir = "/var/lib/quorvane";

  // What a state line says of the run it records.
  struct Recorded {
    Outcome outcome = Outcome::failed;
    int exit_status = 0;
    std::time_t when = 0;
    std::optional<std::time_t> installed;
    std::string boot;   // the kernel's boot id, for a line written in that boot
    std::string result; // systemd's result, for a start that ended before the run could record
  };

  // The boot a record is written in: the kernel's id for it, and when it began (as node-exporter's
  // node_boot_time_seconds).
  struct Boot {
    std::string id;
    std::time_t time = 0;
  };
  static Boot this_boot();

  // The set-up this VM runs: "login" while quorvane.socket listens, else "boot".
  static std::string_view setup();

  explicit OutcomeRecord(std::filesystem::path state_dir,
                         std::filesystem::path textfile_dir = default_textfile_dir);

  // A record for a run that systemd started with a state directory (its
  // STATE_DIRECTORY); nothing for a run from a shell, which records nothing.
  static std::optional<OutcomeRecord> for_unit(const std::optional<std::string>& state_directory);

  // What the exit status cannot tell: a No, a session gone, a refusal, a skip.
  void note(Outcome outcome);
  // Whether installed was noted: every write is done, whatever ends the run now.
  bool noted_installed() const { return noted == Outcome::installed; }

  // No key came for want of the platform (no reply, busy or failing): what
  // the student is told, beside the outcome.
  void note_platform_unreachable() { platform_was_unreachable = true; }
  bool platform_unreachable() const { return platform_was_unreachable; }

  // Records the noted outcome, else what the status says: installed for 0,
  // refused for a refused login connection (4), failed for any other. A refusal goes to the journal
  // only: it is no run, and the state file keeps showing the last run (a failed one until another
  // run ends). What cannot be recorded is said on standard error; the run's status stays.
  void write(int exit_status) noexcept;

  // A unit's ExecStopPost=, with systemd's SERVICE_RESULT, EXIT_CODE and EXIT_STATUS: records a
  // start that ended before the run could record it (a credential that cannot be decrypted, a
  // sandbox that cannot be set up, a kill), as failed with systemd's result. What the run ended
  // itself (its own statuses, or a stop it deferred) it has recorded already.
  void write_unit_end(std::string_view service_result, std::string_view exit_code,
                      std::string_view exit_status) noexcept;

  // The login socket's start, every boot: the metrics say that this VM waits for a login, with the
  // last run's outcome as the state file has it.
  void write_setup() noexcept;

  // The state file's last line, read back; nothing without one.
  std::optional<Recorded> last() const;
  static std::optional<Recorded> parse(const std::string& line);

  // The state file's line, e.g. "outcome=failed status=3 time=2026-12-15T08:00:00Z
  // installed=2026-12-14T08:00:00Z": `installed`, when a run last installed the key, is
  // `when` for an installed outcome, else carried over from the line before.
  static std::string state_line(Outcome outcome, int exit_status, std::time_t when,
                                std::optional<std::time_t> installed = std::nullopt);
  // The same, with systemd's result (when it has one) and the boot.
  static std::string state_line(const Recorded& run);

  // The textfile collector's metrics for the same: the outcome as a label,
  // the exit status, when the run ended and when the key was last installed
  // (0: never, as far as the state file tells).
  static std::string metrics(Outcome outcome, int exit_status, std::time_t when,
                             std::optional<std::time_t> installed);
  // Where the metrics come from, before the last run's: the build, the set-up, the boot they were
  // written in, and whether the last run ran in it.
  static std::string context_metrics(std::string_view setup, std::time_t boot_time, bool this_boot);

  // The outcome as QUORVANE_OUTCOME= and the state file name it.
  static std::string_view name(Outcome outcome);

private:
  void record(const Recorded& run);
  void write_metrics(const std::optional<Recorded>& run, const Boot& boot);

  std::filesystem::path state_dir;
  std::filesystem::path textfile_dir;
  std::optional<Outcome> noted;
  bool platform_was_unreachable = false;
};

} // namespace quorvane
