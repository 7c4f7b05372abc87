#include "install/fs_identity.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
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

} // namespace
} // namespace quorvane
