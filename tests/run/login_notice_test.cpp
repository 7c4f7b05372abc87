/*
 * Runs every trouble in the table through login_notice::failure, checks each line on its own and
 * then compares their number, so that advice, form and distinctness are held together.
 */
#include "run/login_notice.h"

#include <gtest/gtest.h>
#include <set>

namespace quorvane {
namespace {

TEST(LoginNotice, EachTroubleHasItsOwnLineAndAnotherLoginIsAdvisedOnlyWhereItHelps) {
  struct Case {
    LoginTrouble trouble;
    bool another_login_may_help; // else only the instructor can
  };
  const Case cases[] = {
      {LoginTrouble::platform_unreachable, true},
      {LoginTrouble::stopped, true},
      {LoginTrouble::no_key_yet, false},
      {LoginTrouble::not_set_up, false},
      {LoginTrouble::other, false},
  };
  std::set<std::string> lines;
  for (const auto& c : cases) {
    const auto line = login_notice::failure(c.trouble);
    lines.insert(line);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find("user "), std::string::npos) << line;
    // The flag is checked in both directions: with true the line must have this advice and lack
    // "instructor", with false the reverse.
    EXPECT_EQ(line.find("Log in again later") != std::string::npos, c.another_login_may_help)
        << line;
    EXPECT_EQ(line.find("instructor") != std::string::npos, !c.another_login_may_help) << line;
  }
  // The set drops duplicates, so two troubles sharing one line would leave four entries for five
  // cases.
  EXPECT_EQ(lines.size(), std::size(cases));
}

} // namespace
} // namespace quorvane
