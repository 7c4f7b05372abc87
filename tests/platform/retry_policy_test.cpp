#include "platform/retry_policy.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = RetryPolicy::Clock;

const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
// The client's class, token and trainings limits.
const HttpLimits api_limits{seconds(10), seconds(60)};
const double lowest = 0.0;
const double highest = std::nextafter(1.0, 0.0);

// A policy whose every draw is `draw`, and what it answers to a series of
// refusals at the start of the run.
struct Pinned {
  explicit Pinned(double draw, seconds budget = seconds(900))
      : policy(budget, start, [draw] { return draw; }) {}

  std::optional<milliseconds> after(long status, std::optional<seconds> retry_after = {},
                                    Clock::time_point now = start) {
    return policy.wait_before_retry(status, retry_after, api_limits, now);
  }

  RetryPolicy policy;
};

std::vector<std::optional<milliseconds>> waits(Pinned pinned, long status, int count) {
  std::vector<std::optional<milliseconds>> answered;
  for (int i = 0; i < count; ++i)
    answered.push_back(pinned.after(status));
  return answered;
}

TEST(RetryPolicy, BusyWaitsGrowFourfoldUpToThreeMinutesWithFullJitter) {
  // Bounds 2, 8, 32, 128 seconds, capped at 180: the draw pinned to its ends.
  const std::vector<std::optional<milliseconds>> longest = {
      milliseconds(1999),   milliseconds(7999),   milliseconds(31999),
      milliseconds(127999), milliseconds(179999), milliseconds(179999)};
  for (long status : {429, 503}) {
    EXPECT_EQ(waits(Pinned(highest), status, 6), longest) << status;
    EXPECT_EQ(waits(Pinned(lowest), status, 6),
              std::vector<std::optional<milliseconds>>(6, milliseconds(0)))
        << status;
  }
}

TEST(RetryPolicy, ARequestThatGetsThroughHalvesTheBackOff) {
  Pinned run(highest);
  run.after(429);
  run.after(429);
  EXPECT_EQ(run.after(503), milliseconds(31999));
  EXPECT_EQ(run.policy.backoff_level(), 3);
  // Gateway failures neither advance the busy back-off nor lower it.
  EXPECT_EQ(run.after(502), milliseconds(999));
  EXPECT_EQ(run.after(429), milliseconds(127999));
  // Level 4, halved twice: 2, then 1.
  run.policy.next_request();
  EXPECT_EQ(run.policy.backoff_level(), 2);
  EXPECT_EQ(run.after(502), milliseconds(999));
  run.policy.next_request();
  EXPECT_EQ(run.after(429), milliseconds(7999));
  EXPECT_EQ(run.policy.backoff_level(), 2);
}

TEST(RetryPolicy, ARunStartsAtTheLevelAnEarlierRunLeft) {
  struct Case {
    int level;          // as kept by the run before
    milliseconds bound; // of the first busy wait, the draw at its top
    int after;          // the level after that refusal
  };
  const Case cases[] = {
      {0, milliseconds(1999), 1},
      {2, milliseconds(31999), 3},
      {4, milliseconds(179999), 5},
      // Kept files are not trusted to be sane: clamped to [0, max].
      {-7, milliseconds(1999), 1},
      {RetryPolicy::max_busy_level, milliseconds(179999), RetryPolicy::max_busy_level},
      {1'000'000, milliseconds(179999), RetryPolicy::max_busy_level},
  };
  for (const auto& c : cases) {
    RetryPolicy policy(
        seconds(900), start, [] { return highest; }, c.level);
    EXPECT_EQ(policy.wait_before_retry(429, {}, api_limits, start), c.bound) << c.level;
    EXPECT_EQ(policy.backoff_level(), c.after) << c.level;
  }
}

