/*
 * Moves whole buffers through a descriptor, repeating read or write until the data ends or a call
 * fails. Both loops count the bytes done, go on from there after a short transfer, and retry after
 * EINTR.
 */
#include "util/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quorvane::fd_io {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

} // namespace

std::error_code read_whole(int fd, std::string& out, std::size_t limit, std::size_t size_hint) {
  // The extra byte leaves room to see the end of the file without growing, and to notice a byte
  // past `limit`.
  out.assign(std::min(size_hint, limit) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (done > limit) return std::make_error_code(std::errc::file_too_large);
      // Doubles, but stops at limit + 1: with no hint and a limit of 4096 the sizes are 1, 4096,
      // 4097.
      out.resize(std::min(std::max<std::size_t>(2 * done, 4096), limit + 1));
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the unread padding; an error return leaves it in `out`.
  out.resize(done);
  return {};
}

std::error_code write_whole(int fd, std::string_view data, std::optional<off_t> offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = offset ? ::pwrite(fd, data.data() + done, data.size() - done,
                                        *offset + static_cast<off_t>(done))
                             : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error); // no progress
    done += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace quorvane::fd_io
