#include "run/outcome_record.h"

#include "run/exit_status.h"

#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

// libsystemd's sd_journal_sendv, or nothing without it. It is loaded only
// when a unit's run records its outcome: every other start of the program
// (a shell run, a check, the session side) would pay for its half-dozen
// libraries, and a run's whole time is a few dozen milliseconds.
decltype(&sd_journal_sendv) journal_sendv() {
  static const auto loaded = []() -> decltype(&sd_journal_sendv) {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    return reinterpret_cast<decltype(&sd_journal_sendv)>(dlsym(library, "sd_journal_sendv"));
  }();
  return loaded;
}

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

OutcomeRecord::OutcomeRecord(std::filesystem::path state_dir_) : state_dir(std::move(state_dir_)) {}

std::optional<OutcomeRecord>
OutcomeRecord::for_unit(const std::optional<std::string>& state_directory) {
  // systemd sets it for a unit with StateDirectory= (a list, colon-separated,
  // for more than one: ours names one).
  if (!state_directory || state_directory->empty()) return std::nullopt;
  return OutcomeRecord(*state_directory);
}

void OutcomeRecord::note(Outcome outcome) { noted = outcome; }

std::string_view OutcomeRecord::name(Outcome outcome) {
  switch (outcome) {
  case Outcome::installed:
    return "installed";
  case Outcome::declined:
    return "declined";
  case Outcome::session_gone:
    return "session-gone";
  case Outcome::refused:
    return "refused";
  case Outcome::failed:
    return "failed";
  case Outcome::skipped:
    return "skipped";
  }
  return "failed";
}

std::string OutcomeRecord::state_line(Outcome outcome, int exit_status, std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = "outcome=" + std::string(name(outcome));
  // Only a failure's status says more than its outcome does.
  if (outcome == Outcome::failed) line += " status=" + std::to_string(exit_status);
  return line + " time=" + time + "\n";
}

void OutcomeRecord::write(int exit_status) noexcept {
  try {
    const Outcome outcome = noted.value_or(
        exit_status == static_cast<int>(ExitStatus::done)            ? Outcome::installed
        : exit_status == static_cast<int>(ExitStatus::login_refused) ? Outcome::refused
                                                                     : Outcome::failed);
    std::string message = "Outcome: " + std::string(name(outcome));
    std::vector<std::string> fields;
    if (outcome == Outcome::failed) {
      message += " (exit status " + std::to_string(exit_status) + ")";
      fields.push_back("QUORVANE_EXIT_STATUS=" + std::to_string(exit_status));
    }
    fields.push_back("MESSAGE=" + message);
    fields.push_back(std::string(journal_field) + "=" + std::string(name(outcome)));
    fields.push_back("PRIORITY=" + std::to_string(outcome == Outcome::failed ? LOG_ERR : LOG_INFO));
    std::vector<iovec> entry;
    for (auto& field : fields)
      entry.push_back({field.data(), field.size()});
    // Without a journal (a container without one, say) the state file still tells.
    if (const auto send = journal_sendv()) send(entry.data(), static_cast<int>(entry.size()));

    if (outcome != Outcome::refused) {
      replace_state_file(state_line(outcome, exit_status, std::time(nullptr)));
    }
  } catch (const std::exception& e) {
    std::cerr << "quorvane: cannot record the run's outcome: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "quorvane: cannot record the run's outcome" << std::endl;
  }
}

// A reader sees the old line or the new one, never a part: the new file is
// written and flushed beside the old one, then renamed over it.
void OutcomeRecord::replace_state_file(const std::string& line) const {
  const auto file = state_dir / file_name;
  UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw failure(state_dir.string());
  // One name per process: two runs at once (the boot run and one by hand)
  // never write into each other's.
  const std::string temporary = std::string(file_name) + "." + std::to_string(::getpid()) + ".new";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(dir.get(), temporary.c_str(), flags, 0644));
  if (!out && errno == EEXIST) {
    // Left by an earlier process of the same id that ended half-way.
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    out = UniqueFd(::openat(dir.get(), temporary.c_str(), flags, 0644));
  }
  if (!out) throw failure(file.string());
  std::error_code error = fd_io::write_whole(out.get(), line);
  if (!error && (::fsync(out.get()) != 0 || out.close() != 0)) {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error && ::renameat(dir.get(), temporary.c_str(), dir.get(), file_name) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    throw std::runtime_error(file.string() + ": " + error.message());
  }
  // The rename itself survives a crash only once the directory is on disk.
  ::fsync(dir.get());
}

} // namespace quorvane
