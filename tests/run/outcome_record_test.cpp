/*
 * Checks how the end of a run becomes one state line and a set of metrics, and when these reach
 * the disk. The formatters get fixed times and are compared as whole strings. The tests that write
 * build a record on a temporary directory, call write() or write_unit_end() and read the files
 * back. The state file is also the memory between runs: a later record takes the last install's
 * time from it, so several tests put an earlier line there first.
 */
#include "run/outcome_record.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace quorvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Gives the bare names, without the directory, in whatever order the iterator yields them. The
// callers expect one name or none, so they need no sorting; a test with more files would.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(OutcomeRecord, OneLineNamesTheOutcomeAFailuresStatusAndTheTime) {
  struct Case {
    Outcome outcome;
    // Shown in the line for a failure only: refused comes with 4 and skipped with 1, and neither
    // prints a status=.
    int status;
    std::string line;
  };
  const std::time_t when = 1797323045; // 2026-12-15 08:24:05 UTC
  const Case cases[] = {
      {Outcome::installed, 0,
       "outcome=installed time=2026-12-15T08:24:05Z installed=2026-12-15T08:24:05Z\n"},
      {Outcome::declined, 0, "outcome=declined time=2026-12-15T08:24:05Z\n"},
      {Outcome::session_gone, 0, "outcome=session-gone time=2026-12-15T08:24:05Z\n"},
      {Outcome::refused, 4, "outcome=refused time=2026-12-15T08:24:05Z\n"},
      {Outcome::failed, 3, "outcome=failed status=3 time=2026-12-15T08:24:05Z\n"},
      {Outcome::skipped, 1, "outcome=skipped time=2026-12-15T08:24:05Z\n"},
  };
  for (const auto& c : cases) {
    // No earlier install is passed here, so installed= appears only for the installed outcome,
    // which uses its own end time for it.
    EXPECT_EQ(OutcomeRecord::state_line(c.outcome, c.status, when), c.line);
  }
  // The last install, carried over by the runs after it.
  EXPECT_EQ(OutcomeRecord::state_line(Outcome::failed, 143, when, when - 86400),
            "outcome=failed status=143 time=2026-12-15T08:24:05Z installed=2026-12-14T08:24:05Z\n");
}

TEST(OutcomeRecord, TheStatusTellsInstalledFromFailedUnlessAnOutcomeWasNoted) {
  struct Case {
    // Without a note, write() works the outcome out from the status: 0 is installed, 4 leaves the
    // file alone, and the other values here are failures.
    std::optional<Outcome> noted;
    int status;
    std::string starts; // the state file's line, up to its time
  };
  const Case cases[] = {
      {std::nullopt, 0, "outcome=installed time="},
      {std::nullopt, 1, "outcome=failed status=1 time="},
      {std::nullopt, 5, "outcome=failed status=5 time="},
      {std::nullopt, 143, "outcome=failed status=143 time="},
      // A refused login connection is no run: the file keeps the last run's outcome.
      {std::nullopt, 4, "outcome=failed status=3 time=earlier"},
      {Outcome::declined, 0, "outcome=declined time="},
      {Outcome::skipped, 1, "outcome=skipped time="},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // This line makes both results visible: a recorded run must replace it, and the status 4 case
    // must still find it, time=earlier included.
    write_text(dir / OutcomeRecord::file_name, "outcome=failed status=3 time=earlier\n");
    OutcomeRecord record(dir.path);
    if (c.noted) record.note(*c.noted);
    record.write(c.status);
    // Replaced whole, and nothing else left beside it.
    EXPECT_TRUE(read_text(dir / OutcomeRecord::file_name).starts_with(c.starts)) << c.starts;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{OutcomeRecord::file_name});
  }
}

