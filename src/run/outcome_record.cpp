#include "run/outcome_record.h"

#include "run/command_line.h"
#include "run/exit_status.h"

#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <time.h>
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

// Every outcome a record can show; a refusal is never written to a file.
constexpr Outcome run_outcomes[] = {Outcome::installed, Outcome::declined, Outcome::session_gone,
                                    Outcome::failed, Outcome::skipped};

std::string utc_time(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return time;
}

std::optional<std::time_t> parse_utc_time(const std::string& text) {
  std::tm utc{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&utc);
}

// The value of `name=` in a state line, up to the next blank.
std::optional<std::string> field(const std::string& line, const std::string& name) {
  const auto start = line.find(" " + name + "=");
  if (start == std::string::npos) return std::nullopt;
  const auto value = start + name.size() + 2;
  return line.substr(value, line.find_first_of(" \n", value) - value);
}

// The state file's line, as the run before left it.
std::optional<std::string> line_before(int dir) {
  UniqueFd file(::openat(dir, OutcomeRecord::file_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  std::string line;
  if (!file || fd_io::read_whole(file.get(), line, 4096)) return std::nullopt;
  return line;
}

// The signal a name of systemd's EXIT_STATUS= stands for ("KILL"), or 0.
int signal_named(std::string_view name) {
  for (int signal = 1; signal < NSIG; ++signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev && name == abbrev) return signal;
  }
  return 0;
}

// A reader sees the old file or the new one, never a part: the new file is
// written and flushed beside the old one (under a name of its own, which
// node-exporter does not read), then renamed over it. Readable by all: it
// holds no secret, and monitoring agents are not root. Only a `durable` file
// reaches the disk before the run ends: the metrics restate the state file,
// and each fsync costs a run tens of milliseconds on a busy disk.
void replace_file(int dir, const std::filesystem::path& shown_dir, const char* name,
                  const std::string& text, bool durable) {
  const auto file = shown_dir / name;
  // One name per process: two runs at once (the boot run and one by hand)
  // never write into each other's.
  const std::string temporary = std::string(name) + "." + std::to_string(::getpid()) + ".new";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(dir, temporary.c_str(), flags, 0644));
  if (!out && errno == EEXIST) {
    // Left by an earlier process of the same id that ended half-way.
    ::unlinkat(dir, temporary.c_str(), 0);
    out = UniqueFd(::openat(dir, temporary.c_str(), flags, 0644));
  }
  if (!out) throw failure(file.string());
  std::error_code error = fd_io::write_whole(out.get(), text);
  // The unit's umask would leave it to root alone.
  if (!error && (::fchmod(out.get(), 0644) != 0 || (durable && ::fsync(out.get()) != 0) ||
                 out.close() != 0)) {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error && ::renameat(dir, temporary.c_str(), dir, name) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    ::unlinkat(dir, temporary.c_str(), 0);
    throw std::runtime_error(file.string() + ": " + error.message());
  }
  // The rename itself survives a crash only once the directory is on disk.
  if (durable) ::fsync(dir);
}

// The textfile directory, opened a component at a time without following a
// link, and only when it is this run's user's (root's) and no group or other
// may write it: whoever may change a directory on the way (Debian gives
// /var/lib/prometheus to prometheus) must not choose where root writes.
// Nothing when it does not exist.
UniqueFd open_textfile_dir(const std::filesystem::path& dir) {
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd at(::open(dir.is_absolute() ? "/" : ".", flags));
  for (const auto& part : dir.relative_path()) {
    if (!at) break;
    at = UniqueFd(::openat(at.get(), part.c_str(), flags));
  }
  if (!at && errno == ENOENT) return at;
  if (!at && (errno == ENOTDIR || errno == ELOOP)) {
    throw std::runtime_error(dir.string() + ": a link or not a directory; no metrics written");
  }
  struct stat found;
  if (!at || ::fstat(at.get(), &found) != 0) throw failure(dir.string());
  if (found.st_uid != ::geteuid() || (found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(dir.string() +
                             ": not root's alone to write (owner or mode); no metrics written");
  }
  return at;
}

} // namespace

OutcomeRecord::OutcomeRecord(std::filesystem::path state_dir_, std::filesystem::path textfile_dir_)
    : state_dir(std::move(state_dir_)), textfile_dir(std::move(textfile_dir_)) {}

std::optional<OutcomeRecord>
OutcomeRecord::for_unit(const std::optional<std::string>& state_directory) {
  // systemd sets it for a unit with StateDirectory= (a list, colon-separated,
  // for more than one: ours names one).
  if (!state_directory || state_directory->empty()) return std::nullopt;
  return OutcomeRecord(*state_directory);
}

void OutcomeRecord::note(Outcome outcome) { noted = outcome; }

