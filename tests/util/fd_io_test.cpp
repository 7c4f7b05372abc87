/*
 * Checks reading a descriptor to its end under a size limit, and writing either at a given offset
 * or at the current position. Memory files stand in for real ones, so nothing touches the disk.
 * Both functions return an error code that is false on success.
 */
#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

namespace quorvane {
namespace {

// A file in memory holding `text`, read from its start.
UniqueFd file_holding(const std::string& text) {
  UniqueFd fd(::memfd_create("fd_io_test", MFD_CLOEXEC));
  // Writing at offset 0 leaves the position at the start, so a test can read the file without
  // seeking first.
  EXPECT_FALSE(fd_io::write_whole(fd.get(), text, 0));
  return fd;
}

// The limit is inclusive: 10 bytes fit a limit of 10, 11 do not, even when the hint already says
// 11. The hint may be zero, too small or too large without changing the result.
TEST(FdIo, ReadsTheWholeRestUpToALimitWhateverTheHint) {
  struct Case {
    std::size_t size, limit, hint;
    bool fits;
  } cases[] = {
      {0, 10, 0, true},   {10, 10, 0, true},   {11, 10, 0, false},          {10, 10, 3, true},
      {10, 10, 50, true}, {11, 10, 11, false}, {100000, 1 << 20, 10, true}, // grows far past its
                                                                            // hint
  };
  for (const auto& c : cases) {
    const std::string text(c.size, 'x');
    UniqueFd fd = file_holding(text);
    std::string read;
    const auto error = fd_io::read_whole(fd.get(), read, c.limit, c.hint);
    if (c.fits) {
      EXPECT_FALSE(error) << c.size << " bytes: " << error.message();
      EXPECT_EQ(read, text);
    } else {
      EXPECT_EQ(error, std::errc::file_too_large) << c.size << " bytes";
    }
  }
}

TEST(FdIo, WritesAtAnOffsetOrWhereTheDescriptorStands) {
  UniqueFd fd = file_holding("0123456789");
  EXPECT_FALSE(fd_io::write_whole(fd.get(), "ab", 3)); // leaves the position alone
  // Still 10 bytes long: "ab" at offset 3 replaced "34" and added nothing. The position is now at
  // the end, so the "!" below lands at offset 10.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 10);
  EXPECT_FALSE(fd_io::write_whole(fd.get(), "!"));
  ::lseek(fd.get(), 0, SEEK_SET);
  std::string read;
  ASSERT_FALSE(fd_io::read_whole(fd.get(), read, 100));
  EXPECT_EQ(read, "012ab56789!");
  EXPECT_EQ(fd_io::write_whole(-1, "x"), std::errc::bad_file_descriptor);
}

} // namespace
} // namespace quorvane
