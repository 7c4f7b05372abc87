#include "install/path_resolver.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr int max_links = 40; // as the kernel's own limit on a path

const char* const other_owner = "is a link to a file of another owner; it was left alone";
const char* const hard_linked =
    "has other hard links and belongs to another user; it was left alone";

// Puts the components of `path` in front of what is left to walk.
void push_front_components(std::deque<std::string>& todo, std::string_view path) {
  std::deque<std::string> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") components.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  todo.insert(todo.begin(), components.begin(), components.end());
}

UniqueFd open_root() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

std::optional<std::string> read_link(const UniqueFd& link) {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// Who besides root controls what happens inside a directory, if anyone. In
// a sticky one (/tmp) only an entry's owner may replace it, so the entries
// themselves tell.
std::optional<Identity> controller(const struct stat& dir) {
  if (dir.st_uid != 0) return Identity::of_user(dir.st_uid);
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX)) return Identity::nobody();
  return std::nullopt;
}

} // namespace

PathResolver::Resolution PathResolver::resolve(const std::string& path) const {
  const Identity process = Identity::of_process();
  Identity in_force = process;
  std::optional<FsIdentity> lowered; // restores root's rights on return
  auto lower_to = [&](Identity who) {
    if (in_force.uid != 0 || process.uid != 0 || who.uid == 0) return;
    in_force = who;
    lowered.emplace(who);
  };
  // The owner of the links other than root's followed so far.
  std::optional<uid_t> link_owner;
  int links = 0;

  UniqueFd dir = open_root();
  std::deque<std::string> todo;
  push_front_components(todo, path);
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    UniqueFd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry || fstat(entry.get(), &status) != 0) return NotLocated{};
    if (process.uid == 0 && !S_ISDIR(status.st_mode) && status.st_nlink > 1 &&
        status.st_uid != in_force.uid) {
      return Refused{hard_linked};
    }

    if (S_ISLNK(status.st_mode)) {
      if (++links > max_links) return NotLocated{};
      if (status.st_uid != 0) {
        if (link_owner && *link_owner != status.st_uid) return Refused{other_owner};
        link_owner = status.st_uid;
        lower_to(Identity::of_user(status.st_uid));
      }
      auto target = read_link(entry);
      if (!target) return NotLocated{};
      if (target->starts_with('/')) dir = open_root();
      push_front_components(todo, *target);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(status.st_mode)) return NotLocated{};
      if (auto who = controller(status)) lower_to(*who);
      dir = std::move(entry);
      continue;
    }

    if (!S_ISREG(status.st_mode)) return NotLocated{};
    if (link_owner && status.st_uid != *link_owner) return Refused{other_owner};
    // A root file with one link, reached without anyone else's link, is one
    // that root placed there: only root can write it.
    const bool roots_own = status.st_uid == 0 && status.st_nlink == 1 && !link_owner;
    return Located{std::move(entry), status, roots_own ? process : in_force};
  }
  return NotLocated{}; // the path names a directory
}

} // namespace quorvane
