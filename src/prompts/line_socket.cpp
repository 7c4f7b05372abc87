/*
 * Carries newline-terminated messages over a Unix stream socket. A stream keeps no message
 * boundaries, so receive() gathers bytes in `pending`, hands out the first complete line and keeps
 * the rest for the next call. send() loops in the same spirit, since one write may take only part
 * of a message.
 */
#include "prompts/line_socket.h"

#include "prompts/prompt_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>

namespace quorvane {

LineSocket::LineSocket(UniqueFd socket_) : socket(std::move(socket_)) {}

LineSocket LineSocket::connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the path needs a closing zero byte: copy() adds none, so
  // it comes from the zeroed `address`.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the socket path " + path + " is too long");
  }
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    throw std::runtime_error("cannot reach the login run at " + path + ": " + std::strerror(errno));
  }
  return LineSocket(std::move(fd));
}

bool LineSocket::send(std::string_view message) {
  while (!message.empty()) {
    const ssize_t n = ::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineSocket::Received LineSocket::receive(std::optional<std::chrono::milliseconds> timeout,
                                         int stop_fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout.value_or(std::chrono::milliseconds::zero());
  constexpr std::size_t limit = prompt_protocol::max_message;
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos && end < limit) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    // `pending` stays as it is, so later calls fail the same way.
    if (pending.size() >= limit) return Failure::too_long;

    int wait_ms = -1;
    if (timeout) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning at 0. A deadline
      // already past gives 0, which still picks up bytes that have arrived.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd watch[] = {{socket.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(watch, stop_fd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Failure::closed;
    // Checked before the socket, so a stop request wins over unread data, though not over a line
    // already in `pending`.
    if (stop_fd >= 0 && watch[1].revents != 0) return Failure::stopped;
    if (ready == 0) {
      if (clock::now() >= deadline) return Failure::timed_out;
      continue;
    }

    char buffer[limit];
    // The room left is at least 1 here, so a result of 0 can only mean the end of the stream.
    const ssize_t n = ::recv(socket.get(), buffer, limit - pending.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure::closed;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace quorvane
