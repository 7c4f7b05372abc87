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
#include <sys/stat.h>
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

// When the key was last installed, as the state line written before says.
std::optional<std::time_t> installed_before(int dir) {
  UniqueFd file(::openat(dir, OutcomeRecord::file_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  std::string line;
  if (!file || fd_io::read_whole(file.get(), line, 4096)) return std::nullopt;
  line.insert(0, " ");
  if (line.starts_with(" outcome=installed ")) {
    if (const auto time = field(line, "time")) return parse_utc_time(*time);
  }
  if (const auto time = field(line, "installed")) return parse_utc_time(*time);
  return std::nullopt;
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
  std::string line = "outcome=" + std::string(name(outcome));
  // Only a failure's status says more than its outcome does.
  if (outcome == Outcome::failed) line += " status=" + std::to_string(exit_status);
  line += " time=" + utc_time(when);
  if (outcome == Outcome::installed) installed = when;
  if (installed) line += " installed=" + utc_time(*installed);
  return line + "\n";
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
    fields.push_back(std::string("MESSAGE_ID=") + message_id);
    fields.push_back(std::string(journal_field) + "=" + std::string(name(outcome)));
    fields.push_back("PRIORITY=" + std::to_string(outcome == Outcome::failed ? LOG_ERR : LOG_INFO));
    std::vector<iovec> entry;
    for (auto& field : fields)
      entry.push_back({field.data(), field.size()});
    // Without a journal (a container without one, say) the state file still tells.
    if (const auto send = journal_sendv()) send(entry.data(), static_cast<int>(entry.size()));

    if (outcome == Outcome::refused) return;
    const std::time_t now = std::time(nullptr);
    UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw failure(state_dir.string());
    const auto installed = installed_before(dir.get());
    replace_file(dir.get(), state_dir, file_name, state_line(outcome, exit_status, now, installed),
                 /*durable=*/true);
    // Only where node-exporter's textfile collector looks: a VM without it
    // gets no directory of ours.
    const UniqueFd textfiles = open_textfile_dir(textfile_dir);
    if (!textfiles) return;
    replace_file(textfiles.get(), textfile_dir, metrics_name,
                 metrics(outcome, exit_status, now, installed), /*durable=*/false);
  } catch (const std::exception& e) {
    std::cerr << "quorvane: cannot record the run's outcome: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "quorvane: cannot record the run's outcome" << std::endl;
  }
}

} // namespace quorvane
