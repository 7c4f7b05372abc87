#pragma once

#include "util/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

// One end of a local stream connection that carries lines of at most
// prompt_protocol::max_message bytes. Reads are bounded and never wait past
// their time limit; writes never raise SIGPIPE.
class LineSocket {
public:
  explicit LineSocket(UniqueFd socket);

  // Connects to the local stream socket at `path`. Throws std::runtime_error
  // naming the path when nothing listens there.
  static LineSocket connect_to(const std::string& path);

  enum class Failure {
    closed,    // the other end went away, possibly half-way through a line
    too_long,  // more than a message's worth of bytes without a line feed
    timed_out, // nothing complete arrived in time
    stopped,   // `stop_fd` became readable first (a stop request)
  };

  // A line, or why none came.
  using Received = std::variant<std::string, Failure>;

  // Sends the whole of `message`; false when the other end has gone.
  bool send(std::string_view message);

  // The next line, without its line feed, waiting at most `timeout` (no
  // limit when it is nothing), and only until `stop_fd` (-1: none) is
  // readable.
  Received receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   int stop_fd = -1);

  // Bytes received after the last line returned, not yet read as a line.
  bool has_pending() const { return !pending.empty(); }

  // For a watch on the connection (poll, an event loop); owned here.
  int fd() const { return socket.get(); }

private:
  UniqueFd socket;
  std::string pending;
};

} // namespace quorvane
