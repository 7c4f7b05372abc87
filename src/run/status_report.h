#pragma once

#include "run/exit_status.h"
#include "run/outcome_record.h"

#include <optional>
#include <ostream>
#include <string_view>

namespace quorvane {

// --status: what this boot's run came to, from the state file the units' runs leave (readable by
// all: no root needed, and nothing secret in it), with a status that tells the outcomes apart.
class StatusReport {
public:
  // The statuses of --status; 3 stays an abnormal end, as for every mode.
  enum class Status : int {
    installed = 0,
    failed = 1,
    skipped = 2,
    declined = 4, // the student answered No, or their session gave no answer
    not_run = 6,  // no run has ended in this boot yet
  };

  explicit StatusReport(OutcomeRecord state) : record(std::move(state)) {}

  // This boot's run, or nothing before one has ended.
  std::optional<OutcomeRecord::Recorded> this_boots_run() const;

  // The line --status prints, e.g. "setup=boot outcome=failed status=243 result=exit-code
  // time=2027-01-04T05:00:00Z", or "setup=login outcome=none" before a run.
  static std::string line(std::string_view setup,
                          const std::optional<OutcomeRecord::Recorded>& run);
  static Status status_of(const std::optional<OutcomeRecord::Recorded>& run);

  // Prints this boot's outcome, once one has ended or `wait` (a number of seconds, as given on
  // the command line) has passed.
  int print(std::ostream& out, std::optional<std::string_view> wait) const;

private:
  OutcomeRecord record;
};

} // namespace quorvane
