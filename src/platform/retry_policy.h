#pragma once

#include "platform/http_session.h"

#include <chrono>
#include <functional>
#include <optional>

namespace quorvane {

// When a request the platform refused is tried again, and after how long.
// A whole class's VMs boot together against one rate-limited client: the
// waits are spread at random (full jitter), or they would all come back in
// the same second.
//
// Busy (429, 503): the Retry-After the platform asked for, in full, plus a draw
// from [0, min(cap, base * 4^n)], n the back-off's level: one up for each busy
// refusal, halved (not reset) when a request gets through. Gateway failures
// (502, 504): a short draw of the same kind, a few times per request. Anything
// else (other statuses, unreadable replies, time-outs) is not retried. Every
// wait, and the next attempt's own time limit after it, must end within the
// run's budget, counted from the run's start; a retry that would not gets
// nothing, and the caller ends as the refusal says. A Retry-After that ends
// past the budget is not cut short: the run ends at once, and the time asked is
// kept (held()) so that the next run waits for it first.
//
// One policy serves one run, and the caller tells it when a request got
// through: that shows the platform has room, so the back-off falls, but only
// by half, since a class that keeps the platform saturated meets the next
// refusal soon. The level is the VM's own memory of how busy the platform is:
// it starts where an earlier run of the same boot left it (PlatformHold), so
// that restarts do not come back at the base all together. Against a class
// that saturates the platform for half an hour, the steep growth and the
// memory halve the requests wasted on refusals, and a lone run still retries
// after 2, 8 and 32 s at most (bench/fleet_model.py).
class RetryPolicy {
public:
  using Clock = std::chrono::steady_clock;
  // A uniform draw from [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr auto busy_backoff_base = std::chrono::seconds(2);
  static constexpr int busy_backoff_growth = 4; // the bound's factor per level
  static constexpr auto busy_backoff_cap = std::chrono::seconds(180);
  // The most a level counts: far past the cap, so a long lock-out is
  // remembered, but not for ever once requests get through.
  static constexpr int max_busy_level = 16;
  static constexpr auto gateway_backoff_base = std::chrono::seconds(1);
  static constexpr int gateway_backoff_growth = 2;
  static constexpr auto gateway_backoff_cap = std::chrono::seconds(4);
  // Per request: a gateway that keeps failing is down, not busy.
  static constexpr int gateway_retries = 3;
  // The default of the retry_seconds setting.
  static constexpr auto default_budget = std::chrono::seconds(900);

  // Retries end `budget` after `start`; a budget of 0 never retries. The
  // busy back-off starts at `level` (an earlier run's backoff_level()).
  RetryPolicy(std::chrono::seconds budget, Clock::time_point start, RandomSource random,
              int level = 0);

  // Jitter from a std::mt19937_64 seeded by std::random_device: waits need
  // spreading, not secrecy.
  static RandomSource system_random();

  // Whether a status is ever retried (429, 502, 503, 504).
  static bool retryable(long http_status);
  // Whether a refusal's Retry-After is the platform's word (429, 503); a
  // gateway's (502, 504) is not.
  static bool honours_retry_after(long http_status);

  // Whose reply it was: only the platform's move the busy back-off's level.
  // The VM's own metadata service says nothing of how busy the platform is.
  enum class From { platform, vm };

  // The last request got through: the back-off's level halves (for the
  // platform's), and the next request's gateway retries start afresh.
  void next_request(From from = From::platform);

  // The busy back-off's level now, for the next run of this boot to start at.
  int backoff_level() const { return busy_level; }

  // After a refusal with `http_status` (and its Retry-After, in seconds from
  // now, if any): how long to wait before trying again, or nothing when the
  // request is not to be tried again. `next_attempt` is the limits the retry
  // will run under: its total must end within the budget too. Each wait
  // returned counts as one retry of the request. A busy refusal's
  // Retry-After is the wait's least; the draw on top of it is cut to what
  // the budget leaves.
  std::optional<std::chrono::milliseconds>
  wait_before_retry(long http_status, std::optional<std::chrono::seconds> retry_after,
                    HttpLimits next_attempt, Clock::time_point now, From from = From::platform);

  // The time a platform asked for that ends past the budget.
  struct Hold {
    Clock::time_point until;
    std::chrono::seconds asked;
  };
  // What the last refusal's Retry-After asked for, when wait_before_retry()
  // turned it down for ending past the budget; else nothing.
  std::optional<Hold> held() const { return hold; }

  // Before a run's first request, with a time an earlier run was asked for
  // that ends at `until`: how long to wait first, and whether to ask then.
  // When the time and `next_attempt` do not fit in the budget, the run waits
  // what the budget allows and asks nothing: a unit's restarts then spread
  // over the time asked, rather than use up their start limit at once.
  struct HoldWait {
    std::chrono::milliseconds wait;
    bool then_ask;
    bool operator==(const HoldWait&) const = default;
  };
  HoldWait wait_for_hold(Clock::time_point until, HttpLimits next_attempt,
                         Clock::time_point now) const;

private:
  // A draw from [0, min(cap, base * growth^exponent)].
  std::chrono::milliseconds jitter(std::chrono::seconds base, std::chrono::seconds cap, int growth,
                                   int exponent);

  std::optional<Clock::time_point> deadline; // nothing: no retries at all
  std::optional<Hold> hold;
  RandomSource random;
  int busy_level;
  // Of the request in progress.
  int gateway_retries_done = 0;
};

} // namespace quorvane
