#include "install/fs_identity.h"

#include <cerrno>
#include <pwd.h>
#include <stdexcept>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace quorvane {
namespace {

constexpr uid_t overflow_id = 65534; // "nobody" and "nogroup"

// Far above any real passwd entry; only a broken name service goes past it.
constexpr std::size_t max_entry_size = 1 << 20;

// glibc's setgroups() changes every thread of the process; the raw system
// call changes only this one, like setfsuid and setfsgid.
int set_thread_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The kernel resets the dumpable flag to fs.suid_dumpable whenever the
// file-system identity changes; where that is 2, a core dump of a process
// holding the secret would be possible again.
void stay_undumpable() { ::prctl(PR_SET_DUMPABLE, 0); }

// Both report failure only by leaving the value as it was.
bool set_fsgid(gid_t gid) {
  setfsgid(gid);
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}
bool set_fsuid(uid_t uid) {
  setfsuid(uid);
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

} // namespace

Identity Identity::of_process() { return {geteuid(), getegid()}; }

Identity Identity::of_user(uid_t uid) {
  // An entry may be longer than the system's suggested size (a long GECOS
  // field, say): grow until it fits, rather than take the user for one
  // without an entry.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{}, *found = nullptr;
  int error;
  while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < max_entry_size) {
    buffer.resize(buffer.size() * 2);
  }
  if (error == 0 && found) return {uid, found->pw_gid};
  return {uid, overflow_id};
}

Identity Identity::nobody() { return {overflow_id, overflow_id}; }

FsIdentity::FsIdentity(Identity who) {
  if (geteuid() != 0 || who.uid == 0) return;
  saved = {static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))),
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)))};
  const int count = getgroups(0, nullptr);
  saved_groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count < 0 || getgroups(count, saved_groups.data()) != count) {
    throw std::runtime_error("cannot read the process's groups");
  }
  switched = true;
  const bool taken = set_thread_groups({}) == 0 && set_fsgid(who.gid) && set_fsuid(who.uid);
  stay_undumpable();
  if (!taken) {
    restore();
    throw std::runtime_error("cannot take the file rights of user " + std::to_string(who.uid));
  }
}

FsIdentity::~FsIdentity() { restore(); }

void FsIdentity::restore() {
  if (!std::exchange(switched, false)) return;
  setfsuid(saved.uid);
  setfsgid(saved.gid);
  set_thread_groups(saved_groups);
  stay_undumpable();
}

} // namespace quorvane
