/*
 * Waits for a time that a stop request can cut short, and reports the request as a return value or
 * as StopRequested. wait_unless_stopped takes the signal out of the pending set, while
 * stop_requested and stop_if_requested leave it there. end_by works in either case.
 */
#include "util/stop_wait.h"
#include "util/deferred_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <time.h>

namespace quorvane::stop_wait {

std::optional<int> wait_unless_stopped(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  // Held back, a stop request stays pending until sigtimedwait takes it,
  // whichever moment it arrives.
  DeferredSignals defer;
  const sigset_t stops = DeferredSignals::stop_requests();
  // A fixed end keeps waits resumed after EINTR from adding up to more than `duration`.
  const auto end = Clock::now() + duration;
  for (;;) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()),
                 std::chrono::nanoseconds(0));
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    // tv_nsec must stay below one second: 1500 ms becomes 1 and 500000000.
    const timespec timeout{static_cast<time_t>(whole.count()),
                           static_cast<long>((left - whole).count())};
    const int signal = sigtimedwait(&stops, nullptr, &timeout);
    if (signal > 0) return signal;
    if (errno == EAGAIN) return std::nullopt;
    // Another signal's handler ran: wait out the rest.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "sigtimedwait");
  }
}

std::optional<int> stop_requested() { return DeferredSignals::held_back(); }

void stop_if_requested(const std::string& during) {
  if (const auto signal = stop_requested()) throw StopRequested(*signal, during);
}

namespace {
std::string signal_name(int signal) {
  // Gives "TERM" for SIGTERM, and null for a number it does not know.
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}
} // namespace

StopRequested::StopRequested(int signal_, const std::string& during)
    : std::runtime_error("Stopped by " + signal_name(signal_) + " " + during), signal(signal_) {}

void end_by(int signal) {
  // Set before unblocking, since a pending signal is delivered right then and would otherwise run
  // a handler. If none was pending, raise sends it.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  // Not reached: the default action of a stop request ends the process.
  std::_Exit(128 + signal);
}

} // namespace quorvane::stop_wait
