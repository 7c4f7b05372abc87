#include "install/path_resolver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr uid_t student = 1234, other = 5678, nobody = 65534;

// A tree like a lab VM's, with a student's traps in it:
//   root/          root's, 0755: root.txt, shared-rw/ (0777), shared-tmp/ (1777)
//   student/       the student's: own.txt, placed.txt (root's), and links
class PathResolverTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fs::permissions(tmp.path, fs::perms(0755));
    fs::create_directories(tmp / "root" / "shared-rw");
    fs::create_directories(tmp / "root" / "shared-tmp");
    fs::permissions(tmp / "root" / "shared-rw", fs::perms(0777));
    fs::permissions(tmp / "root" / "shared-tmp", fs::perms(01777));
    write_text(tmp / "root" / "root.txt", "root's\n");
    write_text(tmp / "root" / "shared-rw" / "root.txt", "root's\n");
    write_text(tmp / "root" / "shared-tmp" / "root.txt", "root's\n");
    fs::create_directory(tmp / "student");
    write_text(tmp / "student" / "own.txt", "student's\n");
    write_text(tmp / "student" / "placed.txt", "root placed it\n");
    fs::create_directories(tmp / "student" / "dotfiles");
    write_text(tmp / "student" / "dotfiles" / "bashrc", "student's\n");
    for (const char* p :
         {"student", "student/own.txt", "student/dotfiles", "student/dotfiles/bashrc"})
      own(p, student);
  }

  std::string path(const std::string& relative) const { return (tmp / relative).string(); }
  void own(const std::string& relative, uid_t uid) const {
    ASSERT_EQ(lchown(path(relative).c_str(), uid, uid), 0) << relative;
  }
  void link(const std::string& target, const std::string& relative, uid_t owner) const {
    fs::create_symlink(target, tmp / relative);
    own(relative, owner);
  }

  TempDir tmp;
  PathResolver resolver;
};

// What the resolver made of a path: "not located", "refused: <why>", or
// "writer <uid>".
std::string outcome(const PathResolver::Resolution& r) {
  if (std::holds_alternative<PathResolver::NotLocated>(r)) return "not located";
  if (auto* refused = std::get_if<PathResolver::Refused>(&r)) return "refused: " + refused->why;
  return "writer " + std::to_string(std::get<PathResolver::Located>(r).writer.uid);
}

TEST_F(PathResolverTest, DecidesFromWhatWasOpenedWithTheRightsOfWhoControlsTheWay) {
  const std::string other_owner =
      "refused: is a link to a file of another owner; it was left alone";
  const std::string hard_linked =
      "refused: has other hard links and belongs to another user; it was left alone";

  link("dotfiles/bashrc", "student/.bashrc", student);      // own link, own file
  link(path("root/root.txt"), "student/to-root", student);  // own link, root's file
  link(path("root"), "student/keys", student);              // parent-directory link
  link(path("root/root.txt"), "student/by-root", 0);        // root's link
  link(path("student/own.txt"), "student/by-other", other); // another user's link
  link("../student/own.txt", "student/dotdot", student);    // relative, with ..
  link("loop", "student/loop", student);                    // a link to itself
  write_text(tmp / "root" / "linked.txt", "root's\n");
  ASSERT_EQ(::link(path("root/linked.txt").c_str(), path("student/hard").c_str()), 0);
  ASSERT_EQ(mkfifo(path("student/fifo").c_str(), 0644), 0);
  write_text(tmp / "root" / "shared-rw" / "student.txt", "x");
  own("root/shared-rw/student.txt", student);

  struct Case {
    std::string path, expected;
  } cases[] = {
      {"root/root.txt", "writer 0"},
      {"student/own.txt", "writer " + std::to_string(student)},
      {"student/.bashrc", "writer " + std::to_string(student)},
      {"student/dotdot", "writer " + std::to_string(student)},
      {"student/placed.txt", "writer 0"}, // root's file with one link, placed by root
      {"student/by-root", "writer " + std::to_string(student)}, // the student may move it
      {"student/to-root", other_owner},
      {"student/keys/root.txt", other_owner},
      {"student/by-other", other_owner},
      {"student/hard", hard_linked},
      {"student/fifo", "not located"},
      {"student/missing", "not located"},
      {"student/loop", "not located"},
      {"student", "not located"},
      {"root/shared-rw/root.txt", "writer 0"},
      {"root/shared-rw/student.txt", "writer " + std::to_string(nobody)},
      {"root/shared-tmp/root.txt", "writer 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(resolver.resolve(path(c.path))), c.expected) << c.path;
  }
  // Rights are back to root's after every walk.
  EXPECT_EQ(outcome(resolver.resolve(path("root/root.txt"))), "writer 0");
}

TEST_F(PathResolverTest, NamesTheFileFoundAndWalksABoundedNumberOfNames) {
  link("dotfiles/bashrc", "student/.bashrc", student);
  link("../student/dotfiles/../own.txt", "student/dotdot", student);
  for (const auto& [given, found] : {std::pair{"student/.bashrc", "student/dotfiles/bashrc"},
                                     std::pair{"student/dotdot", "student/own.txt"},
                                     std::pair{"root/root.txt", "root/root.txt"}}) {
    const auto resolution = resolver.resolve(path(given));
    ASSERT_TRUE(std::holds_alternative<PathResolver::Located>(resolution)) << given;
    EXPECT_EQ(std::get<PathResolver::Located>(resolution).path, path(found));
  }

  // A maze of names costs a bounded walk: 4096 names in all, 40 links.
  const auto there_and_back = [](int times) {
    std::string way;
    for (int i = 0; i < times; ++i)
      way += "dotfiles/../";
    return way;
  };
  EXPECT_EQ(outcome(resolver.resolve(path("student/" + there_and_back(2000) + "own.txt"))),
            "writer " + std::to_string(student));
  EXPECT_EQ(outcome(resolver.resolve(path("student/" + there_and_back(2100) + "own.txt"))),
            "not located");
  link(".", "student/here", student);
  std::string links = "student/";
  for (int i = 0; i < 41; ++i)
    links += "here/";
  EXPECT_EQ(outcome(resolver.resolve(path(links + "own.txt"))), "not located");
}

TEST_F(PathResolverTest, TheStudentsRightsDecideWhatTheirLinksReach) {
  // Root's private directory: the student cannot even look inside, so their
  // link there leads nowhere, whoever owns the file.
  fs::create_directory(tmp / "private");
  fs::permissions(tmp / "private", fs::perms(0700));
  write_text(tmp / "private" / "secret.txt", "x");
  link(path("private/secret.txt"), "student/to-private", student);
  EXPECT_EQ(outcome(resolver.resolve(path("student/to-private"))), "not located");
  // Root itself reaches it.
  EXPECT_EQ(outcome(resolver.resolve(path("private/secret.txt"))), "writer 0");
}

} // namespace
} // namespace quorvane