TEST(RetryPolicy, RetryAfterIsTheLeastWaitAndIsWaitedInFull) {
  struct Case {
    long status;
    std::optional<seconds> retry_after;
    double draw;
    milliseconds wait;
  };
  const Case cases[] = {
      {429, seconds(30), lowest, seconds(30)},
      {429, seconds(30), highest, milliseconds(31999)},
      {503, seconds(1), highest, milliseconds(2999)},
      {429, seconds(0), highest, milliseconds(1999)},
      {503, seconds(300), lowest, seconds(300)},
      // However long, when it fits: 900 s budget, 60 s for the attempt.
      {429, seconds(830), highest, milliseconds(831999)},
      // The draw on top is cut to what the budget leaves.
      {503, seconds(839), highest, seconds(840)},
      {429, seconds(840), highest, seconds(840)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pinned(c.draw).after(c.status, c.retry_after), c.wait)
        << c.status << " Retry-After " << c.retry_after->count() << " draw " << c.draw;
  }
}

TEST(RetryPolicy, ARetryAfterPastTheDeadlineEndsTheRequestAndIsHeld) {
  struct Case {
    long status;
    seconds asked;
    Clock::time_point now;
  };
  const Case cases[] = {
      {429, seconds(841), start},
      {503, seconds(2), start + seconds(839)},
      {429, seconds(86400), start},
      // Too large for any integer, as read: longer than any deadline.
      {503, seconds(1'000'000'000), start + seconds(100)},
  };
  for (const auto& c : cases) {
    Pinned run(lowest);
    EXPECT_EQ(run.after(c.status, c.asked, c.now), std::nullopt) << c.asked.count();
    const auto held = run.policy.held();
    ASSERT_TRUE(held) << c.asked.count();
    EXPECT_EQ(held->until, c.now + c.asked);
    EXPECT_EQ(held->asked, c.asked);
    // Only the last refusal's ask is held.
    EXPECT_EQ(run.after(c.status, {}, c.now), milliseconds(0));
    EXPECT_FALSE(run.policy.held());
  }
  // Neither a fitting ask, nor a gateway's, nor one in a run without retries.
  Pinned fits(lowest);
  fits.after(429, seconds(30));
  EXPECT_FALSE(fits.policy.held());
  Pinned gateway(lowest);
  EXPECT_EQ(gateway.after(502, seconds(86400)), milliseconds(0));
  EXPECT_FALSE(gateway.policy.held());
  Pinned off(lowest, seconds(0));
  EXPECT_EQ(off.after(429, seconds(86400)), std::nullopt);
  EXPECT_FALSE(off.policy.held());
}

TEST(RetryPolicy, AnEarlierRunsHoldIsWaitedOutOrWaitedUpToTheBudget) {
  const HttpLimits metadata{seconds(3), seconds(3)};
  using Wait = RetryPolicy::HoldWait;
  struct Case {
    seconds budget;
    Clock::time_point until;
    Wait wait;
  };
  const Case cases[] = {
      {seconds(900), start - seconds(1), {milliseconds(0), true}},
      {seconds(900), start + milliseconds(1500), {milliseconds(1500), true}},
      {seconds(900), start + seconds(897), {seconds(897), true}},
      // Past the budget: what it allows, and no request.
      {seconds(900), start + seconds(897) + milliseconds(1), {seconds(897), false}},
      {seconds(900), start + seconds(3600), {seconds(897), false}},
      {seconds(2), start + seconds(3600), {milliseconds(0), false}},
      // Without retries, a run waits for nothing: it asks nothing instead.
      {seconds(0), start + seconds(1), {milliseconds(0), false}},
      {seconds(0), start, {milliseconds(0), true}},
  };
  for (const auto& c : cases) {
    const RetryPolicy policy(c.budget, start, [] { return 0.0; });
    const Wait wait = policy.wait_for_hold(c.until, metadata, start);
    EXPECT_EQ(wait, c.wait) << c.budget.count() << " s budget, hold ends "
                            << std::chrono::duration_cast<milliseconds>(c.until - start).count()
                            << " ms in: " << wait.wait.count() << " ms, " << wait.then_ask;
  }
}

TEST(RetryPolicy, GatewayFailuresGetThreeShortWaitsPerRequest) {
  const std::vector<std::optional<milliseconds>> longest = {
      milliseconds(999), milliseconds(1999), milliseconds(3999), std::nullopt, std::nullopt};
  EXPECT_EQ(waits(Pinned(highest), 502, 5), longest);
  EXPECT_EQ(waits(Pinned(highest), 504, 5), longest);

  Pinned mixed(lowest);
  EXPECT_EQ(mixed.after(502), milliseconds(0));
  EXPECT_EQ(mixed.after(504), milliseconds(0));
  // A Retry-After on a gateway's reply is not the platform's word.
  EXPECT_EQ(mixed.after(502, seconds(60)), milliseconds(0));
  EXPECT_EQ(mixed.after(504), std::nullopt);
  // Busy refusals keep their own count.
  EXPECT_EQ(mixed.after(429), milliseconds(0));
}

TEST(RetryPolicy, OtherStatusesAreNotRetried) {
  // 0: no status at all (a time-out, a failed connection).
  for (long status : {0L, 200L, 301L, 400L, 401L, 403L, 404L, 408L, 500L, 501L, 505L, 599L}) {
    EXPECT_FALSE(RetryPolicy::retryable(status)) << status;
    Pinned run(highest);
    EXPECT_EQ(run.after(status, seconds(1)), std::nullopt) << status;
    // And they cost the run no retry.
    EXPECT_EQ(run.after(429), milliseconds(1999)) << status;
  }
  for (long status : {429L, 502L, 503L, 504L})
    EXPECT_TRUE(RetryPolicy::retryable(status)) << status;
}

TEST(RetryPolicy, TheWaitAndTheNextAttemptsLimitMustEndWithinTheBudget) {
  // 900 s budget, 60 s limit per attempt: a wait of 2 s fits until 838 s in.
  EXPECT_EQ(Pinned(lowest).after(429, seconds(2), start + seconds(838)), seconds(2));
  EXPECT_EQ(Pinned(lowest).after(429, seconds(2), start + seconds(838) + milliseconds(1)),
            std::nullopt);
  EXPECT_EQ(Pinned(highest).after(502, {}, start + seconds(839)), milliseconds(999));
  EXPECT_EQ(Pinned(highest).after(502, {}, start + seconds(839) + milliseconds(2)), std::nullopt);

  // A retry refused for time costs no retry: a shorter wait still fits.
  Pinned run(highest);
  EXPECT_EQ(run.after(429, seconds(300), start + seconds(600)), std::nullopt);
  EXPECT_EQ(run.after(429, {}, start + seconds(600)), milliseconds(1999));

  EXPECT_EQ(Pinned(lowest, seconds(60)).after(429, {}, start), milliseconds(0));
  EXPECT_EQ(Pinned(lowest, seconds(59)).after(429, {}, start), std::nullopt);
  // retry_seconds = 0: no retries, however short.
  RetryPolicy off(seconds(0), start, [] { return 0.0; });
  EXPECT_EQ(off.wait_before_retry(429, {}, HttpLimits{milliseconds(0), milliseconds(0)}, start),
            std::nullopt);
}

TEST(RetryPolicy, SystemRandomDrawsFromZeroToOne) {
  auto random = RetryPolicy::system_random();
  double least = 1, most = 0;
  for (int i = 0; i < 1000; ++i) {
    const double draw = random();
    ASSERT_GE(draw, 0.0);
    ASSERT_LT(draw, 1.0);
    least = std::min(least, draw);
    most = std::max(most, draw);
  }
  // Spread over the range, not stuck: a failure here has odds below 1e-40.
  EXPECT_LT(least, 0.1);
  EXPECT_GT(most, 0.9);
}

} // namespace
} // namespace quorvane
