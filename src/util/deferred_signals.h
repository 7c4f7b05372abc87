#pragma once

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace quorvane {

// Holds back SIGTERM, SIGINT and SIGHUP while it lives, so that a stop
// request (a service manager's, say) takes effect between files, never in
// the middle of rewriting one.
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
  }
  // A signal that arrived meanwhile is delivered here.
  ~DeferredSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

private:
  sigset_t previous;
};

} // namespace quorvane
