/*
 * Checks the one-line report on this boot's last run and the status that print() returns with it.
 * Each test builds the report on a record in a temporary directory, with or without a state line,
 * and prints to a string stream. A line counts only if it carries the current boot's id.
 */
#include "run/status_report.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sstream>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(StatusReport, ThisBootsOutcomeAndAStatusForEach) {
  // The real id of the running boot, since a line with another one is reported as outcome=none.
  const auto boot = OutcomeRecord::this_boot().id;
  struct Case {
    std::string state; // the state file's line; empty: none
    std::string shown; // after "setup=... "
    int status;
  };
  const std::string time = " time=2027-01-04T05:00:00Z";
  // The report keeps the outcome, status, result and time but leaves out installed= and boot=.
  const Case cases[] = {
      {"", "outcome=none\n", 6},
      {"outcome=installed" + time + " installed=2027-01-04T05:00:00Z boot=" + boot,
       "outcome=installed" + time + "\n", 0},
      {"outcome=failed status=243 result=exit-code" + time + " boot=" + boot,
       "outcome=failed status=243 result=exit-code" + time + "\n", 1},
      {"outcome=skipped" + time + " boot=" + boot, "outcome=skipped" + time + "\n", 2},
      {"outcome=session-gone" + time + " boot=" + boot, "outcome=session-gone" + time + "\n", 4},
      // An earlier boot's, or one from before the boot was written: no run yet in this one.
      {"outcome=installed" + time + " boot=0123456789abcdef0123456789abcdef", "outcome=none\n", 6},
      {"outcome=installed" + time, "outcome=none\n", 6},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.state.empty()) write_text(dir / OutcomeRecord::file_name, c.state + "\n");
    std::ostringstream out;
    EXPECT_EQ(StatusReport(OutcomeRecord(dir.path)).print(out, std::nullopt), c.status) << c.state;
    EXPECT_EQ(out.str(), "setup=" + std::string(OutcomeRecord::setup()) + " " + c.shown);
  }
}

TEST(StatusReport, AWaitEndsWithTheTimeGivenAndNeedsANumber) {
  TempDir dir;
  std::ostringstream out;
  // Nothing is recorded and the wait is 0, so it ends with 6, the status for no run in this boot.
  EXPECT_EQ(StatusReport(OutcomeRecord(dir.path)).print(out, "0"), 6);
  for (const char* bad : {"", "-1", "10s", "ten"}) {
    EXPECT_THROW(StatusReport(OutcomeRecord(dir.path)).print(out, std::string_view(bad)),
                 std::runtime_error)
        << bad;
  }
}

} // namespace
} // namespace quorvane
