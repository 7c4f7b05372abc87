/*
 * Checks what UnitCredentials::read makes of a credentials directory: the value in each file, a
 * file that is absent, and the error text for a file it refuses. The result is a variant, so a
 * test picks out either the error string or the UnitCredentials before it looks further. A table
 * covers the contents of one file, with a fresh directory for each case. A second test covers no
 * directory, a directory that does not exist, and a FIFO under a credential's name.
 */
#include "run/unit_credentials.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_text;
using trusted_file::Rule;

TEST(UnitCredentials, ReadAsBytesWithTheirFinalLineFeedDropped) {
  struct Case {
    std::string what;
    std::optional<std::string> bytes; // the file client_secret; nothing: none
    std::optional<std::string> secret;
    std::string error; // "" when read; {f} stands for the file
  };
  // Just one line feed is dropped: "s3cr3t\n\n" keeps its first, and "\n" has nothing left, which
  // counts as empty. The limit is inclusive: max_size bytes are read, one more is refused.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, ""},
      {"as systemd-creds writes it", "s3cr3t\n", "s3cr3t", ""},
      {"without a line feed", "s3cr3t", "s3cr3t", ""},
      {"only the last line feed goes", "s3cr3t\n\n", "s3cr3t\n", ""},
      {"blanks are kept", " s3cr3t \r\n", " s3cr3t \r", ""},
      {"empty", "", std::nullopt, "credential {f} is empty"},
      {"a line feed only", "\n", std::nullopt, "credential {f} is empty"},
      {"at the limit", std::string(UnitCredentials::max_size, 's'),
       std::string(UnitCredentials::max_size, 's'), ""},
      {"over the limit", std::string(UnitCredentials::max_size + 1, 's'), std::nullopt,
       "credential {f} is over 4096 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "client_secret";
    if (c.bytes) write_text(file, *c.bytes);
    // Valid in each case, so an error can only come from client_secret, and an absent secret must
    // not disturb this value.
    write_text(dir / "client_id", "an-id\n");
    // The rule follows the effective user, since that user has just created the files.
    auto read = UnitCredentials::read(dir.path, trusted_file::rule_for(::geteuid()));
    std::string error = c.error;
    // The path differs from run to run, so the table holds the three characters {f} and the real
    // path replaces them here.
    if (auto at = error.find("{f}"); at != std::string::npos) error.replace(at, 3, file.string());
    if (!error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.what;
      EXPECT_EQ(std::get<std::string>(read), error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<UnitCredentials>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<UnitCredentials>(read).client_secret, c.secret) << c.what;
    EXPECT_EQ(std::get<UnitCredentials>(read).client_id, "an-id") << c.what;
  }
}

TEST(UnitCredentials, NoneWithoutADirectoryAndNoFifoEverRead) {
  auto none = UnitCredentials::read(std::nullopt, Rule::root_only);
  EXPECT_FALSE(std::get<UnitCredentials>(none).client_id);
  TempDir dir;
  // Named, but not set up yet (as at ExecCondition=).
  auto empty = UnitCredentials::read(dir / "missing", Rule::root_only);
  EXPECT_FALSE(std::get<UnitCredentials>(empty).client_secret);
  EXPECT_TRUE(std::get<UnitCredentials>(empty).not_there_yet);
  // An existing directory without credentials is not the same as one that is still to come.
  EXPECT_FALSE(
      std::get<UnitCredentials>(UnitCredentials::read(dir.path, Rule::own_files)).not_there_yet);

  // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "client_id").c_str(), 0600), 0);
  EXPECT_EQ(std::get<std::string>(UnitCredentials::read(dir.path, Rule::own_files)),
            "credential " + (dir / "client_id").string() +
                " cannot be read: it is not a regular file");
}

} // namespace
} // namespace quorvane
