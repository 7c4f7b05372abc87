#include "install/file_editor.h"
#include "install/key_text.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

// The editor takes only a checked key.
key_text::SafeKey key(std::string_view text) { return *key_text::check_key(text); }

using testing::read_text;
using testing::TempDir;
using testing::write_text;

class FileEditorTest : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  std::ostringstream console;
  Logger logger{dir / "Quorvane.log", console};
  FileEditor editor{logger, false};
};

TEST_F(FileEditorTest, RewritesInPlaceKeepingIdentityOwnerAndMode) {
  write_text(path("rc"), "export OPENAI_API_KEY='old'\r\n");
  write_text(path("key"), std::string(100000, 'o') + "\n");
  struct stat before_rc {
  }, before_key{};
  ASSERT_EQ(chmod(path("rc").c_str(), 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("rc").c_str(), 1234, 5678), 0);
  }
  stat(path("rc").c_str(), &before_rc);
  stat(path("key").c_str(), &before_key);

  EXPECT_TRUE(editor.update_key_in_files({path("rc")}, key("sk-1")));
  EXPECT_TRUE(editor.replace_file_with_key({path("key")}, key("sk-1")));

  EXPECT_EQ(read_text(path("rc")), "export OPENAI_API_KEY=sk-1\n");
  EXPECT_EQ(read_text(path("key")), "sk-1");
  struct stat after {};
  stat(path("rc").c_str(), &after);
  EXPECT_EQ(after.st_ino, before_rc.st_ino);
  EXPECT_EQ(after.st_mode, before_rc.st_mode);
  EXPECT_EQ(after.st_uid, before_rc.st_uid);
  EXPECT_EQ(after.st_gid, before_rc.st_gid);
  stat(path("key").c_str(), &after);
  EXPECT_EQ(after.st_ino, before_key.st_ino);
  EXPECT_EQ(console.str(), ": Edited OpenAI key into file " + path("rc") + "\n" +
                               ": Inserted OpenAI key into file " + path("key") + "\n");
}

