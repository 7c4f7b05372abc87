/*
 * Exercises Logger against real files in a temporary directory, with a string stream standing in
 * for the console. Constructing a Logger replaces the file and writes the banner; each log() call
 * then writes its message to the console first and to the file second. The tests cover that order,
 * the text both sides receive, the priority prefixes for the journal, and the failures: a log file
 * that cannot be written raises LogError, while a broken console is tolerated. The static helpers
 * are tested directly, without a Logger.
 */
#include "util/logger.h"

#include "util/display_text.h"
#include "util/unique_fd.h"

#include "support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// What `write` threw, or "" when it did not. A writer stuck on a FIFO with no
// reader is released by opening the read end, so that a hang shows up as a
// failure instead of a stuck suite.
std::string refusal(const fs::path& log, const std::function<void()>& write) {
  // Runs on its own thread so that the wait below can time out. An exception other than LogError
  // is kept in the future and rethrown by get().
  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    try {
      write();
    } catch (const LogError& e) {
      return e.what();
    }
    return "";
  });
  if (attempt.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "writing " << log << " waited for a reader";
    // O_NONBLOCK lets this open return at once even if no writer is there yet. The descriptor
    // stays in scope across wait(), so the stuck writer has a reader until it finishes.
    UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    attempt.wait();
  }
  return attempt.get();
}

// A console nobody reads any more: every write fails, as on a closed pipe.
struct ClosedConsole : std::streambuf {
  // The buffer has no put area, so each character written lands here, and eof makes the stream set
  // badbit.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(Logger, BannerGoesToTheFileOnlyAndMessagesToBothVerbatim) {
  TempDir dir;
  std::ostringstream console;
  Logger logger(dir / "Quorvane.log", console);
  EXPECT_EQ(console.str(), "");
  logger.log();
  logger.log("\nAll done");
  logger.log("two\nlines ");

  // log() adds one newline to each message: the empty call gives the first, the second message
  // brings its own leading one, and the trailing space of the third is kept.
  const std::string messages = "\n\nAll done\ntwo\nlines \n";
  EXPECT_EQ(console.str(), messages);
  const std::string file = read_text(dir / "Quorvane.log");
  const std::string banner = file.substr(0, file.find('\n') + 1);
  const std::string start = "Starting Quorvane V" QUORVANE_VERSION " -- ";
  // The prefix is tested first because substr throws when the banner is shorter than start; &&
  // then skips the regex.
  EXPECT_TRUE(banner.starts_with(start) &&
              std::regex_match(banner.substr(start.size()),
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\\d "
                                          "\\d\\d:\\d\\d:\\d\\d \\d{4}\n")))
      << banner;
  EXPECT_EQ(file.substr(banner.size()), messages);
}

