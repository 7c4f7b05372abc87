#pragma once

#include <sys/types.h>
#include <vector>

namespace quorvane {

// A user and group that the kernel checks file accesses against.
struct Identity {
  uid_t uid;
  gid_t gid;

  // The process's own effective identity.
  static Identity of_process();
  // A user's identity: the uid and its primary group from the user database,
  // or the overflow group ("nogroup") when it has no entry.
  static Identity of_user(uid_t uid);
  // Nobody's: used past a directory that anyone may write.
  static Identity nobody();
};

// While it lives, the calling thread opens and looks up files with `who`'s
// rights and no supplementary groups (setfsuid, setfsgid, setgroups on this
// thread only); the destructor restores root's. Does nothing unless the
// process is root and `who` is not. Throws std::runtime_error when the
// switch is refused.
class FsIdentity {
public:
  explicit FsIdentity(Identity who);
  ~FsIdentity();
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;

private:
  void restore();

  bool switched = false;
  Identity saved{};
  std::vector<gid_t> saved_groups;
};

} // namespace quorvane
