#include "install/path_resolver.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

constexpr int max_links = 40; // as the kernel's own limit on a path
// Names walked for one path, those read from links included. A real target
// takes a dozen; a cap near what the kernel itself would walk keeps a maze
// of links made on purpose from costing a root run time.
constexpr int max_steps = 4096;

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

// Who besides root controls what happens inside a directory, if anyone: its
// owner, or nobody's rights for one that anyone may write. In a sticky one
// (/tmp) only an entry's owner may replace it, so the entries themselves tell.
std::optional<uid_t> controller(const struct stat& dir) {
  if (dir.st_uid != 0) return dir.st_uid;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
    return Identity::nobody().uid;
  return std::nullopt;
}

} // namespace

const Identity& PathResolver::identity_of(uid_t uid) const {
  auto known = users.find(uid);
  if (known == users.end()) {
    known = users
                .emplace(uid, uid == Identity::nobody().uid ? Identity::nobody()
                                                            : Identity::of_user(uid))
                .first;
  }
  return known->second;
}

PathResolver::Resolution PathResolver::resolve(const std::string& path) const {
  const Identity process = Identity::of_process();
  Identity in_force = process;
  std::optional<FsIdentity> lowered; // restores root's rights on return
  auto lower_to = [&](uid_t who) {
    if (lowered || process.uid != 0 || who == 0) return;
    in_force = identity_of(who);
    lowered.emplace(in_force);
  };
  // The owner of the links other than root's followed so far.
  std::optional<uid_t> link_owner;
  // Whether a link was followed with a user's rights: wherever it leads is
  // that user's choice, even when root made the link, since the user can
  // move it.
  bool users_link = false;
  int links = 0;
  int steps = 0;
  std::vector<std::string> walked; // the directories the walk stands in

  UniqueFd dir = open_root();
  std::deque<std::string> todo;
  push_front_components(todo, path);
  while (!todo.empty()) {
    if (++steps > max_steps) return NotLocated{};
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
      if (lowered) users_link = true;
      if (status.st_uid != 0) {
        if (link_owner && *link_owner != status.st_uid) return Refused{other_owner};
        link_owner = status.st_uid;
        lower_to(status.st_uid);
        users_link = true;
      }
      auto target = read_link(entry);
      if (!target) return NotLocated{};
      if (target->starts_with('/')) {
        dir = open_root();
        walked.clear();
      }
      push_front_components(todo, *target);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(status.st_mode)) return NotLocated{};
      if (auto who = controller(status)) lower_to(*who);
      dir = std::move(entry);
      if (name != "..") {
        walked.push_back(name);
      } else if (!walked.empty()) {
        walked.pop_back();
      }
      continue;
    }

    if (!S_ISREG(status.st_mode)) return NotLocated{};
    if (link_owner && status.st_uid != *link_owner) return Refused{other_owner};
    // A root file with one link, reached without a link that a user could
    // have made or moved, is one that root placed there: only root can write
    // it, and moving it moves only that file.
    const bool roots_own = status.st_uid == 0 && status.st_nlink == 1 && !users_link;
    std::string file;
    for (const auto& directory : walked)
      file += "/" + directory;
    return Located{std::move(entry), status, roots_own ? process : in_force, file + "/" + name};
  }
  return NotLocated{}; // the path names a directory
}

} // namespace quorvane
