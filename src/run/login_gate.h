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
  // 3), checked to be a local stream socket. Throws std::runtime_error when
  // there is none.
  static UniqueFd passed_connection();

  // The uid of the process at the other end of a local socket, as the kernel
  // recorded it at connect time.
  static uid_t peer_uid(int socket);

  // Keeps its records in `state_dir` (root's own), locked while it lives.
  explicit LoginGate(const std::filesystem::path& state_dir);

  // Nothing when `uid` may start a run now, and the run is recorded;
  // otherwise the reason, naming the user.
  std::optional<std::string> refusal_for(uid_t uid, std::time_t now = std::time(nullptr));

private:
  std::filesystem::path records_path;
  UniqueFd records;
};

} // namespace quorvane
