#include "prompts/tk_popup_manager.h"

#include "support/temp_dir.h"
#include "support/x_server.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::run_with_display;
using testing::TempDir;
using testing::XServer;

// The shell words that find the visible box and focus it, as a person would.
const std::string find_box =
    "wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^OpenAI Key$' | head -1) && "
    "xdotool windowfocus --sync \"$wid\"";

class TkPopupManagerTest : public ::testing::Test {
protected:
  // One server for the suite: GTK, once started in a process, needs its
  // display until the process ends.
  static void SetUpTestSuite() { x = std::make_unique<XServer>(); }

  void SetUp() override {
    if (!x->running()) GTEST_SKIP() << "no X server: Xvfb cannot be started here";
    setenv("DISPLAY", x->display().c_str(), 1);
  }

  // Presses `keys` in the box once it shows, from another thread.
  std::future<std::string> answer_with(const std::string& keys) {
    return std::async(std::launch::async,
                      [keys] { return run_with_display(*x, find_box + " key " + keys); });
  }

  static std::unique_ptr<XServer> x;
  TempDir dir;
  std::ostringstream console;
  Logger logger{dir / "Quorvane.log", console};
};
std::unique_ptr<XServer> TkPopupManagerTest::x;

TEST_F(TkPopupManagerTest, AnswersAsTheStudentGivesThem) {
  struct Case {
    const char* keys;
    bool install;
    const char* logged;
  };
  const Case cases[] = {
      {"alt+y", true, ""},
      {"Return", true, ""}, // Yes is the default button
      {"alt+n", false, "Exited without installing the key\n"},
      {"Escape", false, "Exited without installing the key\n"}, // closing the box is a No
  };
  TkPopupManager popups(true, logger, 60);
  for (const auto& c : cases) {
    console.str("");
    auto person = answer_with(c.keys);
    EXPECT_EQ(popups.ask_install(), c.install) << c.keys;
    EXPECT_EQ(console.str(), c.logged) << c.keys;
    person.get();
  }
}

TEST_F(TkPopupManagerTest, NoAnswerInTimeMeansYes) {
  TkPopupManager popups(true, logger, 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(popups.ask_install());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(console.str(), "");
  // The box is gone once the question returns.
  EXPECT_EQ(run_with_display(*x, "xdotool search --onlyvisible --name '^OpenAI Key$'"), "");
}

TEST_F(TkPopupManagerTest, AnAnsweredQuestionsTimerNeverTouchesTheNotice) {
  TkPopupManager popups(true, logger, 2);
  auto person = answer_with("alt+y");
  ASSERT_TRUE(popups.ask_install());
  person.get();

  // Look at the notice after the question's 2 s would have run out, then OK it.
  auto watcher = std::async(std::launch::async, [] {
    return run_with_display(*x, find_box + " && sleep 3 && "
                                           "xdotool search --onlyvisible --name '^OpenAI Key$' "
                                           "| wc -l && xdotool key alt+o");
  });
  popups.notify_success();
  EXPECT_EQ(watcher.get(), "1\n") << "the notice was closed by the question's timer";
}

TEST(TkPopupManager, SilentManagerShowsNothingAndAgrees) {
  unsetenv("DISPLAY");
  TempDir dir;
  std::ostringstream console;
  Logger logger(dir / "Quorvane.log", console);
  TkPopupManager popups(false, logger);
  EXPECT_TRUE(popups.ask_install());
  popups.notify_success();
  EXPECT_EQ(console.str(), "");
}

} // namespace
} // namespace quorvane
