#include "install/fs_identity.h"

#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane {
namespace {

// Sets a sysctl for the length of a scope; `set` is false when it cannot be.
class SysctlOverride {
public:
  SysctlOverride(std::string file_, const std::string& value) : file(std::move(file_)) {
    std::ifstream(file) >> saved;
    set = !saved.empty() && static_cast<bool>(std::ofstream(file) << value << '\n');
  }
  ~SysctlOverride() {
    if (set) std::ofstream(file) << saved << '\n';
  }
  bool set = false;

private:
  std::string file, saved;
};

TEST(FsIdentity, TheProcessStaysUndumpableAcrossEveryChangeOfRights) {
  if (geteuid() != 0) GTEST_SKIP() << "changing file rights needs root";
  // Where apport is installed, the kernel resets the flag to 2 at every
  // change of the file-system identity.
  SysctlOverride suid_dumpable("/proc/sys/fs/suid_dumpable", "2");
  if (!suid_dumpable.set) GTEST_SKIP() << "fs.suid_dumpable cannot be set here";
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 0), 0);
  {
    FsIdentity as(Identity{4242, 4242});
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "after taking a student's rights";
  }
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "after taking root's back";
  prctl(PR_SET_DUMPABLE, 1);
}

TEST(Identity, AUsersGroupComesFromAPasswdEntryOfAnyLength) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  // Far longer than the buffer glibc suggests: a long GECOS field.
  testing::TempDir dir;
  const auto passwd = dir / "passwd";
  testing::write_text(passwd, "root:x:0:0:root:/root:/bin/bash\n"
                              "student:x:4242:4343:" +
                                  std::string(64 << 10, 'G') + ":/home/student:/bin/bash\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A passwd of our own, seen only by this process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr)) {
      _exit(2);
    }
    _exit(Identity::of_user(4242).gid == 4343 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the user's group was not read from the long entry";
}

} // namespace
} // namespace quorvane