TEST(OutcomeRecord, TheLastInstallIsCarriedOverAndEveryFileIsReadableByMonitoring) {
  TempDir dir;
  const auto state = dir / "state";
  const auto textfiles = dir / "node-exporter";
  std::filesystem::create_directory(state);
  // The umask belongs to the whole process, so it is kept and put back further down. Under 0077 a
  // file created with mode 0644 ends up 0600, so the mode check at the end passes only if the
  // record sets the mode itself.
  const auto umask_before = ::umask(0077);  // as the units' UMask=
  OutcomeRecord(state, textfiles).write(1); // no textfile directory: no metrics, no error
  EXPECT_FALSE(std::filesystem::exists(textfiles));
  EXPECT_EQ(read_text(state / OutcomeRecord::file_name).find("installed="), std::string::npos);

  std::filesystem::create_directory(textfiles);
  // A new object for each write, so what the next one knows of this install can come only from the
  // files.
  OutcomeRecord(state, textfiles).write(0);
  const auto installed = read_text(state / OutcomeRecord::file_name);
  // The clock is real here, so the expected time is taken from the line itself. The 5 skips time=
  // and 20 is the length of a time such as 2026-12-15T08:24:05Z; the first time= is the run's end,
  // ahead of installed=.
  const auto when = installed.substr(installed.find("time=") + 5, 20);
  const auto boot = OutcomeRecord::this_boot().id;
  EXPECT_EQ(installed,
            "outcome=installed time=" + when + " installed=" + when + " boot=" + boot + "\n");
  OutcomeRecord(state, textfiles).write(143);
  EXPECT_EQ(read_text(state / OutcomeRecord::file_name).substr(0, 25), "outcome=failed status=143");
  EXPECT_TRUE(read_text(state / OutcomeRecord::file_name)
                  .ends_with(" installed=" + when + " boot=" + boot + "\n"));
  ::umask(umask_before);

  const auto metrics = read_text(textfiles / OutcomeRecord::metrics_name);
  EXPECT_NE(metrics.find("quorvane_last_outcome{outcome=\"failed\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("quorvane_last_exit_status 143\n"), std::string::npos);
  EXPECT_EQ(metrics.find("quorvane_key_installed_timestamp_seconds 0\n"), std::string::npos);
  EXPECT_TRUE(metrics.starts_with(OutcomeRecord::context_metrics(
      OutcomeRecord::setup(), OutcomeRecord::this_boot().time, /*this_boot=*/true)));
  for (const auto& file :
       {state / OutcomeRecord::file_name, textfiles / OutcomeRecord::metrics_name}) {
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644)) << file;
  }
  // The successful and the failed run both wrote here: the second must have replaced the first
  // one's file under the same name.
  EXPECT_EQ(names_in(textfiles), std::vector<std::string>{OutcomeRecord::metrics_name});
}

TEST(OutcomeRecord, MetricsShowTheOutcomeAsALabelAndTheTimes) {
  const std::time_t when = 1797323045;
  // The outcome given is 1 and the other four are 0. There is no series for refused, just as a
  // status of 4 leaves the state file alone. The install time is when - 60: 1797323045 - 60 =
  // 1797322985.
  EXPECT_EQ(OutcomeRecord::metrics(Outcome::declined, 0, when, when - 60),
            "# HELP quorvane_last_outcome The outcome of the last run a unit started (1 for it).\n"
            "# TYPE quorvane_last_outcome gauge\n"
            "quorvane_last_outcome{outcome=\"installed\"} 0\n"
            "quorvane_last_outcome{outcome=\"declined\"} 1\n"
            "quorvane_last_outcome{outcome=\"session-gone\"} 0\n"
            "quorvane_last_outcome{outcome=\"failed\"} 0\n"
            "quorvane_last_outcome{outcome=\"skipped\"} 0\n"
            "# HELP quorvane_last_exit_status The exit status of the last run (128 + the signal's "
            "number for a stopped one).\n"
            "# TYPE quorvane_last_exit_status gauge\n"
            "quorvane_last_exit_status 0\n"
            "# HELP quorvane_last_run_end_timestamp_seconds When the last run ended.\n"
            "# TYPE quorvane_last_run_end_timestamp_seconds gauge\n"
            "quorvane_last_run_end_timestamp_seconds 1797323045\n"
            "# HELP quorvane_key_installed_timestamp_seconds When a run last installed the key (0: "
            "never).\n"
            "# TYPE quorvane_key_installed_timestamp_seconds gauge\n"
            "quorvane_key_installed_timestamp_seconds 1797322985\n");
  // Without an install time the gauge is still written, with 0, so the series does not vanish.
  const auto never = OutcomeRecord::metrics(Outcome::failed, 2, when, std::nullopt);
  EXPECT_TRUE(never.ends_with("quorvane_key_installed_timestamp_seconds 0\n"));
}

TEST(OutcomeRecord, MetricsSayTheBuildTheSetUpAndTheBoot) {
  EXPECT_EQ(OutcomeRecord::context_metrics("login", 1797320000, false),
            "# HELP quorvane_build_info The build that wrote these metrics (1).\n"
            "# TYPE quorvane_build_info gauge\n"
            "quorvane_build_info{version=\"" QUORVANE_BUILD "\"} 1\n"
            "# HELP quorvane_setup_info The set-up this VM runs: boot (the timer) or login (the "
            "socket) (1).\n"
            "# TYPE quorvane_setup_info gauge\n"
            "quorvane_setup_info{setup=\"login\"} 1\n"
            "# HELP quorvane_boot_time_seconds The boot these metrics were written in, as "
            "node_boot_time_seconds.\n"
            "# TYPE quorvane_boot_time_seconds gauge\n"
            "quorvane_boot_time_seconds 1797320000\n"
            "# HELP quorvane_last_run_this_boot Whether the last run ran in this boot (1) or in an "
            "earlier one (0).\n"
            "# TYPE quorvane_last_run_this_boot gauge\n"
            "quorvane_last_run_this_boot 0\n");
  // The kernel's own boot time (/proc/stat), which node-exporter shows, within a second.
  const auto stat = read_text("/proc/stat");
  // The 6 skips the word btime and its space; stoll stops at the line's end, so the lines after it
  // do no harm.
  const auto btime = std::stoll(stat.substr(stat.find("btime ") + 6));
  EXPECT_LE(std::llabs(OutcomeRecord::this_boot().time - btime), 1);
}

