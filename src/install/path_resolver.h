#pragma once

#include "install/fs_identity.h"
#include "util/unique_fd.h"

#include <map>
#include <string>
#include <sys/stat.h>
#include <variant>

namespace quorvane {

// Finds the file an absolute path names without letting whoever controls a
// directory on the way redirect a root run. The path is walked one component
// at a time from directory descriptors (O_PATH, links never followed by the
// kernel), and every decision is taken from what was opened (fstat), never
// from a second look-up by name:
// - from the first directory that another user owns, or that group or others
//   may write (unless sticky), the rest of the walk runs with that user's file rights (nobody's
//   for a shared directory), so the kernel decides what their links, renames
//   and races can reach; rights only ever go down, never back up to root;
// - a symbolic link is followed only when root made it or its owner also owns
//   the file it leads to; past a directory a user controls, even root's links
//   are followed with that user's rights, since the user can move them;
// - a file or link with other hard links is taken only from the identity in
//   force owning it.
// When the process is not root, no rights change; the link rule still holds.
class PathResolver {
public:
  // Nothing is there: missing, not a regular file, or not reachable.
  struct NotLocated {};
  // Something is there that must not be written; `why` completes
  // "Error: <path> ".
  struct Refused {
    std::string why;
  };
  struct Located {
    UniqueFd file;      // O_PATH: reopen it to read or write
    struct stat status; // of `file`
    Identity writer;    // whose rights open it for writing
    std::string path;   // the file as found, links followed
  };
  using Resolution = std::variant<NotLocated, Refused, Located>;

  // Walks at most 40 links and 4096 names in all; beyond is not there.
  Resolution resolve(const std::string& path) const;

private:
  // Each user is looked up once, however often their directories come up.
  const Identity& identity_of(uid_t uid) const;

  mutable std::map<uid_t, Identity> users;
};

} // namespace quorvane
