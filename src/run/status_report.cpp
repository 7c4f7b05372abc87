#include "run/status_report.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvane {

std::optional<OutcomeRecord::Recorded> StatusReport::this_boots_run() const {
  auto run = record.last();
  // A line without the boot is from a build before it was written, or from another boot.
  if (!run || run->boot.empty() || run->boot != OutcomeRecord::this_boot().id) return std::nullopt;
  return run;
}

std::string StatusReport::line(std::string_view setup,
                               const std::optional<OutcomeRecord::Recorded>& run) {
  std::string text = "setup=" + std::string(setup) + " ";
  if (!run) return text + "outcome=none\n";
  OutcomeRecord::Recorded shown = *run;
  shown.boot.clear(); // this boot's, as asked
  std::string state = OutcomeRecord::state_line(shown);
  // When the key was installed is this run's time, or not this boot's.
  state.erase(std::min(state.find(" installed="), state.size() - 1));
  return text + state + "\n";
}

StatusReport::Status StatusReport::status_of(const std::optional<OutcomeRecord::Recorded>& run) {
  if (!run) return Status::not_run;
  switch (run->outcome) {
  case Outcome::installed:
    return Status::installed;
  case Outcome::skipped:
    return Status::skipped;
  case Outcome::declined:
  case Outcome::session_gone:
    return Status::declined;
  default:
    return Status::failed;
  }
}

int StatusReport::print(std::ostream& out, std::optional<std::string_view> wait) const {
  auto run = this_boots_run();
  if (wait && !run) {
    long seconds = -1;
    const auto [end, error] = std::from_chars(wait->data(), wait->data() + wait->size(), seconds);
    if (error != std::errc() || end != wait->data() + wait->size() || seconds < 0) {
      throw std::runtime_error("--wait needs a number of seconds, such as --wait 600");
    }
    // The state file is replaced whole when a run ends: a look twice a second costs nothing.
    // A year at most, so that no number overflows the clock.
    constexpr long longest = 366L * 24 * 3600;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, longest));
    while (!run && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      run = this_boots_run();
    }
  }
  out << line(OutcomeRecord::setup(), run) << std::flush;
  return static_cast<int>(status_of(run));
}

} // namespace quorvane
