// The run's RetryPolicy as bench/fleet_model.py's VMs use it: one process for
// a whole simulation, one policy per run, driven over standard input and
// output a line at a time, so that the model's waits are the policy's own.
// Times are whole milliseconds on the model's clock; each draw comes from the
// model, so that a seed gives the same class twice.
//
//   new RUN BUDGET_S START_MS LEVEL        a run starts (retry_seconds BUDGET_S), its back-off
//                                          at an earlier run's LEVEL
//   level RUN                              "level N": the back-off's level, for the next run
//   next RUN                               its request got through
//   wait RUN STATUS ASKED_S|- LIMIT_MS NOW_MS DRAW
//                                          a refusal: "wait MS", "held UNTIL_MS" or "none"
//   hold RUN UNTIL_MS LIMIT_MS NOW_MS      an earlier run's hold: "wait MS", or "end MS"
//                                          (wait, then end without asking)
//   end RUN                                the run is over
//   limits                                 "limits ATTEMPT_MS METADATA_MS DEFAULT_BUDGET_S"
#include "platform/cloudshare_client.h"
#include "platform/retry_policy.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

using namespace quorvane;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = RetryPolicy::Clock;

namespace {
Clock::time_point at(long long ms) { return Clock::time_point() + milliseconds(ms); }
long long ms_of(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - Clock::time_point()).count();
}
} // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::map<long long, RetryPolicy> runs;
  double draw = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    long long run = 0;
    in >> what;
    if (what == "limits") {
      std::cout << "limits " << milliseconds(CloudshareClient::default_api_limits.total).count()
                << ' ' << milliseconds(CloudshareClient::metadata_limit).count() << ' '
                << RetryPolicy::default_budget.count() << '\n'
                << std::flush;
      continue;
    }
    in >> run;
    if (what == "new") {
      long long budget = 0, start = 0;
      int level = 0;
      in >> budget >> start >> level;
      runs.insert_or_assign(run, RetryPolicy(
                                     seconds(budget), at(start), [&draw] { return draw; }, level));
    } else if (what == "level") {
      std::cout << "level " << runs.at(run).backoff_level() << '\n' << std::flush;
    } else if (what == "next") {
      runs.at(run).next_request();
    } else if (what == "end") {
      runs.erase(run);
    } else if (what == "wait") {
      long status = 0;
      std::string asked;
      long long limit = 0, now = 0;
      in >> status >> asked >> limit >> now >> draw;
      RetryPolicy& policy = runs.at(run);
      const auto wait = policy.wait_before_retry(
          status, asked == "-" ? std::nullopt : std::optional(seconds(std::stoll(asked))),
          HttpLimits{milliseconds(limit), milliseconds(limit)}, at(now));
      if (wait)
        std::cout << "wait " << wait->count() << '\n';
      else if (auto held = policy.held())
        std::cout << "held " << ms_of(held->until) << '\n';
      else
        std::cout << "none\n";
      std::cout << std::flush;
    } else if (what == "hold") {
      long long until = 0, limit = 0, now = 0;
      in >> until >> limit >> now;
      const auto wait = runs.at(run).wait_for_hold(
          at(until), HttpLimits{milliseconds(limit), milliseconds(limit)}, at(now));
      std::cout << (wait.then_ask ? "wait " : "end ") << wait.wait.count() << '\n' << std::flush;
    } else {
      std::cerr << "retry_waits: cannot read: " << line << '\n';
      return 2;
    }
  }
}
