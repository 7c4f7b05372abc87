/*
 * Checks the one-line records PlatformHold keeps between runs: a hold with its end time, a
 * back-off level and a class name. Three tests compare the written text exactly, then give good
 * and damaged lines to the parsers, which take the boot id, and for a hold the current time, as
 * arguments, so the cases need no real clock. The last test goes through files in a temporary
 * directory; its steps share one PlatformHold and build on each other, so their order matters.
 */
#include "platform/platform_hold.h"

#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

TEST(PlatformHold, TheLineHoldsOnlyInItsBootAndUntilItsTime) {
  const std::string boot = "6f1c0d0e-4d3a-4c3b-9d6e-1f2a3b4c5d6e";
  // The end is written in milliseconds and the asked wait in seconds, so 90'000 ms and 3600 s
  // become until=90000 asked=3600.
  const std::string kept = PlatformHold::line(boot, milliseconds(90'000), seconds(3600));
  EXPECT_EQ(kept, "boot=" + boot + " until=90000 asked=3600\n");
  struct Case {
    std::string text;
    std::string boot;
    milliseconds now;
    std::optional<milliseconds> left;
  };
  // The end itself is no longer held: with until=90000, a now of 89,999 leaves 1 ms and a now of
  // 90,000 leaves nothing. A line without its newline, with a negative number, extra words or
  // swapped fields counts as no hold, so a half-written record is never half believed.
  const Case cases[] = {
      {kept, boot, milliseconds(30'000), milliseconds(60'000)},
      {kept, boot, milliseconds(89'999), milliseconds(1)},
      {kept, boot, milliseconds(90'000), std::nullopt},
      // Past the ceiling: no run keeps that (a line of an older run, say).
      {PlatformHold::line(boot, PlatformHold::max_hold + milliseconds(1), seconds(3600)), boot,
       milliseconds(0), std::nullopt},
      {PlatformHold::line(boot, PlatformHold::max_hold, seconds(3600)), boot, milliseconds(0),
       PlatformHold::max_hold},
      {kept, "another-boot", milliseconds(0), std::nullopt},
      {kept, "", milliseconds(0), std::nullopt},
      {"boot=" + boot + " until=90000 asked=3600", boot, milliseconds(0), std::nullopt},
      {"boot=" + boot + " until=-5 asked=3600\n", boot, milliseconds(0), std::nullopt},
      {"boot=" + boot + " until=90000 asked=3600 more\n", boot, milliseconds(0), std::nullopt},
      {"boot=" + boot + " asked=3600 until=90000\n", boot, milliseconds(0), std::nullopt},
      {"", boot, milliseconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto held = PlatformHold::parse(c.text, c.boot, c.now);
    EXPECT_EQ(held ? std::optional(held->left) : std::nullopt, c.left) << c.text;
    if (held) {
      EXPECT_EQ(held->asked, seconds(3600));
    }
  }
}

TEST(PlatformHold, TheLevelLineHoldsOnlyInItsBoot) {
  const std::string boot = "6f1c0d0e-4d3a-4c3b-9d6e-1f2a3b4c5d6e";
  const std::string kept = PlatformHold::level_line(boot, 5);
  EXPECT_EQ(kept, "boot=" + boot + " level=5\n");
  struct Case {
    std::string text;
    std::string boot;
    int level;
  };
  // Level 0 doubles as the answer for a line that cannot be used. The two oversized numbers part
  // ways: 9999999999 fits in 64 bits and is clamped to the largest int, while the longer one does
  // not fit and gives 0.
  const Case cases[] = {
      {kept, boot, 5},
      {kept, "another-boot", 0},
      {kept, "", 0},
      {"boot=" + boot + " level=5", boot, 0},
      {"boot=" + boot + " level=-5\n", boot, 0},
      {"boot=" + boot + " level=5 more\n", boot, 0},
      {"boot=" + boot + " level=99999999999999999999\n", boot, 0},
      {"boot=" + boot + " level=9999999999\n", boot, std::numeric_limits<int>::max()},
      {"boot=" + boot + " until=90000 asked=3600\n", boot, 0},
      {"", boot, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlatformHold::parse_level(c.text, c.boot), c.level) << c.text;
}

TEST(PlatformHold, TheClassNameHoldsOnlyInItsBootForItsClass) {
  const std::string boot = "6f1c0d0e-4d3a-4c3b-9d6e-1f2a3b4c5d6e";
  // The explicit length of 12 keeps the trailing NUL, which construction from a plain C string
  // would drop. Hex keeps such bytes, and the newline, from breaking the one-line format: c1
  // becomes 6331 and the NUL 00.
  const std::string name("Intro \n= AI\0", 12);
  const std::string kept = PlatformHold::class_text(boot, "c1", name);
  EXPECT_EQ(kept, "boot=" + boot + " class=6331 name=496e74726f200a3d20414900\n");
  struct Case {
    std::string text;
    std::string boot;
    std::string classid;
    std::optional<std::string> name;
  };
  // Digits must pair up into bytes, so 496e7 is refused even with its newline. An empty name that
  // was kept reads back as no name.
  const Case cases[] = {
      {kept, boot, "c1", name},
      {kept, boot, "c2", std::nullopt},
      {kept, boot, "", std::nullopt},
      {kept, "another-boot", "c1", std::nullopt},
      {kept, "", "c1", std::nullopt},
      {PlatformHold::class_text(boot, "c1", ""), boot, "c1", std::nullopt},
      {"boot=" + boot + " class=6331 name=496e7", boot, "c1", std::nullopt},
      {"boot=" + boot + " class=6331 name=496e7\n", boot, "c1", std::nullopt},
      {"boot=" + boot + " class=6331 name=49zz\n", boot, "c1", std::nullopt},
      {"boot=" + boot + " class=6331 name=-1\n", boot, "c1", std::nullopt},
      {"boot=" + boot + " class=6331 name=4900 x\n", boot, "c1", std::nullopt},
      {"", boot, "c1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlatformHold::parse_class_name(c.text, c.boot, c.classid), c.name) << c.text;
}

TEST(PlatformHold, WhatOneRunKeepsTheNextReadsRootsAlone) {
  TempDir dir;
  const PlatformHold hold(dir.path);
  EXPECT_FALSE(hold.read());
  ASSERT_TRUE(hold.keep(seconds(60), seconds(61)));
  const auto held = hold.read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->asked, seconds(61));
  EXPECT_LE(held->left, seconds(60));
  // Allows ten seconds to pass between keeping and reading before the test fails on a slow
  // machine.
  EXPECT_GT(held->left, seconds(50));
  struct stat kept;
  ASSERT_EQ(::stat((dir.path / PlatformHold::file_name).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  // Whatever was asked, a time is kept up to the ceiling; a run by hand may clear it.
  ASSERT_TRUE(hold.keep(std::chrono::hours(24 * 365), seconds(31'536'000)));
  ASSERT_TRUE(hold.read());
  EXPECT_LE(hold.read()->left, PlatformHold::max_hold);
  EXPECT_GT(hold.read()->left, PlatformHold::max_hold - seconds(10));
  // clear() answers whether there was a hold to remove, hence true here and false when repeated
  // below.
  EXPECT_TRUE(hold.clear());
  EXPECT_FALSE(hold.read());
  EXPECT_FALSE(hold.clear());
  // A time past holds nothing; a run without a state directory keeps nothing.
  ASSERT_TRUE(hold.keep(milliseconds(0), seconds(1)));
  EXPECT_FALSE(hold.read());
  // keep() reports success although nothing is stored, so true alone does not promise that a later
  // read finds a hold.
  EXPECT_TRUE(PlatformHold().keep(seconds(60), seconds(60)));
  EXPECT_FALSE(PlatformHold().read());
  std::ofstream(dir.path / PlatformHold::file_name) << "garbage\n";
  EXPECT_FALSE(hold.read());

  // The back-off's level, in a file of its own beside the time.
  EXPECT_EQ(hold.read_level(), 0);
  ASSERT_TRUE(hold.keep_level(4));
  EXPECT_EQ(hold.read_level(), 4);
  ASSERT_EQ(::stat((dir.path / PlatformHold::level_file_name).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  EXPECT_TRUE(PlatformHold().keep_level(4));
  EXPECT_EQ(PlatformHold().read_level(), 0);

  // And the class's name.
  EXPECT_FALSE(hold.read_class_name("c1"));
  ASSERT_TRUE(hold.keep_class_name("c1", "Intro"));
  EXPECT_EQ(hold.read_class_name("c1"), "Intro");
  // The class id is part of the record, so a name kept for c1 is not given out for c2.
  EXPECT_FALSE(hold.read_class_name("c2"));
  ASSERT_EQ(::stat((dir.path / PlatformHold::class_file_name).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
}

} // namespace
} // namespace quorvane
