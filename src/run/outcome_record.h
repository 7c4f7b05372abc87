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
// file, replaced as a whole, and one journal entry with a field of its own.
// Neither holds a secret: the outcome's name, an exit status and a time.
class OutcomeRecord {
public:
  // In the unit's StateDirectory=.
  static constexpr const char* file_name = "last-outcome";
  static constexpr const char* journal_field = "QUORVANE_OUTCOME";

  explicit OutcomeRecord(std::filesystem::path state_dir);

  // A record for a run that systemd started with a state directory (its
  // STATE_DIRECTORY); nothing for a run from a shell, which records nothing.
  static std::optional<OutcomeRecord> for_unit(const std::optional<std::string>& state_directory);

  // What the exit status cannot tell: a No, a session gone, a refusal, a skip.
  void note(Outcome outcome);

  // Records the noted outcome, else what the status says: installed for 0,
  // refused for a refused login connection (4), failed for any other. A refusal goes to the journal
  // only: it is no run, and the state file keeps showing the last run (a failed one until another
  // run ends). What cannot be recorded is said on standard error; the run's status stays.
  void write(int exit_status) noexcept;

  // The state file's line, e.g. "outcome=failed status=3 time=2026-12-15T08:00:00Z".
  static std::string state_line(Outcome outcome, int exit_status, std::time_t when);

  // The outcome as QUORVANE_OUTCOME= and the state file name it.
  static std::string_view name(Outcome outcome);

private:
  void replace_state_file(const std::string& line) const;

  std::filesystem::path state_dir;
  std::optional<Outcome> noted;
};

} // namespace quorvane
