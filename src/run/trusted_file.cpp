#include "run/trusted_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::trusted_file {
namespace {

constexpr mode_t written_by_group_or_others = S_IWGRP | S_IWOTH;

std::string cannot_read(int error) {
  return std::string("cannot be read: ") + std::strerror(error);
}

// What makes a directory on the way to a file unfit for root's trust, or "".
// A sticky directory that others may write (/tmp) is fit: they cannot move
// or replace root's entries in it.
std::string why_not_trusted_directory(const struct stat& directory, const std::string& name) {
  if (directory.st_uid != 0) {
    return "is in " + name + ", which uid " + std::to_string(directory.st_uid) +
           " owns, and a run as root trusts no file there (chown root " + name + ")";
  }
  if ((directory.st_mode & written_by_group_or_others) && !(directory.st_mode & S_ISVTX)) {
    return "is in " + name +
           ", which group or others may write, and a run as root trusts no file there (chmod "
           "go-w " +
           name + ")";
  }
  return "";
}

// The root_only rule on the opened file `fd`, named `file`: "" when it holds.
std::string why_not_trusted(int fd, const struct stat& status, const std::filesystem::path& file) {
  if (status.st_uid != 0) {
    return "is owned by uid " + std::to_string(status.st_uid) +
           ", and a run as root trusts only root's files (chown root " + file.string() + ")";
  }
  if (status.st_mode & written_by_group_or_others) {
    return "can be written by group or others, and a run as root trusts no such file (chmod go-w " +
           file.string() + ")";
  }
  const auto found = real_path(fd);
  if (!found) return "cannot be checked: where it lies is unknown (is /proc mounted?)";
  const std::string real = found->string();
  // Down from /, each directory opened from the one above it, so that what
  // is checked is the very way to the file that was opened.
  const auto last_slash = real.rfind('/');
  const std::string directories = real.substr(0, last_slash);
  const std::string name = real.substr(last_slash + 1);
  std::string walked = "/";
  UniqueFd directory(::open(walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t start = 1;;) {
    struct stat here {};
    if (!directory || ::fstat(directory.get(), &here) != 0) {
      return "cannot be checked: " + walked + ": " + std::strerror(errno);
    }
    if (auto why = why_not_trusted_directory(here, walked); !why.empty()) return why;
    if (start > directories.size()) break;
    const auto end = std::min(directories.find('/', start), directories.size());
    const int next = ::openat(directory.get(), directories.substr(start, end - start).c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    walked = directories.substr(0, end);
    if (next < 0) return "cannot be checked: " + walked + ": " + std::strerror(error);
    directory = UniqueFd(next);
    start = end + 1;
  }
  // The walk must end at the file that was opened, not one put there since.
  struct stat there {};
  if (::fstatat(directory.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != status.st_dev || there.st_ino != status.st_ino) {
    return "cannot be checked: it was moved during the check";
  }
  return "";
}

} // namespace

std::optional<std::filesystem::path> real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof buffer || buffer[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

Rule rule_for(uid_t euid) { return euid == 0 ? Rule::root_only : Rule::own_files; }

std::variant<UniqueFd, Refusal> open(const std::filesystem::path& file, Rule rule) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    return Refusal{cannot_read(error), error == ENOENT};
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Refusal{cannot_read(errno)};
  if (S_ISDIR(status.st_mode)) return Refusal{cannot_read(EISDIR)};
  if (!S_ISREG(status.st_mode)) return Refusal{"cannot be read: it is not a regular file"};
  if (rule == Rule::root_only) {
    if (auto why = why_not_trusted(fd.get(), status, file); !why.empty()) return Refusal{why};
  }
  return fd;
}

} // namespace quorvane::trusted_file