TEST_F(FileEditorTest, OnlyExistingRegularFilesAreWrittenLinksFollowed) {
  write_text(path("real"), "OPENAI_API_KEY=old\n");
  std::filesystem::create_symlink(path("real"), path("link"));
  std::filesystem::create_symlink(path("nowhere"), path("broken"));
  std::filesystem::create_directory(path("dir"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

  const std::vector<std::string> files = {path("missing"), path("dir"),  path("broken"),
                                          path("fifo"),    path("link"), "/dev/null"};
  EXPECT_TRUE(editor.update_key_in_files(files, key("K")));
  EXPECT_EQ(read_text(path("real")), "OPENAI_API_KEY=K\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
  EXPECT_EQ(console.str(),
            ": Did not locate file " + path("missing") + "\n" + ": Did not locate file " +
                path("dir") + "\n" + ": Did not locate file " + path("broken") + "\n" +
                ": Did not locate file " + path("fifo") + "\n" + ": Edited OpenAI key into file " +
                path("link") + "\n" + ": Did not locate file /dev/null\n");

  console.str("");
  EXPECT_FALSE(editor.replace_file_with_key({path("missing"), path("dir")}, key("K")));
  EXPECT_FALSE(editor.update_key_in_files({}, key("K")));
}

TEST_F(FileEditorTest, LinksAreFollowedOnlyWhenTheFilesOwnerOrRootMadeThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const uid_t student = 1234, other = 5678;
  // Searchable by all: a student's link is followed with the student's rights.
  std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
  write_text(path("shadow"), "root:secret\n"); // root's
  write_text(path("own"), "OPENAI_API_KEY=old\n");
  ASSERT_EQ(chown(path("own").c_str(), student, student), 0);
  struct Link {
    std::string name, target;
    uid_t owner;
    bool followed;
  };
  const Link links[] = {
      {"to-root-file", "shadow", student, false},
      {"to-own-file", "own", student, true},
      {"by-root", "own", 0, true},
      {"by-another", "own", other, false},
  };
  for (const auto& l : links) {
    std::filesystem::create_symlink(path(l.target), path(l.name));
    ASSERT_EQ(lchown(path(l.name).c_str(), l.owner, l.owner), 0);
    console.str("");
    EXPECT_EQ(editor.replace_file_with_key({path(l.name)}, key("K")), l.followed) << l.name;
    if (!l.followed) {
      EXPECT_EQ(console.str(), "Error: " + path(l.name) +
                                   " is a link to a file of another owner; it was left alone\n");
    }
  }
  EXPECT_EQ(read_text(path("shadow")), "root:secret\n");
  EXPECT_EQ(read_text(path("own")), "K");
}

TEST_F(FileEditorTest, FilesInUseOrTooLargeAreReportedAndSkippedWithoutWaiting) {
  write_text(path("leased"), "OPENAI_API_KEY=old\n");
  write_text(path("large"), "OPENAI_API_KEY=old\n");
  std::filesystem::resize_file(path("large"), FileEditor::max_file_size + 1);
  write_text(path("next"), "OPENAI_API_KEY=old\n");
  // A reader's lease makes a writer's open wait for its release, unless the
  // open does not block.
  // The break is announced to the holder (this process) with SIGIO.
  auto previous = std::signal(SIGIO, SIG_IGN);
  const int reader = ::open(path("leased").c_str(), O_RDONLY);
  ASSERT_EQ(fcntl(reader, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);

  EXPECT_TRUE(editor.update_key_in_files({path("leased"), path("large"), path("next")}, key("K")));
  EXPECT_EQ(console.str(), "Error: " + path("leased") +
                               " is busy (opening it would block); it was left unchanged\n" +
                               "Error: " + path("large") +
                               " is larger than 1 MiB; it was left unchanged\n" +
                               ": Edited OpenAI key into file " + path("next") + "\n");
  ::close(reader);
  std::signal(SIGIO, previous);
  EXPECT_EQ(read_text(path("leased")), "OPENAI_API_KEY=old\n");
  EXPECT_EQ(std::filesystem::file_size(path("large")), FileEditor::max_file_size + 1);
  EXPECT_EQ(read_text(path("next")), "OPENAI_API_KEY=K\n");
}

TEST_F(FileEditorTest, ADryRunTellsWhatItWouldWriteAndWritesNothing) {
  write_text(path("rc"), "OPENAI_API_KEY=old\r\n");
  write_text(path("key"), "old");
  FileEditor checker(logger, true);
  EXPECT_TRUE(checker.update_key_in_files({path("rc"), path("missing")}, key("K")));
  EXPECT_TRUE(checker.replace_file_with_key({path("key")}, key("K")));
  EXPECT_EQ(console.str(), ": Would edit OpenAI key into file " + path("rc") + "\n" +
                               ": Did not locate file " + path("missing") + "\n" +
                               ": Would insert OpenAI key into file " + path("key") + "\n");
  EXPECT_EQ(read_text(path("rc")), "OPENAI_API_KEY=old\r\n");
  EXPECT_EQ(read_text(path("key")), "old");
}

TEST_F(FileEditorTest, TextThatIsNotUtf8StopsTheRunAtThatFile) {
  write_text(path("a"), "OPENAI_API_KEY=old\r\n");
  write_text(path("bad"), "OPENAI_API_KEY=old\r\n\xff\xfe latin-1 \xe9\n");
  write_text(path("c"), "OPENAI_API_KEY=old\n");
  try {
    editor.update_key_in_files({path("a"), path("bad"), path("c")}, key("K"));
    ADD_FAILURE() << "no abnormal end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), path("bad") + " is not UTF-8 text; it was left unchanged");
  }
  EXPECT_EQ(read_text(path("a")), "OPENAI_API_KEY=K\n");
  EXPECT_EQ(read_text(path("bad")), "OPENAI_API_KEY=old\r\n\xff\xfe latin-1 \xe9\n");
  EXPECT_EQ(read_text(path("c")), "OPENAI_API_KEY=old\n");
}

} // namespace
} // namespace quorvane