TEST(OutcomeRecord, AUnitsEndIsRecordedOnlyWhenTheRunCouldNotRecordIt) {
  struct Case {
    // The three strings have the form of systemd's SERVICE_RESULT, EXIT_CODE and EXIT_STATUS: the
    // status is a number after exited, and a signal's name without SIG after killed or dumped.
    const char* result;
    const char* code;
    const char* status;
    std::string line; // the state file's line up to its time, or the earlier one kept
  };
  const std::string kept = "outcome=installed time=2026-12-14T08:24:05Z\n";
  // A signal's name becomes 128 plus its number: KILL is 9 and gives 137, SEGV is 11 and gives
  // 139.
  const Case cases[] = {
      {"exit-code", "exited", "243", "outcome=failed status=243 result=exit-code time="},
      {"timeout", "killed", "KILL", "outcome=failed status=137 result=timeout time="},
      {"core-dump", "dumped", "SEGV", "outcome=failed status=139 result=core-dump time="},
      {"success", "exited", "0", kept},
      {"exit-code", "exited", "1", kept},  // the run's own, recorded by it
      {"timeout", "killed", "TERM", kept}, // a stop the run held back and recorded
      {"", "", "", kept},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / OutcomeRecord::file_name, kept);
    // The rows with kept must leave the earlier line alone: recording them here would put another
    // time over what the file already says.
    OutcomeRecord(dir.path).write_unit_end(c.result, c.code, c.status);
    const auto line = read_text(dir / OutcomeRecord::file_name);
    EXPECT_TRUE(line.starts_with(c.line)) << c.result << " " << c.status << ": " << line;
    // A replaced line still carries the earlier install time forward, so a run that died before it
    // could record anything does not lose it.
    if (c.line != kept) {
      EXPECT_NE(line.find(" installed=2026-12-14T08:24:05Z"), std::string::npos);
    }
  }
}

TEST(OutcomeRecord, AStateLineReadsBackAsWritten) {
  OutcomeRecord::Recorded run;
  run.exit_status = 243;
  run.when = 1797323045;
  run.installed = 1797323045 - 86400;
  run.boot = "0123456789abcdef0123456789abcdef";
  run.result = "exit-code";
  const auto line = OutcomeRecord::state_line(run);
  const auto read = OutcomeRecord::parse(line);
  ASSERT_TRUE(read);
  // Compared through the line again, not field by field: whatever state_line() writes and parse()
  // drops or changes would show up as a difference in the second line.
  EXPECT_EQ(OutcomeRecord::state_line(*read), line);
  for (const char* bad : {"", "outcome=maybe time=2026-12-15T08:24:05Z", "outcome=failed"}) {
    EXPECT_FALSE(OutcomeRecord::parse(bad)) << bad;
  }
}

TEST(OutcomeRecord, WhatCannotBeRecordedIsSaidAndTheRunGoesOn) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // The failure goes to standard error and write() returns without throwing, so the caller carries
  // on as if the record had been made.
  OutcomeRecord(dir / "missing").write(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quorvane: cannot record the run's outcome: " + (dir / "missing").string() +
                ": No such file or directory\n");
  EXPECT_TRUE(names_in(dir.path).empty());

  // A textfile directory that another user could choose or write into gets no metrics.
  const auto state = dir / "state", elsewhere = dir / "elsewhere", open = dir / "open";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(open / "node-exporter");
  std::filesystem::permissions(open / "node-exporter", std::filesystem::perms(0775));
  std::filesystem::create_directory_symlink(elsewhere, dir / "node-exporter");
  // The second row reaches sub through the linked node-exporter. Nothing called sub exists behind
  // it, yet the link is what gets reported: a link earlier in the path counts as well as one at
  // its end.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "node-exporter", ": a link or not a directory; no metrics written"},
      {dir / "node-exporter/sub", ": a link or not a directory; no metrics written"},
      {open / "node-exporter", ": not root's alone to write (owner or mode); no metrics written"},
  };
  for (const auto& [textfiles, why] : cases) {
    ::testing::internal::CaptureStderr();
    OutcomeRecord(state, textfiles).write(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quorvane: cannot record the run's outcome: " + textfiles.string() + why + "\n");
    // Only the metrics are given up: the state file lies in its own directory and is still
    // written.
    EXPECT_TRUE(std::filesystem::exists(state / OutcomeRecord::file_name));
  }
  EXPECT_TRUE(names_in(elsewhere).empty());
  EXPECT_TRUE(names_in(open / "node-exporter").empty());
}

TEST(OutcomeRecord, OnlyARunThatAUnitStartedRecords) {
  // An unset and an empty value both give an empty result, and then there is no record to write
  // to.
  EXPECT_FALSE(OutcomeRecord::for_unit(std::nullopt));
  EXPECT_FALSE(OutcomeRecord::for_unit(""));
  EXPECT_TRUE(OutcomeRecord::for_unit("/var/lib/quorvane"));
}

} // namespace
} // namespace quorvane
