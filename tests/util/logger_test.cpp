#include "util/logger.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace quorvane {
namespace {

using testing::read_text;
using testing::TempDir;

TEST(Logger, BannerGoesToTheFileOnlyAndMessagesToBothVerbatim) {
  TempDir dir;
  std::ostringstream console;
  Logger logger(dir / "Quorvane.log", console);
  EXPECT_EQ(console.str(), "");
  logger.log();
  logger.log("\nAll done");
  logger.log("two\nlines ");

  const std::string messages = "\n\nAll done\ntwo\nlines \n";
  EXPECT_EQ(console.str(), messages);
  const std::string file = read_text(dir / "Quorvane.log");
  const std::string banner = file.substr(0, file.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(
      banner, std::regex("Starting Quorvane V2\\.0 -- [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\\d "
                         "\\d\\d:\\d\\d:\\d\\d \\d{4}\n")))
      << banner;
  EXPECT_EQ(file.substr(banner.size()), messages);
}

TEST(Logger, ASecondRunReplacesTheFile) {
  TempDir dir;
  std::ostringstream console;
  Logger(dir / "Quorvane.log", console).log("first run");
  Logger(dir / "Quorvane.log", console).log("second run");
  const std::string file = read_text(dir / "Quorvane.log");
  EXPECT_EQ(file.find("first run"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\nsecond run\n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST(Logger, BannerTimeHasTheFixedWidthLayout) {
  std::tm t{};
  t.tm_wday = 2, t.tm_mon = 11, t.tm_mday = 1, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
  t.tm_year = 126;
  EXPECT_EQ(Logger::format_banner_time(t), "Tue Dec  1 09:05:03 2026");
  t.tm_wday = 0, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 23;
  EXPECT_EQ(Logger::format_banner_time(t), "Sun Jan 31 23:05:03 2026");
}

TEST(Logger, AnUnwritableLogEndsTheRun) {
  TempDir dir;
  std::ostringstream console;
  EXPECT_THROW(Logger(dir / "missing" / "Quorvane.log", console), std::runtime_error);

  Logger logger(dir / "Quorvane.log", console);
  std::filesystem::remove(dir / "Quorvane.log");
  std::filesystem::create_directory(dir / "Quorvane.log"); // appending now fails
  EXPECT_THROW(logger.log("lost"), std::runtime_error);
  EXPECT_EQ(console.str(), "lost\n"); // the console line was written first
}

} // namespace
} // namespace quorvane
