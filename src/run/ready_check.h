#pragma once

#include "run/exit_status.h"
#include "run/outcome_record.h"
#include "run/settings.h"

#include <iosfwd>
#include <optional>

// `quorvane --ready`: the units' start condition (ExecCondition=), which asks
// the same settings code as a run, with the unit's own environment.
namespace quorvane::ready_check {

// done when a run should start: the settings can be used, or are wrong in a
// way the run then reports (status 2, visibly). not_ready when they are not
// set up yet (the file is missing, or a value in use still holds the
// placeholder): one line on `out` says why, no value shown, and a unit's run
// is recorded as skipped in `outcome`. Makes no request and writes no log.
ExitStatus run(const EnvLookup& environment, std::ostream& out,
               std::optional<OutcomeRecord>& outcome);

} // namespace quorvane::ready_check
