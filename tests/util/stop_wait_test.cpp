#include "util/deferred_signals.h"
#include "util/stop_wait.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `pid` is inside sigtimedwait (as /proc says: its mask shows the
// waited-for signals unblocked meanwhile): from then on a stop request sent
// to it ends the wait, however the scheduler runs the two processes.
bool in_the_wait(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_rt_sigtimedwait;
}

// What a child process did with a wait of `duration`, with `signal` sent to
// it once it holds the stop requests back (none: 0).
struct Outcome {
  int status;         // as waitpid gives it
  bool stop_reported; // the wait returned the stop request, before it ended the process
  Clock::duration took;
};

Outcome wait_in_child(std::chrono::milliseconds duration, int signal) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // As a service manager starts the run, whatever ignores the test inherited (nohup, say).
    for (int stop : {SIGTERM, SIGINT, SIGHUP})
      std::signal(stop, SIG_DFL);
    // An unrelated signal with a handler of its own interrupts the wait.
    std::signal(SIGUSR1, [](int) {});
    const auto stopped = stop_wait::wait_unless_stopped(duration);
    if (stopped) {
      const char line[] = "stopped\n";
      (void)!::write(report[1], line, sizeof line - 1);
      stop_wait::end_by(*stopped);
    }
    ::_exit(Clock::now() - started >= duration ? 0 : 1);
  }
  ::close(report[1]);
  if (signal != 0) {
    const auto patience = Clock::now() + 10s;
    while (!in_the_wait(child) && Clock::now() < patience)
      std::this_thread::sleep_for(1ms);
    ::kill(child, signal);
  }
  char said[16] = {};
  const bool reported = ::read(report[0], said, sizeof said) > 0;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {status, reported, Clock::now() - started};
}

TEST(StopWait, AStopRequestEndsTheWaitAtOnceAndThenTheProcessBySignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const Outcome outcome = wait_in_child(10s, signal);
    EXPECT_TRUE(outcome.stop_reported) << signal;
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << signal;
    EXPECT_EQ(WTERMSIG(outcome.status), signal);
    EXPECT_LT(outcome.took, 5s) << signal;
  }
}

TEST(StopWait, OtherSignalsDoNotShortenTheWait) {
  const Outcome interrupted = wait_in_child(300ms, SIGUSR1);
  EXPECT_FALSE(interrupted.stop_reported);
  ASSERT_TRUE(WIFEXITED(interrupted.status));
  EXPECT_EQ(WEXITSTATUS(interrupted.status), 0) << "the wait ended early";

  const Outcome quiet = wait_in_child(50ms, 0);
  ASSERT_TRUE(WIFEXITED(quiet.status));
  EXPECT_EQ(WEXITSTATUS(quiet.status), 0);
}

TEST(StopWait, AStopRequestHeldBackBeforeTheWaitEndsItAtOnce) {
  // Arrived while a file was being rewritten, say: the wait takes it.
  DeferredSignals defer;
  std::raise(SIGTERM);
  const auto started = Clock::now();
  EXPECT_EQ(stop_wait::wait_unless_stopped(10s), SIGTERM);
  EXPECT_LT(Clock::now() - started, 5s);
}

} // namespace
} // namespace quorvane
