#include "util/deferred_signals.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

volatile std::sig_atomic_t delivered = 0;

TEST(DeferredSignals, StopRequestsWaitForTheEndOfTheScope) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    delivered = 0;
    auto previous = std::signal(signal, [](int number) { delivered = number; });
    {
      DeferredSignals defer;
      std::raise(signal);
      EXPECT_EQ(delivered, 0) << "delivered mid-file: " << signal;
    }
    EXPECT_EQ(delivered, signal);
    std::signal(signal, previous);
  }
}

} // namespace
} // namespace quorvane
