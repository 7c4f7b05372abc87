#include "platform/retry_policy.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool busy(long status) { return status == 429 || status == 503; }
bool gateway(long status) { return status == 502 || status == 504; }

} // namespace

RetryPolicy::RetryPolicy(seconds budget, Clock::time_point start, RandomSource random_, int level)
    : random(std::move(random_)), busy_level(std::clamp(level, 0, max_busy_level)) {
  // With a zero budget the deadline stays empty, which wait_before_retry() reads as no retries.
  if (budget > seconds(0)) deadline = start + budget;
}

RetryPolicy::RandomSource RetryPolicy::system_random() {
  std::random_device seed;
  return [generator = std::mt19937_64(seed())]() mutable {
    // The top 53 bits, as a double: never 1.0, unlike a rounding
    // uniform_real_distribution can be.
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
  };
}

bool RetryPolicy::retryable(long http_status) { return busy(http_status) || gateway(http_status); }

bool RetryPolicy::honours_retry_after(long http_status) { return busy(http_status); }

void RetryPolicy::next_request(From from) {
  if (from == From::platform) busy_level /= 2;
  gateway_retries_done = 0;
}

milliseconds RetryPolicy::jitter(seconds base, seconds cap, int growth, int exponent) {
  milliseconds bound = base;
  // Growth stops at the cap, so a high exponent cannot overflow: base 2 s, growth 4 and cap 180 s
  // give 2, 8, 32, 128, then 512 cut to 180 s, for level 4 and above alike.
  for (int grown = 0; grown < exponent && bound < cap; ++grown)
    bound *= growth;
  bound = std::min<milliseconds>(bound, cap);
  const double draw = std::clamp(random(), 0.0, 1.0);
  return std::min(
      milliseconds(static_cast<std::int64_t>(draw * static_cast<double>(bound.count()))), bound);
}

std::optional<milliseconds> RetryPolicy::wait_before_retry(long http_status,
                                                           std::optional<seconds> retry_after,
                                                           HttpLimits next_attempt,
                                                           Clock::time_point now, From from) {
  hold.reset();
  if (!deadline) return std::nullopt;
  milliseconds wait;
  if (busy(http_status) && retry_after && *retry_after > seconds(0)) {
    // Counted in seconds: an asked wait of any size compares without overflow.
    const auto room = std::chrono::floor<seconds>(*deadline - now - next_attempt.total);
    if (*retry_after > room) {
      hold = Hold{now + *retry_after, *retry_after};
      return std::nullopt;
    }
    const auto left =
        std::chrono::floor<milliseconds>(*deadline - now - next_attempt.total - *retry_after);
    wait = *retry_after +
           std::min(jitter(busy_backoff_base, busy_backoff_cap, busy_backoff_growth, busy_level),
                    left);
  } else if (busy(http_status)) {
    wait = jitter(busy_backoff_base, busy_backoff_cap, busy_backoff_growth, busy_level);
  } else if (gateway(http_status) && gateway_retries_done < gateway_retries) {
    wait = jitter(gateway_backoff_base, gateway_backoff_cap, gateway_backoff_growth,
                  gateway_retries_done);
  } else {
    return std::nullopt;
  }
  if (now + wait + next_attempt.total > *deadline) return std::nullopt;
  if (!busy(http_status))
    ++gateway_retries_done;
  else if (busy_level < max_busy_level && from == From::platform)
    ++busy_level;
  return wait;
}

RetryPolicy::HoldWait RetryPolicy::wait_for_hold(Clock::time_point until, HttpLimits next_attempt,
                                                 Clock::time_point now) const {
  if (until <= now) return {milliseconds(0), true};
  if (!deadline) return {milliseconds(0), false};
  if (until + next_attempt.total <= *deadline) {
    // Rounded up, so that the request never goes out before `until`.
    return {std::chrono::ceil<milliseconds>(until - now), true};
  }
  const auto left = std::chrono::floor<milliseconds>(*deadline - now - next_attempt.total);
  // Negative when the next attempt alone no longer fits.
  return {std::max(left, milliseconds(0)), false};
}

} // namespace quorvane
