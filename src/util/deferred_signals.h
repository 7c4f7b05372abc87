#pragma once

#include "util/unique_fd.h"

#include <csignal>
#include <initializer_list>
#include <optional>
#include <pthread.h>
#include <sys/signalfd.h>

namespace quorvane {

// Holds back SIGTERM, SIGINT and SIGHUP while it lives, so that a stop
// request (a service manager's, say) takes effect between files, never in
// the middle of rewriting one. A wait that may last long (on the student's
// answer) watches `fd()` as well, and ends early once a stop request is held
// back, so the run can say why it ends before the request takes effect.
class DeferredSignals {
public:
  // The signals that ask a run to stop.
  static sigset_t stop_requests() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      sigaddset(&stops, signal);
    return stops;
  }

  DeferredSignals() {
    const sigset_t stops = stop_requests();
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    watch = UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  // A signal that arrived meanwhile is delivered here.
  ~DeferredSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

  // Readable once a stop request is held back (-1 when the kernel gave no
  // descriptor: then nothing ends a wait early). Never read from it: the
  // request must stay pending to take effect at the end of the scope.
  int fd() const { return watch.get(); }

  // The stop request held back so far, if any (by this scope or an outer one).
  static std::optional<int> held_back() {
    sigset_t pending;
    sigpending(&pending);
    const sigset_t stops = stop_requests();
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&stops, signal) == 1 && sigismember(&pending, signal) == 1) return signal;
    }
    return std::nullopt;
  }

private:
  sigset_t previous;
  UniqueFd watch;
};

} // namespace quorvane
