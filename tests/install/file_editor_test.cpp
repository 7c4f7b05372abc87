#include "install/file_editor.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FileEditorTransform, RewritesEveryAssignmentToTheEndOfItsLine) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"export OPENAI_API_KEY=\"old\"\n", "export OPENAI_API_KEY=NEW\n"},
      {"# OPENAI_API_KEY=old\n", "# OPENAI_API_KEY=NEW\n"},
      {"MY_OPENAI_API_KEY=old # note\n", "MY_OPENAI_API_KEY=NEW\n"},
      {"OPENAI_API_KEY=a OPENAI_API_KEY=b\n", "OPENAI_API_KEY=NEW\n"},
      {"OPENAI_API_KEY=\nx=1", "OPENAI_API_KEY=NEW\nx=1"},
      {"OPENAI_API_KEY = old\nOPENAI_API_KEY\n", "OPENAI_API_KEY = old\nOPENAI_API_KEY\n"},
      {"a\r\nOPENAI_API_KEY=old\r\nb\rc\r", "a\nOPENAI_API_KEY=NEW\nb\nc\n"},
      {"no assignment\r\n\r\n", "no assignment\n\n"},
      {"OPENAI_API_KEY=old\r", "OPENAI_API_KEY=NEW\n"},
      {"\r\r\n\n", "\n\n\n"},
      {"", ""},
      {"DEFAULT_MODEL=gpt-4\nOPENAI_API_KEY=sk-old\nCHAT_CACHE=1\n",
       "DEFAULT_MODEL=gpt-4\nOPENAI_API_KEY=NEW\nCHAT_CACHE=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileEditor::rewrite_assignments(c.before, "NEW"), c.after) << c.before;
  }
  // The key is literal text: nothing in it has a meaning in the replacement.
  EXPECT_EQ(FileEditor::rewrite_assignments("OPENAI_API_KEY=x\n", "a\\1$&$0"),
            "OPENAI_API_KEY=a\\1$&$0\n");
}

TEST(FileEditorTransform, HandlesALongSingleLine) {
  std::string line(10 << 20, 'x');
  line.replace(5 << 20, 15, "OPENAI_API_KEY=");
  const std::string out = FileEditor::rewrite_assignments(line, "K");
  EXPECT_EQ(out.size(), (5u << 20) + 16);
  EXPECT_TRUE(out.ends_with("OPENAI_API_KEY=K"));
}

TEST(FileEditorTransform, Utf8AndKeyChecks) {
  for (std::string_view ok : {"", "plain", "ключ ✓ 𝄞", "\x7f"}) {
    EXPECT_TRUE(FileEditor::is_valid_utf8(ok)) << ok;
  }
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "abc\xc3", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(FileEditor::is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
  for (std::string_view ok : {"sk-proj-AbC_09", "a.b+c/d:e@f%g", ""}) {
    EXPECT_TRUE(FileEditor::is_safe_key(ok)) << ok;
  }
  using namespace std::string_view_literals;
  for (std::string_view bad : {"$(reboot)"sv, "`id`"sv, "a;b"sv, "a\nb"sv, "a b"sv, "a\\b"sv,
                               "a&b"sv, "'"sv, "\""sv, "a=b"sv, "ключ"sv, "a\0b"sv}) {
    EXPECT_FALSE(FileEditor::is_safe_key(bad)) << ::testing::PrintToString(bad);
  }
}

class FileEditorTest : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  std::ostringstream console;
  Logger logger{dir / "Quorvane.log", console};
  FileEditor editor{logger};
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

  EXPECT_TRUE(editor.update_key_in_files({path("rc")}, "sk-1"));
  EXPECT_TRUE(editor.replace_file_with_key({path("key")}, "sk-1"));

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
  EXPECT_TRUE(editor.update_key_in_files(files, "K"));
  EXPECT_EQ(read_text(path("real")), "OPENAI_API_KEY=K\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
  EXPECT_EQ(console.str(),
            ": Did not locate file " + path("missing") + "\n" + ": Did not locate file " +
                path("dir") + "\n" + ": Did not locate file " + path("broken") + "\n" +
                ": Did not locate file " + path("fifo") + "\n" + ": Edited OpenAI key into file " +
                path("link") + "\n" + ": Did not locate file /dev/null\n");

  console.str("");
  EXPECT_FALSE(editor.replace_file_with_key({path("missing"), path("dir")}, "K"));
  EXPECT_FALSE(editor.update_key_in_files({}, "K"));
}

TEST_F(FileEditorTest, LinksAreFollowedOnlyWhenTheFilesOwnerOrRootMadeThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const uid_t student = 1234, other = 5678;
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
    EXPECT_EQ(editor.replace_file_with_key({path(l.name)}, "K"), l.followed) << l.name;
    if (!l.followed) {
      EXPECT_EQ(console.str(), "Error: " + path(l.name) +
                                   " is a link to a file of another owner; it was left alone\n");
    }
  }
  EXPECT_EQ(read_text(path("shadow")), "root:secret\n");
  EXPECT_EQ(read_text(path("own")), "K");
}

TEST_F(FileEditorTest, TextThatIsNotUtf8StopsTheRunAtThatFile) {
  write_text(path("a"), "OPENAI_API_KEY=old\r\n");
  write_text(path("bad"), "OPENAI_API_KEY=old\r\n\xff\xfe latin-1 \xe9\n");
  write_text(path("c"), "OPENAI_API_KEY=old\n");
  try {
    editor.update_key_in_files({path("a"), path("bad"), path("c")}, "K");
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