OutcomeRecord::Boot OutcomeRecord::this_boot() {
  Boot boot;
  // The units give it (%b): their sandbox hides /proc/sys.
  if (const char* given = std::getenv("QUORVANE_BOOT_ID"); given && *given) {
    boot.id = given;
  } else {
    UniqueFd file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (file && !fd_io::read_whole(file.get(), boot.id, 64)) {
      boot.id.erase(boot.id.find_last_not_of('\n') + 1);
    }
  }
  std::erase(boot.id, '-'); // as %b writes it
  // The kernel's boot time is the wall clock less the time since boot: /proc/stat's btime, which
  // the sandbox hides too.
  timespec wall{}, since_boot{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  long long nanoseconds =
      (wall.tv_sec - since_boot.tv_sec) * 1000000000LL + (wall.tv_nsec - since_boot.tv_nsec);
  boot.time = static_cast<std::time_t>(nanoseconds / 1000000000LL);
  return boot;
}

std::string_view OutcomeRecord::setup() {
  struct stat socket;
  return ::lstat(CommandLine::default_socket, &socket) == 0 && S_ISSOCK(socket.st_mode) ? "login"
                                                                                        : "boot";
}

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

std::string OutcomeRecord::state_line(Outcome outcome, int exit_status, std::time_t when,
                                      std::optional<std::time_t> installed) {
  Recorded run;
  run.outcome = outcome;
  run.exit_status = exit_status;
  run.when = when;
  run.installed = installed;
  return state_line(run);
}

std::string OutcomeRecord::state_line(const Recorded& run) {
  std::string line = "outcome=" + std::string(name(run.outcome));
  // Only a failure's status says more than its outcome does.
  if (run.outcome == Outcome::failed) line += " status=" + std::to_string(run.exit_status);
  if (!run.result.empty()) line += " result=" + run.result;
  line += " time=" + utc_time(run.when);
  const auto installed = run.outcome == Outcome::installed ? run.when : run.installed;
  if (installed) line += " installed=" + utc_time(*installed);
  if (!run.boot.empty()) line += " boot=" + run.boot;
  return line + "\n";
}

std::optional<OutcomeRecord::Recorded> OutcomeRecord::parse(const std::string& text) {
  const std::string line = " " + text;
  const auto outcome_name = field(line, "outcome");
  const auto time = field(line, "time");
  if (!outcome_name || !time) return std::nullopt;
  Recorded run;
  const auto outcome = std::find_if(std::begin(run_outcomes), std::end(run_outcomes),
                                    [&](Outcome each) { return name(each) == *outcome_name; });
  const auto when = parse_utc_time(*time);
  if (outcome == std::end(run_outcomes) || !when) return std::nullopt;
  run.outcome = *outcome;
  run.when = *when;
  if (const auto status = field(line, "status")) run.exit_status = std::atoi(status->c_str());
  if (const auto installed = field(line, "installed")) run.installed = parse_utc_time(*installed);
  if (run.outcome == Outcome::installed) run.installed = run.when;
  run.boot = field(line, "boot").value_or("");
  run.result = field(line, "result").value_or("");
  return run;
}

std::optional<OutcomeRecord::Recorded> OutcomeRecord::last() const {
  UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  const auto line = line_before(dir.get());
  return line ? parse(*line) : std::nullopt;
}

std::string OutcomeRecord::context_metrics(std::string_view setup, std::time_t boot_time,
                                           bool this_boot) {
  return "# HELP quorvane_build_info The build that wrote these metrics (1).\n"
         "# TYPE quorvane_build_info gauge\n"
         "quorvane_build_info{version=\"" QUORVANE_BUILD "\"} 1\n"
         "# HELP quorvane_setup_info The set-up this VM runs: boot (the timer) or login (the "
         "socket) (1).\n"
         "# TYPE quorvane_setup_info gauge\n"
         "quorvane_setup_info{setup=\"" +
         std::string(setup) +
         "\"} 1\n"
         "# HELP quorvane_boot_time_seconds The boot these metrics were written in, as "
         "node_boot_time_seconds.\n"
         "# TYPE quorvane_boot_time_seconds gauge\n"
         "quorvane_boot_time_seconds " +
         std::to_string(boot_time) +
         "\n"
         "# HELP quorvane_last_run_this_boot Whether the last run ran in this boot (1) or in an "
         "earlier one (0).\n"
         "# TYPE quorvane_last_run_this_boot gauge\n"
         "quorvane_last_run_this_boot " +
         (this_boot ? "1" : "0") + "\n";
}

std::string OutcomeRecord::metrics(Outcome outcome, int exit_status, std::time_t when,
                                   std::optional<std::time_t> installed) {
  if (outcome == Outcome::installed) installed = when;
  std::string text =
      "# HELP quorvane_last_outcome The outcome of the last run a unit started (1 for it).\n"
      "# TYPE quorvane_last_outcome gauge\n";
  for (const Outcome each : run_outcomes) {
    text += "quorvane_last_outcome{outcome=\"" + std::string(name(each)) + "\"} " +
            (each == outcome ? "1" : "0") + "\n";
  }
  return text +
         "# HELP quorvane_last_exit_status The exit status of the last run (128 + the signal's "
         "number for a stopped one).\n"
         "# TYPE quorvane_last_exit_status gauge\n"
         "quorvane_last_exit_status " +
         std::to_string(exit_status) +
         "\n"
         "# HELP quorvane_last_run_end_timestamp_seconds When the last run ended.\n"
         "# TYPE quorvane_last_run_end_timestamp_seconds gauge\n"
         "quorvane_last_run_end_timestamp_seconds " +
         std::to_string(when) +
         "\n"
         "# HELP quorvane_key_installed_timestamp_seconds When a run last installed the key (0: "
         "never).\n"
         "# TYPE quorvane_key_installed_timestamp_seconds gauge\n"
         "quorvane_key_installed_timestamp_seconds " +
         std::to_string(installed.value_or(0)) + "\n";
}

void OutcomeRecord::write_metrics(const std::optional<Recorded>& run, const Boot& boot) {
  // Only where node-exporter's textfile collector looks: a VM without it
  // gets no directory of ours.
  const UniqueFd textfiles = open_textfile_dir(textfile_dir);
  if (!textfiles) return;
  std::string text = context_metrics(setup(), boot.time, run && run->boot == boot.id);
  if (run) text += metrics(run->outcome, run->exit_status, run->when, run->installed);
  replace_file(textfiles.get(), textfile_dir, metrics_name, text, /*durable=*/false);
}

void OutcomeRecord::record(const Recorded& run) {
  std::string message = "Outcome: " + std::string(name(run.outcome));
  std::vector<std::string> fields;
  if (run.outcome == Outcome::failed) {
    message += " (exit status " + std::to_string(run.exit_status) +
               (run.result.empty() ? "" : ", systemd's result " + run.result) + ")";
    fields.push_back("QUORVANE_EXIT_STATUS=" + std::to_string(run.exit_status));
  }
  if (!run.result.empty()) fields.push_back("QUORVANE_UNIT_RESULT=" + run.result);
  fields.push_back("MESSAGE=" + message);
  fields.push_back(std::string("MESSAGE_ID=") + message_id);
  fields.push_back(std::string(journal_field) + "=" + std::string(name(run.outcome)));
  fields.push_back("PRIORITY=" +
                   std::to_string(run.outcome == Outcome::failed ? LOG_ERR : LOG_INFO));
  std::vector<iovec> entry;
  for (auto& field : fields)
    entry.push_back({field.data(), field.size()});
  // Without a journal (a container without one, say) the state file still tells.
  if (const auto send = journal_sendv()) send(entry.data(), static_cast<int>(entry.size()));

  if (run.outcome == Outcome::refused) return;
  UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw failure(state_dir.string());
  const auto before = line_before(dir.get());
  const auto earlier = before ? parse(*before) : std::nullopt;
  const Boot boot = this_boot();
  Recorded written = run;
  written.when = std::time(nullptr);
  written.boot = boot.id;
  if (!written.installed && earlier) written.installed = earlier->installed;
  replace_file(dir.get(), state_dir, file_name, state_line(written), /*durable=*/true);
  write_metrics(written, boot);
}

void OutcomeRecord::write(int exit_status) noexcept {
  try {
    const Outcome outcome = noted.value_or(
        exit_status == static_cast<int>(ExitStatus::done)            ? Outcome::installed
        : exit_status == static_cast<int>(ExitStatus::login_refused) ? Outcome::refused
                                                                     : Outcome::failed);
    Recorded run;
    run.outcome = outcome;
    run.exit_status = exit_status;
    record(run);
  } catch (const std::exception& e) {
    std::cerr << "quorvane: cannot record the run's outcome: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "quorvane: cannot record the run's outcome" << std::endl;
  }
}

void OutcomeRecord::write_unit_end(std::string_view service_result, std::string_view exit_code,
                                   std::string_view exit_status) noexcept {
  try {
    if (service_result.empty() || service_result == "success") return;
    int status = 0;
    if (exit_code == "exited") {
      status = std::atoi(std::string(exit_status).c_str());
      // The run's own statuses: it recorded its end before it exited.
      if (status >= 0 && status <= static_cast<int>(ExitStatus::left_alone)) return;
    } else if (exit_code == "killed" || exit_code == "dumped") {
      const int signal = signal_named(exit_status);
      // A stop the run held back until it had recorded it.
      if (exit_code == "killed" && (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)) {
        return;
      }
      status = 128 + signal;
    } else {
      return; // nothing ran (a start condition, say): there is no end to record
    }
    Recorded run;
    run.exit_status = status; // failed
    run.result = service_result;
    record(run);
  } catch (const std::exception& e) {
    std::cerr << "quorvane: cannot record the unit's end: " << e.what() << std::endl;
  }
}

void OutcomeRecord::write_setup() noexcept {
  try {
    write_metrics(last(), this_boot());
  } catch (const std::exception& e) {
    std::cerr << "quorvane: cannot record the set-up: " << e.what() << std::endl;
  }
}

} // namespace quorvane
