/*
 * Loads the settings as a run does and maps the result to an exit status, turning only a not-ready
 * error into a skip.
 */
#include "run/ready_check.h"

#include <ostream>

namespace quorvane::ready_check {

ExitStatus run(const EnvLookup& environment, std::ostream& out,
               std::optional<OutcomeRecord>& outcome) {
  const auto loaded = Settings::load(Settings::locate(environment), environment);
  const auto* error = std::get_if<SettingsError>(&loaded);
  if (!error || !error->not_ready) return ExitStatus::done;
  out << "The settings are not ready, so the run is skipped: " << error->message << std::endl;
  // Stays unset when the check passes, so the caller then records nothing over the last run's
  // outcome.
  outcome = OutcomeRecord::for_unit(environment("STATE_DIRECTORY"));
  if (outcome) outcome->note(Outcome::skipped);
  return ExitStatus::not_ready;
}

} // namespace quorvane::ready_check
