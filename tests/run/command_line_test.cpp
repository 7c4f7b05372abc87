/*
 * Pins down how switches are read: whole, case-sensitive arguments in any position, with dialogs
 * on unless -s or /s appears, and unknown words passed over.
 */
#include "run/command_line.h"

#include <gtest/gtest.h>
#include <vector>

namespace quorvane {
namespace {

CommandLine read(std::vector<std::string> args) {
  std::vector<char*> argv;
  // By reference, so that the pointers lead into args itself and not into a loop copy that is gone
  // after each step.
  for (auto& arg : args)
    argv.push_back(arg.data());
  return CommandLine::read(argv);
}

TEST(CommandLine, EachSwitchCountsAnywhereAndOnlyAsAnExactMatch) {
  EXPECT_TRUE(read({"quorvane"}).dialogs);
  EXPECT_FALSE(read({"quorvane", "x", "-s"}).dialogs);
  EXPECT_FALSE(read({"/s"}).dialogs); // the program's own name counts too
  for (const char* other : {"-S", "--s", "/S", "-s ", "s", "-silent"}) {
    EXPECT_TRUE(read({"quorvane", other}).dialogs) << other;
  }
  const CommandLine all = read(
      {"quorvane", "--check", "--help", "--version", "--login", "--ask", "--ready", "--unknown"});
  EXPECT_TRUE(all.check && all.help && all.version && all.login && all.ask && all.ready);
  // --wait takes the next argument, whatever it is, and asks for the status.
  const CommandLine wait = read({"quorvane", "--wait", "600", "-s"});
  EXPECT_TRUE(wait.status && wait.wait == "600" && !wait.dialogs);
  // As the last argument, --wait gives an empty value instead of reading past the end.
  EXPECT_EQ(read({"quorvane", "--wait"}).wait, "");
  const CommandLine none = read({"quorvane", "--Check", "-check", "--help=1"});
  EXPECT_FALSE(none.check || none.help);
}

} // namespace
} // namespace quorvane
