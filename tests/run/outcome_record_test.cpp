#include "run/outcome_record.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vector>

namespace quorvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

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
    int status;
    std::string line;
  };
  const std::time_t when = 1797323045; // 2026-12-15 08:24:05 UTC
  const Case cases[] = {
      {Outcome::installed, 0, "outcome=installed time=2026-12-15T08:24:05Z\n"},
      {Outcome::declined, 0, "outcome=declined time=2026-12-15T08:24:05Z\n"},
      {Outcome::session_gone, 0, "outcome=session-gone time=2026-12-15T08:24:05Z\n"},
      {Outcome::refused, 4, "outcome=refused time=2026-12-15T08:24:05Z\n"},
      {Outcome::failed, 3, "outcome=failed status=3 time=2026-12-15T08:24:05Z\n"},
      {Outcome::skipped, 1, "outcome=skipped time=2026-12-15T08:24:05Z\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeRecord::state_line(c.outcome, c.status, when), c.line);
  }
}

TEST(OutcomeRecord, TheStatusTellsInstalledFromFailedUnlessAnOutcomeWasNoted) {
  struct Case {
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
    write_text(dir / OutcomeRecord::file_name, "outcome=failed status=3 time=earlier\n");
    OutcomeRecord record(dir.path);
    if (c.noted) record.note(*c.noted);
    record.write(c.status);
    // Replaced whole, and nothing else left beside it.
    EXPECT_TRUE(read_text(dir / OutcomeRecord::file_name).starts_with(c.starts)) << c.starts;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{OutcomeRecord::file_name});
  }
}

TEST(OutcomeRecord, WhatCannotBeRecordedIsSaidAndTheRunGoesOn) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  OutcomeRecord(dir / "missing").write(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quorvane: cannot record the run's outcome: " + (dir / "missing").string() +
                ": No such file or directory\n");
  EXPECT_TRUE(names_in(dir.path).empty());
}

TEST(OutcomeRecord, OnlyARunThatAUnitStartedRecords) {
  EXPECT_FALSE(OutcomeRecord::for_unit(std::nullopt));
  EXPECT_FALSE(OutcomeRecord::for_unit(""));
  EXPECT_TRUE(OutcomeRecord::for_unit("/var/lib/quorvane"));
}

} // namespace
} // namespace quorvane
