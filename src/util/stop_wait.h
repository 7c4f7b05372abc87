#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

// Waiting that a stop request cuts short: a run waiting out a busy platform
// must still stop at once when its service manager says so.
namespace quorvane::stop_wait {

// Waits `duration`, unless a stop request (SIGTERM, SIGINT or SIGHUP, as
// DeferredSignals holds back) comes first, or is already held back: then it
// returns at once with that signal, taken, so that the caller can say why the
// run stops before it ends by the signal (end_by). Other signals' handlers
// run as usual and do not end the wait. Nothing when the time passed.
std::optional<int> wait_unless_stopped(std::chrono::milliseconds duration);

// The stop request held back so far (by a DeferredSignals), if any, left
// pending. Cheap enough to ask between any two steps of a request.
std::optional<int> stop_requested();

// A stop request that cut a wait short: the run says so in its log, and then
// ends by the signal (end_by).
class StopRequested : public std::runtime_error {
public:
  // `during` says what was cut short: "while waiting ...".
  StopRequested(int signal, const std::string& during);
  int signal;
};

// Throws StopRequested for a stop request held back so far: the run then
// records how it ended before the request takes effect (end_by).
void stop_if_requested(const std::string& during);

// Ends the process by `signal` with its default action, as the stop request
// would have ended it without the wait: a service manager sees the death by
// the signal it sent, which it counts as a clean stop, not as a failure.
[[noreturn]] void end_by(int signal);

} // namespace quorvane::stop_wait
