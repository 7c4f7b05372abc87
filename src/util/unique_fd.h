#pragma once

#include <unistd.h>
#include <utility>

namespace quorvane {

// A file descriptor closed on every path out of the scope that owns it.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd_) : fd(fd_) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Closes now, returning what close(2) says: a deferred write error may
  // surface only here.
  int close() { return ::close(std::exchange(fd, -1)); }

private:
  int fd = -1;
};

} // namespace quorvane
