#include "util/deferred_signals.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace quorvane {
namespace {

volatile std::sig_atomic_t delivered = 0;

TEST(DeferredSignals, StopRequestsWaitForTheEndOfTheScope) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    delivered = 0;
    auto previous = std::signal(signal, [](int number) { delivered = number; });
    {
      DeferredSignals defer;
      pollfd watch{defer.fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&watch, 1, 0), 0) << "a wait ended with nothing held back";
      EXPECT_EQ(defer.held_back(), std::nullopt);
      std::raise(signal);
      EXPECT_EQ(delivered, 0) << "delivered mid-file: " << signal;
      // What a wait on the student watches ends it, and says which request it was.
      EXPECT_EQ(::poll(&watch, 1, 0), 1) << signal;
      EXPECT_EQ(defer.held_back(), signal);
    }
    EXPECT_EQ(delivered, signal);
    std::signal(signal, previous);
  }
}

} // namespace
} // namespace quorvane