TEST(Logger, TheJournalGetsEachLineWithItsPriority) {
  struct Case {
    std::string message;
    std::string in_journal;
  };
  // The priority follows from how a line begins: 3 for "Error", with or without a colon, 4 for
  // "Warning:", 6 otherwise. Each line of a message gets its own prefix, so a leading newline
  // yields an empty line at priority 6.
  const Case cases[] = {
      {"Error: class lookup failed: HTTP 404", "<3>Error: class lookup failed: HTTP 404\n"},
      {"Error retrieving class-id: HTTP 500", "<3>Error retrieving class-id: HTTP 500\n"},
      {"Warning: 2 more listed trainings carry the class name",
       "<4>Warning: 2 more listed trainings carry the class name\n"},
      {": Token Type: Bearer", "<6>: Token Type: Bearer\n"},
      {"\nAll listed files have been edited if found, Exiting",
       "<6>\n<6>All listed files have been edited if found, Exiting\n"},
      {"", "<6>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::journal_lines(c.message), c.in_journal);
  }
}

TEST(Logger, NoLineIsLongerThanTheJournalTakesWholeInTheConsoleOrTheFile) {
  TempDir dir;
  std::ostringstream console;
  Logger logger(dir / "Quorvane.log", console);
  // A line with no cut of its own (a reason, say), each byte of it a 3-byte character.
  std::string euros;
  // Three bytes per round make this line three times the limit, so it has to be cut, while fits is
  // exactly at the limit and must stay whole.
  for (std::size_t i = 0; i < Logger::max_line; ++i)
    euros += "\u20AC";
  const std::string fits(Logger::max_line, 'a');
  logger.log(fits + "\n" + euros + "<0>FORGED\nlast");
  const std::string bounded = Logger::bounded_lines(fits + "\n" + euros + "<0>FORGED\nlast");
  EXPECT_EQ(console.str(), bounded + "\n");
  EXPECT_TRUE(read_text(dir / "Quorvane.log").ends_with(bounded + "\n"));
  std::vector<std::string> lines;
  // Each round appends a string before reading into it, so the read that fails at the end leaves
  // one surplus empty entry, which pop_back removes.
  for (std::istringstream in(bounded); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fits);
  EXPECT_LE(lines[1].size(), Logger::max_line);
  // The 64 bytes of slack allow for a whole character that no longer fitted beside the note.
  EXPECT_GT(lines[1].size(), Logger::max_line - 64);
  const std::string kept = lines[1].substr(0, lines[1].find(" ["));
  EXPECT_EQ(kept.size() % 3, 0u); // whole characters only
  // The note has to count everything dropped from the line, including the 9 bytes of "<0>FORGED"
  // after the euro signs.
  EXPECT_EQ(lines[1].substr(kept.size()), cut_note(euros.size() + 9 - kept.size()));
  EXPECT_EQ(lines[2], "last");
}

TEST(Logger, OnlyTheStreamThatJOURNAL_STREAMNamesIsTheJournal) {
  TempDir dir;
  write_text(dir / "stream", "");
  UniqueFd fd(::open((dir / "stream").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  // The expected value is device and inode in decimal, joined by a colon, as fstat reports them
  // for the descriptor.
  const auto named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  EXPECT_TRUE(Logger::is_journal_stream(fd.get(), named.c_str()));
  const auto other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  // A correct pair followed by extra text must not match, so parsing just the leading numbers
  // would not be enough.
  const auto trailing = named + "x";
  for (const char* value : {other.c_str(), "", "garbage", trailing.c_str()}) {
    EXPECT_FALSE(Logger::is_journal_stream(fd.get(), value)) << value;
  }
  // A null pointer is what getenv gives when the variable is unset.
  EXPECT_FALSE(Logger::is_journal_stream(fd.get(), nullptr));
}

TEST(Logger, ASecondRunReplacesTheFile) {
  TempDir dir;
  std::ostringstream console;
  Logger(dir / "Quorvane.log", console).log("first run");
  Logger(dir / "Quorvane.log", console).log("second run");
  const std::string file = read_text(dir / "Quorvane.log");
  EXPECT_EQ(file.find("first run"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\nsecond run\n"));
  // One newline ends the banner and one ends the message; a higher count would mean the first run
  // left something behind.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST(Logger, BannerTimeHasTheFixedWidthLayout) {
  std::tm t{};
  // tm_mon counts from 0 and tm_year from 1900, so 11 is December and 126 is 2026. The one-digit
  // day is padded with a space, which keeps the width fixed.
  t.tm_wday = 2, t.tm_mon = 11, t.tm_mday = 1, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
  t.tm_year = 126;
  EXPECT_EQ(Logger::format_banner_time(t), "Tue Dec  1 09:05:03 2026");
  // Minute, second and year carry over from above. The weekday is printed from tm_wday, not worked
  // out from the date.
  t.tm_wday = 0, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 23;
  EXPECT_EQ(Logger::format_banner_time(t), "Sun Jan 31 23:05:03 2026");
}

TEST(Logger, AnUnwritableLogEndsTheRun) {
  TempDir dir;
  std::ostringstream console;
  // The parent directory does not exist, and the constructor must throw instead of creating it.
  EXPECT_THROW(Logger(dir / "missing" / "Quorvane.log", console), LogError);

  Logger logger(dir / "Quorvane.log", console);
  std::filesystem::remove(dir / "Quorvane.log");
  std::filesystem::create_directory(dir / "Quorvane.log"); // appending now fails
  EXPECT_THROW(logger.log("lost"), LogError);
  EXPECT_EQ(console.str(), "lost\n"); // the console line was written first
}

// Whoever owns the directory may plant any of these under the log's name
// before the run or swap it in during the run: root must neither write
// through it nor wait on it.
TEST(Logger, ALogNameThatIsNotAPlainFileOfItsOwnIsRefused) {
  struct Trap {
    const char* name;
    // False when this machine cannot make the trap.
    std::function<bool(const fs::path& log, const fs::path& victim)> plant;
  };
  const Trap traps[] = {
      {"symlink",
       [](auto& log, auto& victim) {
         fs::create_symlink(victim, log);
         return true;
       }},
      {"fifo", [](auto& log, auto&) { return mkfifo(log.c_str(), 0666) == 0; }},
      {"hard link",
       [](auto& log, auto& victim) {
         // A hard link to a regular file is itself a regular file, so a check of the file type
         // alone would let it through.
         fs::create_hard_link(victim, log);
         return true;
       }},
      {"directory", [](auto& log, auto&) { return fs::create_directory(log); }},
      {"device", // /dev/null's numbers; making one needs root
       [](auto& log, auto&) { return mknod(log.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  const std::string victim_text = "root:x:0:0:root:/root:/bin/bash\n";
  for (const auto& trap : traps) {
    for (const bool during_the_run : {false, true}) {
      SCOPED_TRACE(std::string(trap.name) + (during_the_run ? ", swapped in" : ", planted"));
      TempDir dir;
      const fs::path log = dir / "Quorvane.log", victim = dir / "victim";
      write_text(victim, victim_text);
      std::ostringstream console;
      // Stays empty in the planted case, where the constructor itself has to refuse the name; when
      // swapped in, the constructor succeeds and the later log() has to refuse.
      std::optional<Logger> logger;
      if (during_the_run) {
        logger.emplace(log, console);
        // Frees the name, since the calls that plant a trap fail if it already exists.
        fs::remove(log);
      }
      if (!trap.plant(log, victim)) continue;

      const std::string what = refusal(log, [&] {
        if (logger)
          logger->log("a line");
        else
          Logger{log, console};
      });
      // An empty result, meaning nothing was thrown, fails here too.
      EXPECT_TRUE(what.starts_with("cannot write the log file " + log.string() + ": ")) << what;
      // Shows that the refusal came before any truncation or write reached the victim through a
      // link.
      EXPECT_EQ(read_text(victim), victim_text);
    }
  }
}

TEST(Logger, AConsoleThatCannotBeWrittenDoesNotStopTheLog) {
  TempDir dir;
  ClosedConsole closed;
  std::ostream console(&closed);
  // The stream is already failed before the Logger first sees it, and after each clearing the next
  // write fails again.
  console.setstate(std::ios::badbit);
  Logger logger(dir / "Quorvane.log", console);
  logger.log("first");
  EXPECT_TRUE(console.good()); // cleared, so a console that comes back is used again
  logger.log("second");
  logger.log();
  const std::string file = read_text(dir / "Quorvane.log");
  EXPECT_TRUE(file.ends_with("\nfirst\nsecond\n\n")) << file;
}

} // namespace
} // namespace quorvane
