#pragma once

#include "util/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvane {

// The log file refused a line: the run cannot report through it any more.
class LogError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The run log: every message goes to the console first, then to the end of
// the log file. The file describes one run: construction starts it afresh.
//
// The run is often root's, in a directory another user may own: the log is
// written only when its name is a plain file with one link, never through a
// symlink, a FIFO, a device or a hard link to somebody else's file.
//
// A unit's standard output is the journal: there each console line starts
// with its priority in syslog's "<N>" form (systemd's SyslogLevelPrefix=, on
// by default), so that `journalctl -p err` shows the errors. A terminal, a
// pipe and the file get the lines as they are.
//
// No line is longer than max_line, whatever its source: journald splits a
// longer one and reads a "<N>" at the start of the rest as a priority of its
// own, so text from outside could forge an entry. A longer line is cut, with
// cut_note(), in the console and the file alike.
class Logger {
public:
  // Far below journald's LineMax (48 KiB), and above any line the run writes
  // whole (a few values of display_text()'s max_shown each).
  static constexpr std::size_t max_line = 8 * 1024;

  // Creates or truncates `logfile` and writes the banner line (not to the
  // console). Throws LogError when the file cannot be written or
  // is not a regular file with one link. Its directory (the working
  // directory for a bare name) is taken once, here: every later line goes to
  // that same directory, whatever its name comes to mean.
  explicit Logger(std::filesystem::path logfile, std::ostream& console);
  explicit Logger(std::filesystem::path logfile);
  // A log on the console only, for a dry run that writes no file.
  explicit Logger(std::ostream& console);

  // Writes `msg` and a line feed to the console, then appends them to the
  // file. The file is opened and closed per call so that lines already
  // logged survive whatever happens to the run later. A console that can no
  // longer be written (a closed pipe, a hung-up terminal) is cleared and
  // passed over; the file refusing a line throws as in construction.
  void log(const std::string& msg = "");

  // "Tue Dec  1 09:05:03 2026": fixed English names, whatever the locale.
  static std::string format_banner_time(const std::tm& local);

  // `msg` as the journal takes it from a unit's standard output: each of its
  // lines prefixed with the message's priority, "<3>" for an "Error" line,
  // "<4>" for a "Warning: " line, "<6>" for the rest; the line feed ends it.
  static std::string journal_lines(const std::string& msg);

  // `msg` with each line longer than max_line cut to it, note included, at a
  // character's start.
  static std::string bounded_lines(const std::string& msg);

  // Whether `fd` is the stream that systemd connected to the journal: the
  // device and inode that `journal_stream` (JOURNAL_STREAM's "dev:ino") names.
  static bool is_journal_stream(int fd, const char* journal_stream);

private:
  enum class Write { afresh, append };
  void write_file(const std::string& text, Write how) const;

  std::optional<std::filesystem::path> logfile; // as shown in messages
  UniqueFd directory;
  std::string name;
  std::ostream& console;
  bool console_is_journal = false;
};

} // namespace quorvane
