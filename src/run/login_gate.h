#pragma once

#include "util/unique_fd.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quorvane {

// Who may start a login run, and how often. A login run is root's, started
// by whoever connects to quorvane.socket: only root and the student (the
// owner of /home/student) may, one run at a time, and the student at most
// `max_runs` times in `window`, so that a loop of connections cannot turn the
// VM into a load on the platform.
class LoginGate {
public:
  static constexpr int max_runs = 4;
  static constexpr std::chrono::minutes window{30};

  // The connection systemd passed (LISTEN_PID, LISTEN_FDS: one descriptor,
  // 3), checked to be a connected local stream socket: not a listening one,
  // which a socket unit without Accept=yes would pass. Throws
  // std::runtime_error when there is none.
  static UniqueFd passed_connection();

  // The uid of the process at the other end of a local socket, as the kernel
  // recorded it at connect time.
  static uid_t peer_uid(int socket);

  // Nothing when `uid` is root or the student; otherwise why that user may
  // never start a run. Reads nothing but the owner of /home/student.
  static std::optional<std::string> stranger_refusal(uid_t uid);

  // Keeps its records in `state_dir` (root's own), and the lock that allows
  // one run at a time on the directory itself.
  explicit LoginGate(const std::filesystem::path& state_dir);

  // Nothing when `uid` (root or the student) may start a run now, and the run
  // is recorded; otherwise the reason, in the student's words: a run already
  // on its way, or the time from which the next may start. Holds the lock
  // from then on, as long as the gate lives.
  std::optional<std::string> refusal_for(uid_t uid, std::time_t now = std::time(nullptr));

  // The refusals' words: another run holds the lock; the bound is reached
  // until `next` (shown in local time).
  static std::string run_on_its_way();
  static std::string too_often(std::time_t next);

private:
  std::filesystem::path state_dir;
  UniqueFd directory;
};

} // namespace quorvane
