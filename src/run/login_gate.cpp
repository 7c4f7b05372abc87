#include "run/login_gate.h"

#include "util/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

constexpr int first_passed_fd = 3; // SD_LISTEN_FDS_START
constexpr const char* student_home = "/home/student";
// When each user started a run lately, one line each: uid, then seconds
// since the epoch; and the new records while they are written.
constexpr const char* records_name = "login-runs";
constexpr const char* records_new_name = "login-runs.new";
// A few lines per user; anything larger was not written by us.
constexpr std::size_t max_records_size = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The owner of /home/student, looked at without following a link.
std::optional<uid_t> student_uid() {
  UniqueFd home(::open(student_home, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!home || ::fstat(home.get(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

struct Record {
  uid_t uid;
  std::time_t started;
};

std::vector<Record> parse_records(std::string_view text) {
  std::vector<Record> records;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const auto uid = number(std::string_view(line).substr(0, blank));
    const auto started = number(std::string_view(line).substr(blank + 1));
    if (uid && started && *uid >= 0) {
      records.push_back({static_cast<uid_t>(*uid), static_cast<std::time_t>(*started)});
    }
  }
  return records;
}

// The records as they are: nothing when there is no file yet, nothing when
// it is larger than we ever write (then it was not written by us).
std::string read_records(int directory, const std::filesystem::path& shown) {
  UniqueFd file(
      ::openat(directory, records_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file && errno == ENOENT) return {};
  if (!file) fail("cannot open " + shown.string());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("cannot examine " + shown.string());
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) {
    throw std::runtime_error(shown.string() + " is not a file of this user with one link");
  }
  std::string text;
  if (const auto error = fd_io::read_whole(file.get(), text, max_records_size)) {
    if (error != std::errc::file_too_large) {
      throw std::runtime_error("cannot read " + shown.string() + ": " + error.message());
    }
    text.clear();
  }
  return text;
}

// A new file beside the records, renamed over them once complete: a failure
// on the way leaves the old records as they were.
void replace_records(int directory, const std::filesystem::path& state_dir, std::string_view text) {
  const auto shown = (state_dir / records_new_name).string();
  UniqueFd file(::openat(
      directory, records_new_name,
      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) fail("cannot write " + shown);
  if (const auto error = fd_io::write_whole(file.get(), text, 0)) {
    throw std::runtime_error("cannot write " + shown + ": " + error.message());
  }
  if (::fsync(file.get()) != 0 || file.close() != 0) fail("cannot write " + shown);
  if (::renameat(directory, records_new_name, directory, records_name) != 0) {
    fail("cannot replace " + (state_dir / records_name).string());
  }
}

} // namespace

UniqueFd LoginGate::passed_connection() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const bool ours =
      pid && fds && number(pid) == static_cast<long long>(::getpid()) && number(fds) == 1;
  // Not for any process started from here.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) {
    throw std::runtime_error("--login needs the one connection that quorvane.socket passes");
  }
  const auto option = [](int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(first_passed_fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
  };
  // A listening socket has no peer of its own: its SO_PEERCRED would name
  // whoever made it (root), and every connection to it would be taken for
  // root's.
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  struct stat status {};
  if (::fstat(first_passed_fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
      option(SO_TYPE) != SOCK_STREAM || option(SO_DOMAIN) != AF_UNIX ||
      option(SO_ACCEPTCONN) != 0 ||
      ::getpeername(first_passed_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    throw std::runtime_error(
        "--login was passed something other than a connected local stream socket");
  }
  ::fcntl(first_passed_fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(first_passed_fd);
}

uid_t LoginGate::peer_uid(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    fail("cannot tell who connected");
  }
  return peer.uid;
}

std::optional<std::string> LoginGate::stranger_refusal(uid_t uid) {
  if (uid == 0 || student_uid() == uid) return std::nullopt;
  return "user " + std::to_string(uid) + " may not start a run: only root and the owner of " +
         student_home + " may";
}

LoginGate::LoginGate(const std::filesystem::path& state_dir_)
    : state_dir(state_dir_),
      directory(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  if (!directory) fail("cannot open " + state_dir.string());
}

std::string LoginGate::run_on_its_way() {
  return "The key is being installed for another session right now; it will be in place in a "
         "moment.";
}

std::string LoginGate::too_often(std::time_t next) {
  std::tm local{};
  ::localtime_r(&next, &local);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M", &local);
  return "The key installation was tried " + std::to_string(max_runs) + " times in the last " +
         std::to_string(window.count()) + " minutes; log in again after " + time + " to try again.";
}

std::optional<std::string> LoginGate::refusal_for(
    uid_t uid,
    std::time_t now) { // One run at a time: the lock lasts as long as this gate, which lasts as
  // long as the run. It is on the directory, as the records file is replaced
  // by every run.
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return run_on_its_way();
    fail("cannot lock " + state_dir.string());
  }
  if (uid == 0) return std::nullopt;

  const auto oldest = now - std::chrono::duration_cast<std::chrono::seconds>(window).count();
  std::string kept;
  std::vector<std::time_t> recent;
  for (auto record : parse_records(read_records(directory.get(), state_dir / records_name))) {
    // A record from the future (the clock was set back since) counts as
    // now: setting the clock must not reset the bound.
    record.started = std::min(record.started, now);
    if (record.started <= oldest) continue;
    if (record.uid == uid) recent.push_back(record.started);
    kept += std::to_string(record.uid) + ' ' + std::to_string(record.started) + '\n';
  }
  if (recent.size() >= static_cast<std::size_t>(max_runs)) {
    // The next may start once all but max_runs - 1 of them are out of the
    // window; seconds are rounded up to the minute shown.
    std::sort(recent.begin(), recent.end());
    const auto next = recent[recent.size() - max_runs] + (now - oldest);
    return too_often(next + 59);
  }
  kept += std::to_string(uid) + ' ' + std::to_string(now) + '\n';
  replace_records(directory.get(), state_dir, kept);
  return std::nullopt;
}

} // namespace quorvane
