#include "run/login_gate.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(LoginGate, ARefusalSaysWhenTheNextRunMayStartOrThatOneIsOnItsWay) {
  const uid_t student = 1000;
  const std::time_t now = 1797323045;
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(LoginGate::window).count();
  struct Case {
    std::vector<std::time_t> ago; // the student's recent runs, seconds before now
    std::optional<std::time_t> next;
  };
  const Case cases[] = {
      {{600, 500, 400}, std::nullopt},
      // Four in the window: the next once the oldest has left it, rounded up to the minute.
      {{1500, 900, 600, 300}, now - 1500 + window + 59},
      {{1700, 1500, 900, 600, 300}, now - 1500 + window + 59},
      // An old run does not count.
      {{window + 1, 900, 600, 300}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string records = "1001 " + std::to_string(now - 10) + "\n"; // another user's
    for (const auto ago : c.ago)
      records += std::to_string(student) + " " + std::to_string(now - ago) + "\n";
    write_text(dir / "login-runs", records);
    LoginGate gate(dir.path);
    const auto refusal = gate.refusal_for(student, now);
    EXPECT_EQ(refusal, c.next ? std::optional(LoginGate::too_often(*c.next)) : std::nullopt);
    if (refusal) {
      EXPECT_EQ(refusal->find("user"), std::string::npos) << *refusal;
    }
    // While a run holds the lock, the next is told that one is on its way.
    LoginGate second(dir.path);
    EXPECT_EQ(second.refusal_for(student, now), LoginGate::run_on_its_way());
  }
}

} // namespace
} // namespace quorvane
