/*
 * Checks which files trusted_file::open hands over, which it refuses and in what words. Every file
 * is tried under both rules: root_only judges the owner and write bits of the file and of the
 * directories leading to it, while own_files accepts what the user can read. The table for
 * root_only builds a fresh tree for each case, damages one thing in it and compares the reason.
 * That test needs root because it gives files away; the others run as any user.
 */
#include "run/trusted_file.h"

#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_text;
using trusted_file::Rule;

// A uid that is not root: the student, the owner of a directory under /home.
constexpr uid_t other_user = 4242;

// What `open` says under `rule`: "" when the file was opened.
std::string why(const std::filesystem::path& file, Rule rule) {
  auto opened = trusted_file::open(file, rule);
  const auto* refusal = std::get_if<trusted_file::Refusal>(&opened);
  return refusal ? refusal->why : "";
}

// The uid doubles as the group id. lchown changes a link itself, whereas chmod follows it to the
// target. ASSERT_ works only in a function that returns void, and a failure leaves this helper,
// not the test that called it.
void own(const std::filesystem::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(TrustedFile, AsRootOnlyRootsFilesInDirectoriesOnlyRootMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner";
  struct Case {
    std::string what;
    // The function runs on a tree that would be accepted, so whatever it changes is the reason for
    // the refusal.
    std::function<void(const std::filesystem::path& dir)>
        arrange;         // on dir/d/f, root's 0600 in 0755
    std::string as_root; // "" when opened; {f} and {d} stand for the file and its directory
  };
  const std::string root_only = ", and a run as root trusts ";
  // 0620 and 0602 each set a single write bit, so the bits for group and for others are tested
  // apart. The sticky bit helps only in root's directory: the owner of a sticky directory may
  // still move or replace what is in it.
  const Case cases[] = {
      {"root's, 0600", [](auto&) {}, ""},
      {"root's, 0644", [](auto& dir) { own(dir / "d/f", 0, 0644); }, ""},
      {"another user's", [](auto& dir) { own(dir / "d/f", other_user, 0600); },
       "is owned by uid 4242" + root_only + "only root's files (chown root {f})"},
      {"group may write", [](auto& dir) { own(dir / "d/f", 0, 0620); },
       "can be written by group or others" + root_only + "no such file (chmod go-w {f})"},
      {"others may write", [](auto& dir) { own(dir / "d/f", 0, 0602); },
       "can be written by group or others" + root_only + "no such file (chmod go-w {f})"},
      {"in another user's directory", [](auto& dir) { own(dir / "d", other_user, 0755); },
       "is in {d}, which uid 4242 owns" + root_only + "no file there (chown root {d})"},
      {"in another user's sticky directory", [](auto& dir) { own(dir / "d", other_user, 01777); },
       "is in {d}, which uid 4242 owns" + root_only + "no file there (chown root {d})"},
      {"in a directory group may write", [](auto& dir) { own(dir / "d", 0, 0775); },
       "is in {d}, which group or others may write" + root_only + "no file there (chmod go-w {d})"},
      {"in a directory others may write", [](auto& dir) { own(dir / "d", 0, 0777); },
       "is in {d}, which group or others may write" + root_only + "no file there (chmod go-w {d})"},
      // Others may add entries, but not move or replace root's (/tmp).
      {"in root's sticky directory", [](auto& dir) { own(dir / "d", 0, 01777); }, ""},
      // Every directory up to / counts: whoever may rename d may put another d there.
      {"under a directory others may write",
       [](auto& dir) {
         // d moves below up and a link takes its place, so dir/d/f still reaches the file. The
         // file and the real d keep root's owner and modes, which leaves up as the only fault.
         std::filesystem::create_directory(dir / "up");
         std::filesystem::rename(dir / "d", dir / "up/d");
         std::filesystem::create_symlink("up/d", dir / "d");
         own(dir / "up", 0, 0777);
       },
       "is in {up}, which group or others may write" + root_only +
           "no file there (chmod go-w {up})"},
      // The way to the file opened counts, not the name given.
      {"through a link into another user's directory",
       [](auto& dir) {
         // The file itself stays root's with mode 0600, and so does the directory named in the
         // path; only the directory behind the link belongs to another user.
         std::filesystem::create_directory(dir / "theirs");
         std::filesystem::rename(dir / "d/f", dir / "theirs/f");
         std::filesystem::create_symlink(dir / "theirs/f", dir / "d/f");
         own(dir / "theirs", other_user, 0700);
       },
       "is in {theirs}, which uid 4242 owns" + root_only + "no file there (chown root {theirs})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d");
    // The mode is set explicitly because the one from create_directory depends on the umask.
    own(dir / "d", 0, 0755);
    write_text(dir / "d/f", "x");
    own(dir / "d/f", 0, 0600);
    c.arrange(dir.path);
    std::string expected = c.as_root;
    // The temporary directory has a new name in each case, so the table uses marks that are
    // replaced by real paths here.
    for (const auto& [mark, path] : {std::pair{"{f}", dir / "d/f"},
                                     {"{d}", dir / "d"},
                                     {"{up}", dir / "up"},
                                     {"{theirs}", dir / "theirs"}}) {
      // A mark can occur twice, as {d} does in "is in {d}, ... (chown root {d})", so the search
      // starts again until none is left.
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
        expected.replace(at, std::string_view(mark).size(), path.string());
      }
    }
    // The directories above the temporary one are judged as well, so the cases that expect "" also
    // need those to pass.
    EXPECT_EQ(why(dir / "d/f", Rule::root_only), expected) << c.what;
    // A user's run trusts whatever that user may read.
    EXPECT_EQ(why(dir / "d/f", Rule::own_files), "") << c.what;
  }
}

TEST(TrustedFile, OnlyARegularFileIsOpenedAndNothingBlocks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path file;
    std::string why;
    bool missing;
  };
  const Case cases[] = {
      {dir / "missing", "cannot be read: No such file or directory", true},
      {dir.path, "cannot be read: Is a directory", false},
      // With no writer, a blocking open of a FIFO would wait for ever.
      {dir / "fifo", "cannot be read: it is not a regular file", false},
      {"/dev/null", "cannot be read: it is not a regular file", false},
  };
  // The kind of file is reported ahead of its owner or mode: /dev/null is commonly writable by
  // everyone, yet the strict rule too answers that it is not a regular file.
  for (const auto rule : {Rule::root_only, Rule::own_files}) {
    for (const auto& c : cases) {
      auto opened = trusted_file::open(c.file, rule);
      ASSERT_TRUE(std::holds_alternative<trusted_file::Refusal>(opened)) << c.file;
      EXPECT_EQ(std::get<trusted_file::Refusal>(opened).why, c.why) << c.file;
      // Only the absent file sets missing, which lets a caller tell it from one that exists but
      // cannot be used.
      EXPECT_EQ(std::get<trusted_file::Refusal>(opened).missing, c.missing) << c.file;
    }
  }
}

TEST(TrustedFile, RootIsHeldToTheStrictRule) {
  // The rule follows from the uid passed in and not from the user running the test, so this needs
  // no root.
  EXPECT_EQ(trusted_file::rule_for(0), Rule::root_only);
  EXPECT_EQ(trusted_file::rule_for(1000), Rule::own_files);
}

} // namespace
} // namespace quorvane
